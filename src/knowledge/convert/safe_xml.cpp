/*
 * Loads an XML part into a pugixml DOM after a size check, then walks the tree without recursion
 * to refuse nesting deeper than kMaxXmlDepth, so the recursive readers that walk the DOM later
 * stay within their stack. The three lookup helpers compare only local names, dropping any prefix
 * up to the first colon.
 */
#include "knowledge/convert/safe_xml.hpp"

#include <cstring>

#include "knowledge/convert/document_error.hpp"

namespace orlinde {

void parse_xml_part(pugi::xml_document& doc, const std::string& text, const std::string& part) {
  // Whitespace-only text is kept when it is an element's only content, so
  // <w:t xml:space="preserve"> </w:t> keeps its space.
  if (text.size() > kMaxDomPartBytes)
    throw DocumentError("文档部件 " + part + " 过大 (最多 32 MiB)", "DOCUMENT_TOO_LARGE");
  unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata_single;
  pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_auto);
  if (!result)
    throw DocumentError("文档部件 " + part + " 不是有效的 XML: " + result.description());
  // Iterative depth check: the readers recurse over the tree.
  int depth = 1;
  pugi::xml_node node = doc.first_child();
  // Depth walk: step down to a first child when there is one, otherwise climb until a node has a
  // next sibling, keeping depth equal to the current node's level; climbing back to the document
  // node ends the walk.
  while (node) {
    if (node.first_child()) {
      node = node.first_child();
      if (++depth > kMaxXmlDepth)
        throw DocumentError("文档部件 " + part + " 嵌套过深 (最多 " + std::to_string(kMaxXmlDepth) + " 层)");
      continue;
    }
    while (node != doc && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node == doc) break;
    node = node.next_sibling();
  }
}

const char* local_name(const pugi::xml_node& node) {
  const char* name = node.name();
  const char* colon = std::strchr(name, ':');
  return colon ? colon + 1 : name;
}

pugi::xml_attribute attr_local(const pugi::xml_node& node, const char* name) {
  for (pugi::xml_attribute a : node.attributes()) {
    const char* n = a.name();
    const char* colon = std::strchr(n, ':');
    if (std::strcmp(colon ? colon + 1 : n, name) == 0) return a;
  }
  return {};
}

pugi::xml_node child_local(const pugi::xml_node& node, const char* name) {
  for (pugi::xml_node c : node.children())
    if (c.type() == pugi::node_element && std::strcmp(local_name(c), name) == 0) return c;
  return {};
}

}  // namespace orlinde
