// What the experiment knows of a spectrum's measurement: its facts, each a
// key and a value that is a number or a text (live time, source file ...).
// The conventions of zelk.h hold: status 0 or a failure that serror() names,
// changes in the run's write transaction, committed by the closing call.
// Deleting a spectrum deletes its facts; scopy and srename carry them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelk.h"

// The keys the suite writes. A later key needs no change of the store.
namespace zfact {
inline constexpr std::string_view live_time = "live_time";    // seconds
inline constexpr std::string_view real_time = "real_time";    // seconds
inline constexpr std::string_view start_time = "start_time";  // ISO 8601 text, as the file states it
inline constexpr std::string_view source = "source";          // file name the counts came from
inline constexpr std::string_view format = "format";          // that file's format
inline constexpr std::string_view detector = "detector";      // the detector as the file describes it
}  // namespace zfact

// Longest key, in bytes.
inline constexpr int zelk_factkey_max = 64;

struct sfact {
    std::string key;
    bool number = false;
    double x = 0;      // the value when `number`
    std::string text;  // the value otherwise
};

void swfactnum(sid id, std::string_view key, double value, int& status);
void swfacttext(sid id, std::string_view key, std::string_view text, int& status);
// Removes a fact; removing one that is absent is no failure.
void sdelfact(sid id, std::string_view key, int& status);
// `present` false (and status 0) when the spectrum has no such fact. A fact
// of the other kind fails with zst::badarg.
void srfactnum(sid id, std::string_view key, double& value, bool& present, int& status);
void srfacttext(sid id, std::string_view key, std::string& text, bool& present, int& status);
// Every fact of the spectrum, in byte order of the keys.
void srfacts(sid id, std::vector<sfact>& facts, int& status);
