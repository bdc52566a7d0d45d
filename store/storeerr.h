// The last failure of the store libraries, shared by libquib and libzelk so
// that serror() and exstop() can report a failure of either.
#pragma once

#include <string>

namespace zelkerr {
// Records a failure and returns its code. Control characters in the text are
// replaced by '?', so the text stays one printable line.
int set(int code, std::string text);
int code();
const std::string& text();
}  // namespace zelkerr
