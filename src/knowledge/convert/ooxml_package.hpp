// What DOCX and XLSX share: the ZIP container, the relationship parts that
// link one part to another, and the content types of the parts.
// Thread: one thread per object.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "knowledge/convert/zip_archive.hpp"

namespace orlinde {

struct Relationship {
  std::string type;    // the full relationship type URI
  std::string target;  // a part name ("word/media/image1.png") or, when external, the URI
  bool external = false;
};

class OoxmlPackage {
 public:
  OoxmlPackage(std::string_view bytes, const char* kind) : zip_(bytes, kind), kind_(kind) {}

  ZipArchive& zip() { return zip_; }
  const std::string& kind() const { return kind_; }

  // An XML part that will be parsed into a DOM (size-limited), or nullopt.
  std::optional<std::string> readXml(const std::string& part);
  // The part's text, or throws DocumentError naming the missing part.
  std::string require(const std::string& part);
  // Relationships of `part` by id (empty when the part has none).
  std::map<std::string, Relationship> relationships(const std::string& part);
  // The target of the package relationship whose type ends with `typeSuffix`,
  // or `fallback` when the package does not name one.
  std::string mainPart(const std::string& typeSuffix, const std::string& fallback);
  // The content type of a part ("image/png"), from [Content_Types].xml.
  std::string contentType(const std::string& part);

 private:
  ZipArchive zip_;
  std::string kind_;
  bool typesLoaded_ = false;
  std::map<std::string, std::string> defaults_, overrides_;
};

// `target` relative to the folder of `sourcePart`, with "." and ".." applied.
std::string resolve_part(const std::string& sourcePart, const std::string& target);

}  // namespace orlinde
