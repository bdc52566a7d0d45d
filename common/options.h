// Command-line option lookup shared by the programs that take named options
// ("-from file"), and the text helpers they use.
#pragma once

#include <cstdint>
#include <string_view>

// An argument is always handled as a text of this many characters: shorter
// ones are padded with blanks, longer ones are cut.
inline constexpr int argtext = 128;

// The process-wide walk state of fsarg: both zero at start, never reset.
struct fsargs_state {
    std::int16_t keypos = 0;  // position of the option the last search found
    std::int16_t valpos = 0;  // position of the value returned last
};
extern fsargs_state fsargs;

// Must be called first thing in main; the programs' routines read the
// arguments from here. Also makes the process-wide settings of startprocess.
void setargs(int argc, char** argv);
// The most arguments after the program name that positions can address.
inline constexpr int maxargs = 32767;
// False when the command line holds more arguments than that.
bool argsfit();

int countargs();
// Argument `pos` (0: program name) into buf, blank-padded or cut to cap.
// A position outside 0..countargs() gives all blanks.
void findarg(std::int16_t pos, char* buf, int cap);
// Length without trailing characters whose code is 32 or less.
int siglen(const char* text, int length);
inline int siglen(std::string_view s) { return siglen(s.data(), static_cast<int>(s.size())); }
// Looks up "-key" and walks its values. status 2 with the value in
// value[0..valuelen-1] (the rest of the buffer untouched), or -1. A value
// longer than valuecap is cut to valuecap, and valuelen says so.
void fsarg(const char* key, int keylen, char* value, int valuecap, int& valuelen, int& status);
// fsarg for the programs: a value longer than valuecap or than an argument
// text is refused with one line naming the option (the program's crash
// status), never cut into another name or number.
void fsvalue(const char* key, int keylen, char* value, int valuecap, int& valuelen, int& status);
// The same with the key as a text of its own length.
void fsarg(std::string_view key, char* value, int valuecap, int& valuelen, int& status);
void fsvalue(std::string_view key, char* value, int valuecap, int& valuelen, int& status);
// The lookup's status for an option without a (further) value.
inline constexpr int argabsent = -1;
// The next value of "-key" converted whole, as an integer or a real: 0 when
// found and converted, argabsent when there is none, else the conversion's
// status; `value` is untouched unless 0. The value is read into a buffer as
// wide as any argument, so a long value is judged whole, never cut into a
// different number.
int intarg(std::string_view key, std::int32_t& value);
int realarg(std::string_view key, float& value);
// text from its first non-blank character (the last character is never
// skipped), padded with blanks or cut to the result's capacity.
void trimit(const char* text, int length, char* result, int resultcap);
