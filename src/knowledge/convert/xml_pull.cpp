/*
 * A pull parser over one XML part held as a string_view. Each next() call returns the next
 * start-tag, end-tag or text event and leaves that event's names, attributes or decoded text in
 * members until the following call. A stack of open element names checks that end tags match and
 * limits nesting to kMaxXmlDepth; a self-closing tag yields its start event, then an end event on
 * the next call. Comments, processing instructions and document types are skipped, only the five
 * predefined entities and character references are decoded, and malformed input throws
 * DocumentError naming the part.
 */
#include "knowledge/convert/xml_pull.hpp"

#include <cstdint>

#include "knowledge/convert/document_error.hpp"
#include "knowledge/convert/safe_xml.hpp"
#include "platform/utf8.hpp"

namespace orlinde {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A name ends at whitespace, '>', '/' or '=', so "<a/>" and "x=" split where expected.
bool is_name_end(char c) { return is_space(c) || c == '>' || c == '/' || c == '='; }

std::string_view strip_prefix(std::string_view q) {
  size_t colon = q.find(':');
  return colon == std::string_view::npos ? q : q.substr(colon + 1);
}


}  // namespace

void XmlPull::fail(const char* why) const {
  throw DocumentError("文档部件 " + part_ + " 不是有效的 XML: " + why);
}

const std::string* XmlPull::attribute(std::string_view localName) const {
  // Matches by local name; when several prefixes share it, the first attribute wins.
  for (auto& [name, value] : attrs_)
    if (strip_prefix(name) == localName) return &value;
  return nullptr;
}

void XmlPull::decode(std::string_view raw, std::string& out) const {
  out.clear();
  size_t i = 0;
  while (i < raw.size()) {
    size_t amp = raw.find('&', i);
    size_t stop = amp == std::string_view::npos ? raw.size() : amp;
    // Line ends are normalised to "\n", as XML requires.
    for (size_t k = i; k < stop; ++k) {
      if (raw[k] == '\r') {
        out.push_back('\n');
        if (k + 1 < stop && raw[k + 1] == '\n') ++k;
      } else {
        out.push_back(raw[k]);
      }
    }
    if (amp == std::string_view::npos) break;
    size_t semi = raw.find(';', amp);
    // An entity of more than eleven characters between & and ; is refused instead of searched
    // further.
    if (semi == std::string_view::npos || semi - amp > 12) fail("未结束的实体引用");
    std::string_view ent = raw.substr(amp + 1, semi - amp - 1);
    if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "amp") out.push_back('&');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (!ent.empty() && ent[0] == '#') {
      uint32_t cp = 0;
      bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      std::string_view digits = ent.substr(hex ? 2 : 1);
      if (digits.empty()) fail("无效的字符引用");
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else fail("无效的字符引用");
        cp = cp * (hex ? 16 : 10) + d;
        // The check runs after each digit, so a long run of digits fails before cp can overflow.
        if (cp > 0x10FFFF) fail("无效的字符引用");
      }
      // Surrogate code points cannot be written as UTF-8, so they become U+FFFD.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      append_utf8(out, cp);
    } else {
      // Entities declared in a document type are never expanded.
      fail("未定义的实体");
    }
    i = semi + 1;
  }
}

void XmlPull::parseTag() {
  // At s_[pos_] == '<' and the next char starts a name.
  size_t i = pos_ + 1;
  size_t start = i;
  while (i < s_.size() && !is_name_end(s_[i])) ++i;
  qname_ = s_.substr(start, i - start);
  if (qname_.empty()) fail("空的元素名");
  local_ = strip_prefix(qname_);
  attrs_.clear();
  selfClosing_ = false;
  for (;;) {
    while (i < s_.size() && is_space(s_[i])) ++i;
    if (i >= s_.size()) fail("未结束的标签");
    if (s_[i] == '>') {
      ++i;
      break;
    }
    if (s_[i] == '/') {
      if (i + 1 >= s_.size() || s_[i + 1] != '>') fail("无效的标签");
      selfClosing_ = true;
      i += 2;
      break;
    }
    size_t nameStart = i;
    while (i < s_.size() && !is_name_end(s_[i])) ++i;
    std::string_view aname = s_.substr(nameStart, i - nameStart);
    while (i < s_.size() && is_space(s_[i])) ++i;
    if (aname.empty() || i >= s_.size() || s_[i] != '=') fail("无效的属性");
    ++i;
    while (i < s_.size() && is_space(s_[i])) ++i;
    if (i >= s_.size() || (s_[i] != '"' && s_[i] != '\'')) fail("属性值缺少引号");
    char quote = s_[i++];
    size_t end = s_.find(quote, i);
    if (end == std::string_view::npos) fail("未结束的属性值");
    std::string value;
    decode(s_.substr(i, end - i), value);
    attrs_.emplace_back(aname, std::move(value));
    i = end + 1;
  }
  pos_ = i;
}

XmlPull::Event XmlPull::next() {
  // The end event of a self-closing tag; qname_ and local_ still hold the names of the tag just
  // started.
  if (pendingEnd_) {
    pendingEnd_ = false;
    stack_.pop_back();
    return Event::EndElement;
  }
  for (;;) {
    if (pos_ >= s_.size()) {
      if (!stack_.empty()) fail("文档意外结束");
      return Event::End;
    }
    if (s_[pos_] != '<') {
      size_t lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) lt = s_.size();
      std::string_view raw = s_.substr(pos_, lt - pos_);
      pos_ = lt;
      if (stack_.empty()) continue;  // whitespace around the root
      decode(raw, text_);
      return Event::Text;
    }
    std::string_view rest = s_.substr(pos_);
    if (rest.substr(0, 4) == "<!--") {
      size_t end = s_.find("-->", pos_ + 4);
      if (end == std::string_view::npos) fail("未结束的注释");
      pos_ = end + 3;
      continue;
    }
    if (rest.substr(0, 9) == "<![CDATA[") {
      size_t end = s_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) fail("未结束的 CDATA");
      // CDATA content is passed on as written, with no entity or line-end decoding.
      text_.assign(s_.substr(pos_ + 9, end - pos_ - 9));
      pos_ = end + 3;
      return Event::Text;
    }
    if (rest.substr(0, 2) == "<?") {
      size_t end = s_.find("?>", pos_ + 2);
      if (end == std::string_view::npos) fail("未结束的处理指令");
      pos_ = end + 2;
      continue;
    }
    if (rest.substr(0, 2) == "<!") {
      // A document type: skipped, its internal subset included, never processed.
      size_t i = pos_ + 2;
      int brackets = 0;
      // Brackets are counted so that a '>' inside the internal subset does not end the skip.
      while (i < s_.size() && (s_[i] != '>' || brackets > 0)) {
        if (s_[i] == '[') ++brackets;
        else if (s_[i] == ']') --brackets;
        ++i;
      }
      if (i >= s_.size()) fail("未结束的文档类型");
      pos_ = i + 1;
      continue;
    }
    if (rest.substr(0, 2) == "</") {
      size_t end = s_.find('>', pos_);
      if (end == std::string_view::npos) fail("未结束的标签");
      std::string_view q = s_.substr(pos_ + 2, end - pos_ - 2);
      while (!q.empty() && is_space(q.back())) q.remove_suffix(1);
      // The end tag must repeat the open element's full qualified name, prefix included.
      if (stack_.empty() || stack_.back() != q) fail("结束标签不匹配");
      qname_ = q;
      local_ = strip_prefix(q);
      stack_.pop_back();
      pos_ = end + 1;
      return Event::EndElement;
    }
    parseTag();
    stack_.push_back(qname_);
    // The name is pushed before the check, so the throw comes when depth reaches kMaxXmlDepth + 1.
    if (static_cast<int>(stack_.size()) > kMaxXmlDepth) fail("嵌套过深");
    if (selfClosing_) pendingEnd_ = true;
    return Event::StartElement;
  }
}

}  // namespace orlinde
