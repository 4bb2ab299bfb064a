// A small streaming XML reader for the large, regular parts of a workbook
// (worksheets, shared strings), where a DOM would cost many times the text.
// It reports start tags (with attributes), end tags and decoded text; it
// skips declarations, comments and any document type without processing it,
// checks that end tags match, and refuses nesting deeper than kMaxXmlDepth.
// Thread: one thread per object.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlinde {

class XmlPull {
 public:
  enum class Event { StartElement, EndElement, Text, End };

  XmlPull(std::string_view text, std::string part) : s_(text), part_(std::move(part)) {}

  // Advances to the next event. Throws DocumentError on malformed XML.
  Event next();

  // For StartElement / EndElement: the local name (prefix removed).
  std::string_view name() const { return local_; }
  // For StartElement: true when written as <x/> (an EndElement follows).
  bool selfClosing() const { return selfClosing_; }
  // For StartElement: the attribute's decoded value by local name, or nullptr.
  const std::string* attribute(std::string_view localName) const;
  // For Text: the decoded text.
  const std::string& text() const { return text_; }
  int depth() const { return static_cast<int>(stack_.size()); }

 private:
  [[noreturn]] void fail(const char* why) const;
  void decode(std::string_view raw, std::string& out) const;
  void parseTag();

  std::string_view s_;
  std::string part_;
  size_t pos_ = 0;
  bool pendingEnd_ = false;
  bool selfClosing_ = false;
  std::string_view qname_, local_;
  std::vector<std::pair<std::string_view, std::string>> attrs_;
  std::vector<std::string_view> stack_;
  std::string text_;
};

}  // namespace orlinde
