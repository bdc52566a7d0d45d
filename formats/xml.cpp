// The XML readers' common ground (see xml.h).
#include "xml.h"

#include "util.h"

namespace dfmt {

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
    std::string attr = c == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(s.substr(0, c));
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

std::string xml_escape(std::string_view text) {
    std::string o;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '&') o += "&amp;";
        else if (ch == '<') o += "&lt;";
        else if (ch == '>') o += "&gt;";
        else if (ch == '"') o += "&quot;";
        else if (c < 32 && ch != '\t' && ch != '\n' && ch != '\r') continue;
        else o += ch;
    }
    return o;
}

}  // namespace dfmt
