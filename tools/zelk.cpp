// zelk: shows and prepares the spectra of an experiment.
//
//   zelk [-e EXPERIMENT] COMMAND [ARGUMENTS]
//
// Errors go to standard error as one "zelk: ..." line; exit status 2 for a
// wrong command line, 1 for a failed operation. A new command is one entry
// in the table below and one handler in commands.cpp.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tool.h"

namespace {

using namespace tool;

const std::vector<command>& commands() {
    static const std::vector<command> table = {
        {"list", "", "names and shapes of all spectra",
         "Prints one line per spectrum, in byte order of the names: the name, a tab,\n"
         "then the shape: FIRST COUNT for a one-dimensional spectrum, FIRST COUNT\n"
         "FIRST2 COUNT2 for a two-dimensional one.\n",
         {}, 0, 0, cmd_list},
        {"show", "NAME", "shape, title, calibration and label of a spectrum",
         "Prints the lines \"name: NAME\", \"shape: FIRST COUNT [FIRST2 COUNT2]\",\n"
         "\"title: TEXT\", \"calibration: TEXT\" and, when the spectrum has a label,\n"
         "\"label: TEXT\". An empty title or calibration leaves its line at the colon.\n",
         {}, 1, 1, cmd_show},
        {"get", "NAME", "the counts of a spectrum",
         "Prints one line per channel: \"CHANNEL COUNT\"; for a two-dimensional\n"
         "spectrum \"CHANNEL INDEX COUNT\", channel by channel within each index.\n",
         {}, 1, 1, cmd_get},
        {"create", "NAME FIRST COUNT [FIRST2 COUNT2]", "a new spectrum with all counts 0",
         "Creates the spectrum NAME with channels FIRST .. FIRST+COUNT-1 and, when\n"
         "FIRST2 and COUNT2 are given, indices FIRST2 .. FIRST2+COUNT2-1 of a second\n"
         "dimension. Every count is 0. Refuses a name that exists already.\n",
         {}, 3, 5, cmd_create},
        {"put", "NAME [FIRST [INDEX]] < FILE", "write counts read from standard input",
         "Reads one integer per line from standard input and writes them to NAME\n"
         "from channel FIRST on (default: the spectrum's first channel). Blank lines\n"
         "are ignored. For a two-dimensional spectrum the values run channel by\n"
         "channel, then index by index, from channel FIRST of index INDEX (default:\n"
         "its first index). A value outside the 32-bit range, a line that is not an\n"
         "integer, or more values than fit from FIRST is an error, and then nothing\n"
         "is written.\n",
         {}, 1, 3, cmd_put},
        {"delete", "NAME", "delete a spectrum", "Deletes the spectrum NAME.\n", {}, 1, 1,
         cmd_delete},
        {"title", "NAME TEXT", "set the title of a spectrum",
         "Sets the title of NAME to TEXT (an empty TEXT clears it).\n", {}, 2, 2, cmd_title},
        {"calibrate",
         "NAME KIND UNIT A0 A1 [A2 [A3]] [--errors S0 S1 [S2 [S3]]] "
         "[--correlations R01 R02 R03 R12 R13 R23]",
         "set the energy calibration of a spectrum",
         "Sets the calibration of NAME: its KIND (\"linear\" for a straight line with\n"
         "A0 and A1, \"poly\" for a polynomial of up to four coefficients), the UNIT of\n"
         "the energy, the coefficients A0..A3, their errors S0..S3 (missing ones are\n"
         "0) and the correlations of the coefficients (all 0 when not given).\n",
         {"--errors", "--correlations"}, 5, 7, cmd_calibrate},
        {"uncalibrate", "NAME", "remove the calibration of a spectrum",
         "Removes the calibration of NAME: its calibration text becomes empty.\n", {}, 1, 1,
         cmd_uncalibrate},
        {"check", "", "check the experiment's integrity",
         "Checks the experiment file. Prints \"ok\" when it is sound; otherwise prints\n"
         "the problems found and exits with status 1.\n",
         {}, 0, 0, cmd_check},
    };
    return table;
}

const command* find_command(std::string_view name) {
    for (const auto& c : commands()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

void print_tool_help() {
    std::string t =
        "usage: zelk [-e EXPERIMENT] COMMAND [ARGUMENTS]\n"
        "\n"
        "Shows and prepares the spectra of an experiment.\n"
        "\n"
        "  -e EXPERIMENT  the experiment file to use; without it, the file named\n"
        "                 by ZELK_EXPERIMENT, else experiment.db in the working folder\n"
        "  --help         this text; \"zelk COMMAND --help\" describes a command\n"
        "\n"
        "commands:\n";
    for (const auto& c : commands()) {
        std::string line = "  " + std::string(c.name);
        line.resize(16, ' ');
        t += line + std::string(c.summary) + "\n";
    }
    t +=
        "\n"
        "An argument \"--\" ends the options: what follows is taken as it is, so that\n"
        "a name or text that begins with \"-\" can be given.\n";
    put(t);
}

void print_command_help(const command& c) {
    put("usage: " + usageline(c) + "\n\n");
    put(c.help);
}

// An argument that reads as an option: a dash followed by something that does
// not start a number, so that "-5" and "-.5" stay values.
bool optionlike(std::string_view a) {
    if (a.size() < 2 || a[0] != '-') return false;
    char b = a[1];
    return !((b >= '0' && b <= '9') || b == '.');
}

bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

int run(int argc, char** argv) {
    std::vector<std::string_view> av;
    for (int k = 1; k < argc; ++k) av.emplace_back(argv[k]);

    std::size_t i = 0;
    bool have_experiment = false;
    while (i < av.size() && optionlike(av[i])) {
        if (is_help(av[i])) {
            print_tool_help();
            flush();
            return exit_ok;
        }
        if (av[i] == "-e") {
            if (i + 1 >= av.size()) usage_error("-e needs the path of an experiment");
            if (have_experiment) usage_error("-e is given twice");
            if (av[i + 1].empty()) usage_error("-e needs the path of an experiment");
            have_experiment = true;
            // The store picks its file from here when it connects.
            if (setenv("ZELK_EXPERIMENT", argv[i + 2], 1) != 0) {
                failed("cannot set the experiment's path");
            }
            i += 2;
            continue;
        }
        usage_error("unknown option '" + shown(av[i]) + "'; zelk --help lists the options");
    }
    if (i >= av.size()) usage_error("no command given; zelk --help lists the commands");

    std::string_view word = av[i++];
    if (word == "help") {
        if (i == av.size()) {
            print_tool_help();
        } else if (i + 1 == av.size() && find_command(av[i]) != nullptr) {
            print_command_help(*find_command(av[i]));
        } else {
            usage_error("usage: zelk help [COMMAND]");
        }
        flush();
        return exit_ok;
    }
    const command* c = find_command(word);
    if (c == nullptr) {
        usage_error("unknown command '" + shown(word) + "'; zelk --help lists the commands");
    }

    std::vector<std::string_view> rest(av.begin() + static_cast<std::ptrdiff_t>(i), av.end());
    for (auto a : rest) {
        if (a == "--") break;
        if (is_help(a)) {
            print_command_help(*c);
            flush();
            return exit_ok;
        }
    }

    args a;
    bool ended = false;
    args::option* current = nullptr;
    for (auto tok : rest) {
        if (!ended && tok == "--") {
            ended = true;
            current = nullptr;
            continue;
        }
        if (!ended && optionlike(tok)) {
            bool known = false;
            for (auto o : c->options) known = known || o == tok;
            if (!known) {
                usage_error(std::string(c->name) + ": unknown option '" + shown(tok) +
                            "'; usage: " + usageline(*c));
            }
            if (a.find(tok) != nullptr) {
                usage_error(std::string(c->name) + ": " + std::string(tok) + " is given twice");
            }
            a.opts.push_back({tok, {}});
            current = &a.opts.back();
            continue;
        }
        if (current != nullptr) {
            current->values.push_back(tok);
        } else {
            a.pos.push_back(tok);
        }
    }
    if (a.pos.size() < c->minpos || a.pos.size() > c->maxpos) {
        usage_error("usage: " + usageline(*c));
    }
    c->run(*c, a);
    flush();
    return exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const failure& f) {
        std::fflush(stdout);
        std::fprintf(stderr, "zelk: %s\n", f.message.c_str());
        return f.exitstatus;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "zelk: out of memory\n");
        return exit_failed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk: %s\n", shown(e.what()).c_str());
        return exit_failed;
    }
}
