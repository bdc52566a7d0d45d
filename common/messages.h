// Messages and exit paths. Every failure of the suite ends the process here,
// with one message on standard output and a fixed exit status.
#pragma once

#include <string_view>

// Process-wide settings every program needs before it writes anything
// (setargs calls it): a file-size limit then makes a write fail with EFBIG,
// reported like a full disk, instead of killing the program with SIGXFSZ.
void startprocess();

// Program side. Called once at the start of main (after setargs): the fixed
// usage line and the status of crash (8; the peak search uses 1).
void setprogram(std::string_view usageline, int crashstatus = 8);
// Front-end programs call this instead: the invoked name becomes `prog`, and
// the program-side usage hands its message to the front end's cusage.
// `usageformat` holds one "%s" for prog and ends with its own line end.
void setfrontend(const char* argv0, std::string_view usageformat);

// Prints the message as one line, exits with the crash status.
[[noreturn]] void crash(std::string_view msg);
// Prints the message, then the usage line; exits with 8.
[[noreturn]] void usage(std::string_view msg);
// Prints the store's last error text as one line, exits with `status`.
[[noreturn]] void sabend(int status);
// The summation's form: the message padded or cut to 128 columns, then the
// store's last error text on the same line; exits with 8.
[[noreturn]] void sabend(std::string_view msg);

// The front end's own routines.
namespace fe {
const char* prog();
[[noreturn]] void usage(std::string_view msg);
[[noreturn]] void cusage(const char* msg, int len);
// Prints "<prog> exiting:\t<msg>\n", exits with 8.
[[noreturn]] void crash(std::string_view msg);
}  // namespace fe

// The normal end: flushes standard output and returns the exit status for
// main to return: 0, or 8 when the report could not be written.
int normalend();
