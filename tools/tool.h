// The store tool's shared pieces (tool.cpp): how a command is described, how
// its arguments arrive, and how it fails. Each command is one entry of the
// table in zelk.cpp and one handler, in its own file or in commands.cpp. The
// text helpers (text.h), the store wrappers (storeio.h) and the facts
// (facts.h) come with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "facts.h"
#include "storeio.h"
#include "text.h"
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

// Fails as "WHAT: the calibration is refused: ..." when the calibration
// text gives an energy that is not finite on some channel of spectrum `id`
// (calguard.cpp). Nothing is committed then.
void refuse_unfit_calibration(const std::string& what, sid id, const std::string& text);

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



// The handlers, each in its command's file (the small ones in commands.cpp).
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
// identify's work: the nuclides it names, in its order, and its report.
struct identification {
    std::vector<std::string> nuclides;
    std::string report;
};
identification identify_spectrum(const command&, const args&);
void cmd_import(const command&, const args&);
void cmd_serve(const command&, const args&);
void cmd_transfer(const command&, const args&);
void cmd_efficiency(const command&, const args&);
void cmd_activity(const command&, const args&);
void cmd_sum(const command&, const args&);
void cmd_subtract(const command&, const args&);

}  // namespace tool
