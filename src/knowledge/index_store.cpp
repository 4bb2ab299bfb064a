/*
 * Converts knowledge documents to and from JSON objects of the form {"id","title","content"},
 * either one at a time or as an array. On the encoding side, `append_json_string` does the
 * escaping, `json_string_size` predicts its output length so buffers can be reserved exactly, and
 * the array encoder hands its text to a sink in chunks. On the decoding side, `Reader` is a pull
 * parser that works either over one string or over pieces pulled from a `KnowledgeTextSource`.
 * `decode_document` reads one object with it, and `decode_documents` reads an array, passing each
 * record on as it is read. Both public decoders refuse anything but white space after the value.
 */
#include "knowledge/index_store.hpp"

#include <cstring>

#include "knowledge/tokenizer.hpp"

namespace orlinde {

void append_json_string(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

namespace {

uint64_t json_string_size(std::string_view text) {
  uint64_t n = 2 + text.size();
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    switch (c) {
      case '"': case '\\': case '\n': case '\r': case '\t': case '\b': case '\f': n += 1; break;
      default: n += 5;
    }
  }
  return n;
}

constexpr std::string_view kIdMember = "{\"id\":";
constexpr std::string_view kTitleMember = ",\"title\":";
constexpr std::string_view kContentMember = ",\"content\":";

}  // namespace

// The count is two brackets plus one comma between each pair of documents, then per document the
// three member prefixes, the closing brace and the three escaped strings. An empty list gives 2,
// for "[]".
uint64_t encoded_knowledge_documents_size(const std::vector<DocumentPtr>& docs) {
  uint64_t n = 2 + (docs.empty() ? 0 : docs.size() - 1);
  for (const auto& d : docs) {
    n += kIdMember.size() + kTitleMember.size() + kContentMember.size() + 1;
    n += json_string_size(d->id) + json_string_size(d->title) + json_string_size(d->content);
  }
  return n;
}

// The buffer is handed on once it reaches 65536 bytes, checked only after a whole record, so a
// single record larger than that is still passed as one piece. The last piece always carries the
// ']', so `sink` is called at least once, even for an empty list.
void encode_knowledge_documents(const std::vector<DocumentPtr>& docs,
                                const std::function<void(std::string_view)>& sink) {
  std::string out;
  out.push_back('[');
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i) out.push_back(',');
    out.append(kIdMember);
    append_json_string(out, docs[i]->id);
    out.append(kTitleMember);
    append_json_string(out, docs[i]->title);
    out.append(kContentMember);
    append_json_string(out, docs[i]->content);
    out.push_back('}');
    // Handed on a record at a time: the whole array never sits in memory.
    if (out.size() >= (1 << 16)) {
      sink(out);
      out.clear();
    }
  }
  out.push_back(']');
  sink(out);
}

// The exact size is reserved up front, so the appends below never reallocate.
std::string encode_knowledge_document(const KnowledgeDocument& doc) {
  std::string out;
  out.reserve(kIdMember.size() + kTitleMember.size() + kContentMember.size() + 1 + json_string_size(doc.id) +
              json_string_size(doc.title) + json_string_size(doc.content));
  out.append(kIdMember);
  append_json_string(out, doc.id);
  out.append(kTitleMember);
  append_json_string(out, doc.title);
  out.append(kContentMember);
  append_json_string(out, doc.content);
  out.push_back('}');
  return out;
}

// The buffer is reserved to the exact encoded size, so the sink's appends never reallocate.
std::string encode_knowledge_documents(const std::vector<DocumentPtr>& docs) {
  std::string out;
  out.reserve(encoded_knowledge_documents_size(docs));
  encode_knowledge_documents(docs, [&](std::string_view piece) { out.append(piece); });
  return out;
}

namespace {

// In string mode `read_` is null and the end of `s_` is the end of the text. In source mode a 1
// MiB buffer is refilled whenever the cursor `i_` reaches the end of the window `s_`. Each refill
// discards the old window, so nothing already passed can be read again; `peek` looks without
// consuming.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  // Pulls the text in pieces, so it never has to be in memory at once.
  explicit Reader(const KnowledgeTextSource& read) : read_(&read), buf_(1 << 20, '\0') {}

  void ws() {
    while (fill() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    ws();
    if (fill() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char peek() {
    ws();
    return fill() ? s_[i_] : '\0';
  }
  bool atEnd() {
    ws();
    return !fill();
  }

  // When a plain run reaches the end of the window, the loop refills and goes on, so strings may
  // span refills. It returns false on an unterminated string, a raw control byte or a bad escape.
  bool string(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    while (true) {
      if (!fill()) return false;
      // Copy plain runs in one go: most of a note has nothing to unescape.
      const char* start = s_.data() + i_;
      const char* stop = start;
      const char* end = s_.data() + s_.size();
      while (stop < end && *stop != '"' && *stop != '\\' && static_cast<unsigned char>(*stop) >= 0x20) ++stop;
      out.append(start, static_cast<size_t>(stop - start));
      i_ += static_cast<size_t>(stop - start);
      if (stop == end) continue;
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // raw control character
      char e;
      if (!get(e) || !unescape(e, out)) return false;
    }
  }

  // Skips any JSON value (for members this format does not use).
  bool skipValue(int depth = 0) {
    // Nesting deeper than 64 levels is refused, so the recursion depth stays bounded whatever the
    // input.
    if (depth > 64) return false;
    const char c = peek();
    if (c == '"') {
      std::string tmp;
      return string(tmp);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      if (eat(close)) return true;
      while (true) {
        if (c == '{') {
          std::string key;
          if (!string(key) || !eat(':')) return false;
        }
        if (!skipValue(depth + 1)) return false;
        if (eat(close)) return true;
        if (!eat(',')) return false;
      }
    }
    // A number or literal: a run of the characters they are made of.
    std::string word;
    while (fill() && s_[i_] != '\0' && std::strchr("+-.0123456789eEtruefalsn", s_[i_])) word.push_back(s_[i_++]);
    // Only the first character decides whether a run counts as a number: "-" or a digit passes
    // without further checking, while a word such as "tru" fails.
    if (word.empty()) return false;
    if (word == "true" || word == "false" || word == "null") return true;
    return (word[0] == '-' || (word[0] >= '0' && word[0] <= '9'));
  }

  // Characters are consumed while they match, so a mismatch leaves the reader past them. Its only
  // caller then fails the whole record anyway.
  bool null() {
    ws();
    for (const char expected : std::string_view("null")) {
      char c;
      if (!get(c) || c != expected) return false;
    }
    return true;
  }

 private:
  // Makes s_[i_] readable; false at the end of the text.
  bool fill() {
    // In source mode, a read that returns 0 marks the end of the text.
    if (i_ < s_.size()) return true;
    if (!read_) return false;
    const size_t n = (*read_)(buf_.data(), buf_.size());
    s_ = std::string_view(buf_.data(), n);
    i_ = 0;
    return n > 0;
  }
  bool get(char& c) {
    if (!fill()) return false;
    c = s_[i_++];
    return true;
  }
  // The escape after a backslash.
  bool unescape(char e, std::string& out) {
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp;
    if (!hex4(cp)) return false;
    // A low surrogate with no high surrogate before it becomes U+FFFD.
    if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate pairs with a "\u" low surrogate right after it;
      // unpaired, it becomes U+FFFD and what follows is read as usual.
      if (!fill() || s_[i_] != '\\') {
        append_utf8(out, 0xFFFD);
        return true;
      }
      ++i_;
      char next;
      if (!get(next)) return false;
      // When another escape such as \n follows, the high surrogate becomes U+FFFD and that escape
      // is decoded as usual.
      if (next != 'u') {
        append_utf8(out, 0xFFFD);
        return unescape(next, out);
      }
      uint32_t low;
      if (!hex4(low)) return false;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
        return true;
      }
      append_utf8(out, 0xFFFD);
      cp = low >= 0xD800 && low <= 0xDFFF ? 0xFFFD : low;
    }
    append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }
  // Upper-case and lower-case hex digits are both accepted; any other character, or the end of the
  // text, fails.
  bool hex4(uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char h;
      if (!get(h)) return false;
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }
  const KnowledgeTextSource* read_ = nullptr;
  std::string buf_;
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

namespace {
bool decode_documents(Reader& r, const std::function<void(DocumentPtr)>& onDocument);
DocumentPtr decode_document(Reader& r);
}  // namespace

// Anything but white space after the object rejects the record.
DocumentPtr decode_knowledge_document(std::string_view json) {
  Reader r(json);
  DocumentPtr doc = decode_document(r);
  if (!doc || !r.atEnd()) return nullptr;
  return doc;
}

std::optional<std::vector<DocumentPtr>> decode_knowledge_documents(std::string_view json) {
  Reader r(json);
  std::vector<DocumentPtr> docs;
  if (!decode_documents(r, [&docs](DocumentPtr d) { docs.push_back(std::move(d)); })) return std::nullopt;
  return docs;
}

bool decode_knowledge_documents(const KnowledgeTextSource& read, const std::function<void(DocumentPtr)>& onDocument) {
  Reader r(read);
  return decode_documents(r, onDocument);
}

namespace {

// `id` must be a string. `title` and `content` may also be null, which reads as empty. A repeated
// key keeps its last value, and unknown members are skipped. The record counts as valid only once
// a string `id` has been read.
DocumentPtr decode_document(Reader& r) {
  if (!r.eat('{')) return nullptr;
  auto doc = std::make_shared<KnowledgeDocument>();
  std::string content;
  bool hasId = false;
  if (!r.eat('}')) {
    std::string key;
    while (true) {
      if (!r.string(key) || !r.eat(':')) return nullptr;
      std::string* field = key == "id" ? &doc->id : key == "title" ? &doc->title
                           : key == "content"                   ? &content
                                                                : nullptr;
      if (!field) {
        if (!r.skipValue()) return nullptr;
      } else if (r.peek() == '"') {
        if (!r.string(*field)) return nullptr;
        if (field == &doc->id) hasId = true;
      } else if (field != &doc->id && r.null()) {
        field->clear();
      } else {
        return nullptr;
      }
      if (r.eat('}')) break;
      if (!r.eat(',')) return nullptr;
    }
  }
  if (!hasId) return nullptr;
  doc->content = std::move(content);
  return doc;
}

// `onDocument` receives each record before the rest of the array is checked, so a streaming caller
// may already hold records when this returns false.
bool decode_documents(Reader& r, const std::function<void(DocumentPtr)>& onDocument) {
  if (!r.eat('[')) return false;
  if (!r.eat(']')) {
    while (true) {
      DocumentPtr doc = decode_document(r);
      if (!doc) return false;
      onDocument(std::move(doc));
      if (r.eat(']')) break;
      if (!r.eat(',')) return false;
    }
  }
  if (!r.atEnd()) return false;
  return true;
}

}  // namespace

}  // namespace orlinde
