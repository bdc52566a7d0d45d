// The tool's text helpers (text.cpp): how names and texts are shown, matched
// and written into XML and JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tool {

// Bytes as they may appear on one output line: control bytes (and DEL) as
// \xHH, the backslash as \\, everything else unchanged. Names and texts are
// shown this way so that one spectrum is always one line.
std::string shown(std::string_view bytes);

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

}  // namespace tool
