// The XML readers' common ground (see xml.h).
#include "xml.h"

#include "util.h"

namespace dfmt {

// The returned node points into doc, so doc must outlive it; data is copied by load_buffer and
// need not. Both failures go through fail, so a caller never receives an empty root.
pugi::xml_node parse_xml(pugi::xml_document& doc, std::string_view data) {
    auto r = doc.load_buffer(data.data(), data.size(), pugi::parse_default, pugi::encoding_auto);
    if (!r) fail("not well-formed XML (" + std::string(r.description()) + " at byte " + std::to_string(r.offset) + ")");
    pugi::xml_node root = doc.document_element();
    if (!root) fail("no root element");
    return root;
}

std::string_view local(pugi::xml_node n) {
    std::string_view s = n.name();
    auto c = s.find(':');
    return c == std::string_view::npos ? s : s.substr(c + 1);
}

std::string namespace_of(pugi::xml_node n) {
    std::string_view s = n.name();
    auto c = s.find(':');
    // An element "a:b" looks for "xmlns:a", an unprefixed one for the default "xmlns".
    std::string attr = c == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(s.substr(0, c));
    // Walking outwards from the element itself lets the innermost declaration win.
    for (auto p = n; p; p = p.parent()) {
        if (auto a = p.attribute(attr.c_str())) return a.value();
    }
    return {};
}

pugi::xml_node child(pugi::xml_node n, std::string_view name) {
    for (auto c : n.children())
        if (c.type() == pugi::node_element && local(c) == name) return c;
    return {};
}

namespace {
// Length of the well-formed UTF-8 sequence at s[i]; 0 when there is none.
std::size_t utf8len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong forms, and leads above F4 would pass U+10FFFF.
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    // The second byte rules out what the lead alone cannot: overlong forms after E0 and F0,
    // surrogates after ED, values above U+10FFFF after F4.
    if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F) || (c == 0xF0 && b(i + 1) < 0x90) ||
        (c == 0xF4 && b(i + 1) > 0x8F))
        return 0;
    return n;
}
}  // namespace

std::string xml_escape(std::string_view text) {
    std::string o;
    for (std::size_t i = 0; i < text.size();) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        const std::size_t n = utf8len(text, i);
        if (n == 0) {
            o += '?';  // not UTF-8: the file must stay well-formed
            ++i;
            continue;
        }
        if (n > 1) {
            o.append(text.substr(i, n));
        } else if (ch == '&') {
            o += "&amp;";
        } else if (ch == '<') {
            o += "&lt;";
        } else if (ch == '>') {
            o += "&gt;";
        } else if (ch == '"') {
            o += "&quot;";
        } else if (c >= 32 || ch == '\t' || ch == '\n' || ch == '\r') {
            o += ch;
        }
        // A dropped control byte matched no branch above but has n = 1, so the loop still moves
        // on.
        i += n;
    }
    return o;
}

}  // namespace dfmt
