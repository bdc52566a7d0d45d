// The XML readers' common ground: parsing with pugixml into one clear
// error, and names matched by local name whatever the prefix.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace dfmt {

// Parses data (never past its end) and gives the root element.
pugi::xml_node parse_xml(pugi::xml_document& doc, std::string_view data);
// The name without its prefix.
std::string_view local(pugi::xml_node n);
// The namespace URI of an element, from the xmlns declarations in scope.
std::string namespace_of(pugi::xml_node n);
// The first child element of that local name; empty when none.
pugi::xml_node child(pugi::xml_node n, std::string_view name);
// Text for character data or a quoted attribute: & < > " escaped, control
// bytes other than tab and line ends dropped, a byte outside well-formed
// UTF-8 given as '?'.
std::string xml_escape(std::string_view text);

}  // namespace dfmt
