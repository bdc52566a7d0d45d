// zelk serve's pieces: the assets built into the program and the one routine
// that answers a request, apart from the HTTP library so tests can call it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tool {

// A file the server sends as it is: its path in URLs, its media type, its bytes.
struct webasset {
    std::string_view path;
    std::string_view type;
    std::string_view body;
};
// Generated at build time from tools/web and the plotting library.
std::span<const webasset> webassets();

struct reply {
    int status = 200;
    std::string type;
    std::string body;
};

// The answer to GET `target` (the request's path and query, as sent). Uses
// the store: one caller at a time.
reply respond(std::string_view target);

// The bytes of a percent-encoded text; nothing when a "%" is not followed by
// two hex digits. `plus`: "+" stands for a space (query values).
bool percentdecode(std::string_view text, bool plus, std::string& out);
// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percentencode(std::string_view bytes);

}  // namespace tool
