// Parses the XML parts of DOCX and XLSX files. No DTD is processed (pugixml
// never expands entities declared in a document type), and a document nested
// deeper than `kMaxXmlDepth` is refused before any reader walks it.
// Thread: any.
#pragma once

#include <pugixml.hpp>
#include <string>

namespace orlinde {

constexpr int kMaxXmlDepth = 256;
// A DOM costs about ten times its text; larger parts are refused as too large.
constexpr size_t kMaxDomPartBytes = 32 * 1024 * 1024;

// Parses `text` (which the document keeps no reference to). Throws
// DocumentError naming `part` when it is not well-formed, too deep or larger
// than kMaxDomPartBytes ("DOCUMENT_TOO_LARGE").
void parse_xml_part(pugi::xml_document& doc, const std::string& text, const std::string& part);

// The local name of a node ("w:p" -> "p"): readers match on local names so a
// file that binds the usual namespaces to other prefixes still reads.
const char* local_name(const pugi::xml_node& node);
// The attribute with the given local name, whatever its prefix.
pugi::xml_attribute attr_local(const pugi::xml_node& node, const char* name);
// The first child element with the given local name.
pugi::xml_node child_local(const pugi::xml_node& node, const char* name);

}  // namespace orlinde
