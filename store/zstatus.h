// Status codes of the store libraries and their last failure, shared by
// libquib and libzelk so that serror() and exstop() can report a failure of
// either. Implemented in zstatus.cpp.
#pragma once

#include <string>

// Status codes. Any nonzero value is a failure; these name the kinds.
namespace zst {
inline constexpr int ok = 0;
inline constexpr int noconnect = 101;   // experiment cannot be opened, created or is not one
inline constexpr int notfound = 102;    // no spectrum of that name or identifier
inline constexpr int exists = 103;      // a spectrum of that name exists already
inline constexpr int badarg = 104;      // an argument is invalid (name length, shape, type ...)
inline constexpr int outside = 105;     // channels outside the spectrum's shape
inline constexpr int locked = 106;      // the experiment stayed locked by another process
inline constexpr int io = 107;          // the database failed (disk full, read-only, corrupt ...)
inline constexpr int toolong = 108;     // a text does not fit the caller's buffer
inline constexpr int badcal = 109;      // a calibration text that cannot be decoded or encoded
inline constexpr int badnum = 110;      // text that is not a number (ctoi, ctor)
inline constexpr int nocal = 111;       // numbered calibration absent
}  // namespace zst

namespace zelkerr {
// Records a failure and returns its code. Control characters in the text are
// replaced by '?', so the text stays one printable line.
int set(int code, std::string text);
int code();
const std::string& text();

// A last failure of its own.
struct state {
    int code = 0;
    std::string text;
};
// While one lives, the failures of this thread are recorded in `s` (and
// read from it) instead of the process's: a store session on a thread of its
// own keeps its failures apart from every other thread's.
class redirect {
public:
    explicit redirect(state& s);
    ~redirect();
    redirect(const redirect&) = delete;
    redirect& operator=(const redirect&) = delete;

private:
    state* prev_;
};
}  // namespace zelkerr
