// zelk transfer's core: every spectrum of one experiment copied into another,
// file or server.
#pragma once

#include <cstddef>
#include <string>

namespace tool {

// Copies every spectrum of experiment `from` (read in one snapshot) into
// experiment `to` (made when it is a file that does not exist) in one
// transaction of `to`, and commits it; nothing reaches `to` unless all of it
// does. A name `to` holds already is refused (tool::failure naming it,
// before anything is written), or with `replace` its spectrum is replaced.
// The number of spectra copied; progress on standard error for long runs
// on a terminal.
std::size_t transfer(const std::string& from, const std::string& to, bool replace);

}  // namespace tool
