/*
 * Reads the parts of an OOXML ZIP package. XML parts are read from the archive with a size limit.
 * A part's relationships come from the "_rels/<name>.rels" file beside it, with internal targets
 * resolved to package part names that have no leading slash. Content types come from
 * [Content_Types].xml, which contentType parses on its first call and caches in the object for
 * later calls.
 */
#include "knowledge/convert/ooxml_package.hpp"

#include <algorithm>
#include <vector>

#include "knowledge/convert/document_error.hpp"
#include "knowledge/convert/safe_xml.hpp"

namespace orlinde {
namespace {

// Casting to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Example: source "word/document.xml" with target "../media/a.png" forms "word/../media/a.png",
// and ".." pops "word", giving "media/a.png". A leading slash makes the target package-rooted, and
// a ".." above the root is dropped without error.
std::string resolve_part(const std::string& sourcePart, const std::string& target) {
  std::string path;
  if (!target.empty() && target[0] == '/') {
    path = target.substr(1);
  } else {
    size_t cut = sourcePart.rfind('/');
    path = (cut == std::string::npos ? std::string() : sourcePart.substr(0, cut + 1)) + target;
  }
  std::vector<std::string> segments;
  size_t start = 0;
  // Using `<=` takes the final segment when there is no trailing slash; empty segments from "//"
  // or a trailing slash are skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) out += (i ? "/" : "") + segments[i];
  return out;
}

std::optional<std::string> OoxmlPackage::readXml(const std::string& part) {
  return zip_.read(part, kMaxDomPartBytes);
}

std::string OoxmlPackage::require(const std::string& part) {
  auto text = readXml(part);
  if (!text) throw DocumentError(kind_ + " 文件缺少部件: " + part);
  return std::move(*text);
}

std::map<std::string, Relationship> OoxmlPackage::relationships(const std::string& part) {
  std::map<std::string, Relationship> out;
  // Example: "word/document.xml" maps to "word/_rels/document.xml.rels", and "" (the package
  // itself) maps to "_rels/.rels".
  size_t cut = part.rfind('/');
  std::string relsPart = cut == std::string::npos
                             ? "_rels/" + part + ".rels"
                             : part.substr(0, cut + 1) + "_rels/" + part.substr(cut + 1) + ".rels";
  auto text = readXml(relsPart);
  if (!text) return out;
  pugi::xml_document doc;
  parse_xml_part(doc, *text, relsPart);
  for (pugi::xml_node rel : doc.document_element().children()) {
    if (std::string(local_name(rel)) != "Relationship") continue;
    Relationship r;
    r.type = rel.attribute("Type").value();
    r.external = std::string(rel.attribute("TargetMode").value()) == "External";
    std::string target = rel.attribute("Target").value();
    // External targets are URIs and are kept exactly as written.
    r.target = r.external ? target : resolve_part(part, target);
    // A duplicate Id overwrites the earlier entry.
    out[rel.attribute("Id").value()] = std::move(r);
  }
  return out;
}

std::string OoxmlPackage::mainPart(const std::string& typeSuffix, const std::string& fallback) {
  // The map is ordered by id, so when several types match, the one with the smallest id wins.
  for (auto& [id, rel] : relationships(""))
    if (!rel.external && ends_with(rel.type, typeSuffix)) return rel.target;
  return fallback;
}

std::string OoxmlPackage::contentType(const std::string& part) {
  if (!typesLoaded_) {
    // The flag is set before parsing, so if the file is missing or parse_xml_part throws, later
    // calls do not retry and use empty tables.
    typesLoaded_ = true;
    if (auto text = readXml("[Content_Types].xml")) {
      pugi::xml_document doc;
      parse_xml_part(doc, *text, "[Content_Types].xml");
      for (pugi::xml_node n : doc.document_element().children()) {
        std::string name = local_name(n);
        if (name == "Default")
          defaults_[lower(n.attribute("Extension").value())] = n.attribute("ContentType").value();
        else if (name == "Override")
          overrides_[lower(resolve_part("", n.attribute("PartName").value()))] =
              n.attribute("ContentType").value();
      }
    }
  }
  std::string key = lower(part);
  // An Override beats a Default. Otherwise the lower-cased text after the last dot is the
  // extension, so "word/media/IMAGE1.PNG" looks up "png".
  if (auto it = overrides_.find(key); it != overrides_.end()) return it->second;
  size_t dot = key.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = key.substr(dot + 1);
    if (auto it = defaults_.find(ext); it != defaults_.end()) return it->second;
    // Some writers leave media types out of [Content_Types].xml.
    static const std::map<std::string, std::string> kKnown = {
        {"png", "image/png"},   {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"bmp", "image/bmp"},   {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"svg", "image/svg+xml"},
        {"emf", "image/x-emf"}, {"wmf", "image/x-wmf"}, {"webp", "image/webp"}};
    if (auto it = kKnown.find(ext); it != kKnown.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace orlinde
