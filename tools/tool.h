// The store tool's shared pieces: how a command is described, how its
// arguments arrive, and how it fails. Each command is one entry of the table
// in zelk.cpp and one handler in commands.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelk.h"
#include "zelkfacts.h"

namespace tool {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;  // the operation failed
inline constexpr int exit_usage = 2;   // the command line is wrong

// Thrown by a handler and reported by main as "zelk: <message>". Nothing is
// committed once it is thrown: the closing store call is never reached.
struct failure {
    int exitstatus;
    std::string message;
};

[[noreturn]] void usage_error(std::string message);
[[noreturn]] void failed(std::string message);
// Fails with the store's own text for its last error.
[[noreturn]] void store_failed();

// Bytes as they may appear on one output line: control bytes (and DEL) as
// \xHH, the backslash as \\, everything else unchanged. Names and texts are
// shown this way so that one spectrum is always one line.
std::string shown(std::string_view bytes);

// A command's arguments after the command word: positional ones, and the
// value-taking options with the values that followed each.
struct args {
    std::vector<std::string_view> pos;
    struct option {
        std::string_view name;
        std::vector<std::string_view> values;
    };
    std::vector<option> opts;
    // The option's values, or nullptr when it was not given.
    const std::vector<std::string_view>* find(std::string_view name) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }
};

struct command;

// A command's option and how many values follow it.
struct optspec {
    std::string_view name;
    int arity;  // 0: a flag; 1: exactly one value; many: one or more
};
inline constexpr int many = -1;

using handler = void (*)(const command&, const args&);

struct command {
    std::string_view name;
    std::string_view synopsis;  // what follows "zelk NAME" in the usage line
    std::string_view summary;   // one line in the tool's help
    std::string_view help;      // the text after the usage line in "NAME --help"
    std::vector<optspec> options;  // options it accepts
    std::size_t minpos;
    std::size_t maxpos;
    handler run;
};

// The usage line of a command, "zelk NAME SYNOPSIS".
std::string usageline(const command& c);

// Argument checks; each fails as a usage error naming the command.
std::string_view name_arg(const command& c, std::string_view name);
std::int32_t int_arg(const command& c, std::string_view what, std::string_view text);
float real_arg(const command& c, std::string_view what, std::string_view text);

// Whether `name` matches the glob `pattern`, byte by byte: "*" any run of
// bytes ("/" included), "?" one byte, "[abc]", "[a-z]", "[!a-z]" one byte of a
// set or not of it, a backslash takes the next byte literally.
bool globmatch(std::string_view pattern, std::string_view name);

// Length of the well-formed UTF-8 sequence at bytes[i], 0 when there is none.
std::size_t utf8seq(std::string_view bytes, std::size_t i);
// A text made safe to stand in XML character data or a quoted attribute of a
// UTF-8 file; control bytes and bytes outside well-formed UTF-8 become "?".
std::string xmltext(std::string_view bytes);
// A JSON string of bytes: well-formed UTF-8 stays as it is; a byte outside it
// is given as the character of the same number (U+0080..U+00FF).
std::string jsontext(std::string_view bytes);

// Buffered standard output; flush() fails when the output could not be
// written, so that a cut-off listing never ends with status 0.
void put(std::string_view text);
void put(std::int64_t value);
void flush();
// While one lives, put() appends to `into` and flush() writes nothing, on
// this thread: the server runs a command's own core and sends what it printed.
class captured {
public:
    explicit captured(std::string& into);
    ~captured();
    captured(const captured&) = delete;
    captured& operator=(const captured&) = delete;

private:
    std::string* prev_;
};

// The store, as the commands use it; every failure ends the command.
// change: the command changes the experiment; it takes the write lock
// before it looks anything up.
void connect(bool change = false);
sid lookup(std::string_view name);
sshape inquire(sid id);
// The closing call: commits what the command changed.
void finish(sid id, std::string_view name);

// Measurement facts (facts.cpp): read before the closing call, then shown.
std::vector<sfact> read_facts(sid id);
void put_facts(const std::vector<sfact>& facts);
void put_show_json(std::string_view name, const sshape& s, const std::string& title, const std::string& cal,
                   const std::vector<sfact>& facts);
// export --format n42|spe of a one-dimensional spectrum; ends with the closing call.
void export_detector(sid id, std::string_view name, const sshape& s, std::string_view format);

// The handlers.
void cmd_list(const command&, const args&);
void cmd_show(const command&, const args&);
void cmd_get(const command&, const args&);
void cmd_create(const command&, const args&);
void cmd_put(const command&, const args&);
void cmd_delete(const command&, const args&);
void cmd_title(const command&, const args&);
void cmd_calibrate(const command&, const args&);
void cmd_uncalibrate(const command&, const args&);
void cmd_check(const command&, const args&);
void cmd_export(const command&, const args&);
void cmd_copy(const command&, const args&);
void cmd_rename(const command&, const args&);
void cmd_info(const command&, const args&);
void cmd_plot(const command&, const args&);
void cmd_peaks(const command&, const args&);
void cmd_integrate(const command&, const args&);
void cmd_fit(const command&, const args&);
void cmd_identify(const command&, const args&);
void cmd_import(const command&, const args&);
void cmd_serve(const command&, const args&);

}  // namespace tool
