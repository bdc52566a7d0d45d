// The store and standard output as the commands use them (storeio.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zelk.h"

namespace tool {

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
// A one-dimensional spectrum of at least one channel, looked up with its
// shape; else why not ("no such spectrum", "not a one-dimensional
// spectrum"), for a command that reports a spectrum it cannot use and goes on.
std::variant<std::pair<sid, sshape>, std::string> lookup_onedim(std::string_view name);
// The closing call: commits what the command changed.
void finish(sid id, std::string_view name);

// A text the store keeps for a spectrum (srtit, srcal, srlab), whole.
std::string read_text(sid id, void (*reader)(sid, char*, int&, int&));

}  // namespace tool
