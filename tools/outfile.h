// Writing a command's output file: whole or not at all where the target
// allows it, straight into it where it does not.
#pragma once

#include <string>
#include <string_view>

namespace tool {

// Writes `bytes` to `path` ("-": standard output). A regular file or a
// missing path gets a new file of a unique temporary name beside it, with
// the old file's permissions, renamed over it once complete, so a failed
// write leaves no half file. A device, a pipe or a symbolic link's dangling
// target is written directly; a link to a regular file replaces that file,
// never the link. A path that may not be written, or a failed write, ends
// the command as failed with `what` ("plot") and the reason.
void writeout(std::string_view what, const std::string& path, std::string_view bytes);

}  // namespace tool
