/*
 * Reads a YAML document into JSON and writes JSON back as YAML. For reading, yaml-cpp's parser
 * sends its events to JsonBuilder, which keeps a stack of open sequences and mappings and refuses
 * anchors, aliases, non-scalar keys and excess depth. resolve_plain gives untagged plain scalars
 * their types. For writing, write_map and write_seq recurse through the value, put block
 * collections on their own lines and pass leaves to write_scalar. needs_quotes decides when a
 * string must be double-quoted, and write_quoted escapes and folds it while tracking the column.
 */
#include "profile/yaml_config.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "knowledge/convert/text_util.hpp"

namespace orlinde {

namespace {

// Gives false for an empty view, so a bare "0x" or "-" is never taken for a number.
bool all_digits(std::string_view s, bool (*ok)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), ok);
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A plain scalar typed by the YAML 1.2 core schema.
Json resolve_plain(const std::string& s) {
  // An empty plain scalar, such as a key with nothing after the colon, reads as null.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  bool negative = false;
  std::string_view body = v;
  // The sign is split off for decimals, infinities and floats. Octal and hex are matched on the
  // whole text v, so "-0x1F" is not read as hex and ends as a string.
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Matched on v, so no sign is allowed: "-.nan" falls through to the float pattern and ends as a
  // string.
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  auto parse_int = [](std::string_view digits, int base) -> std::optional<int64_t> {
    int64_t value = 0;
    for (char c : digits) {
      // A decimal digit, or for hex a letter lowered by OR-ing 0x20, so 'F' and 'f' both give 15.
      int d = is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      // Stops before value*base+d could pass INT64_MAX and returns nullopt instead of wrapping.
      if (value > (std::numeric_limits<int64_t>::max() - d) / base) return std::nullopt;
      value = value * base + d;
    }
    return value;
  };
  // "0o17" gives 15 and "0x1F" gives 31. An octal or hex value that overflows falls through to the
  // float pattern, which does not accept it, so it stays a string.
  if (v.size() > 2 && v[0] == '0' && v[1] == 'o' && all_digits(v.substr(2), is_oct))
    if (auto n = parse_int(v.substr(2), 8)) return *n;
  if (v.size() > 2 && v[0] == '0' && v[1] == 'x' && all_digits(v.substr(2), is_hex))
    if (auto n = parse_int(v.substr(2), 16)) return *n;
  if (all_digits(body, is_dec)) {
    // "-42" gives -42 and "+7" gives 7. Leading zeros are accepted, so "007" gives 7.
    if (auto n = parse_int(body, 10)) return negative ? -*n : *n;
    // A decimal beyond INT64_MAX, such as "99999999999999999999", becomes a rounded double.
    return std::strtod(s.c_str(), nullptr);  // too large for an integer
  }
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  size_t intDigits = 0, fracDigits = 0;
  while (i < body.size() && is_dec(body[i])) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_dec(body[i])) ++i, ++fracDigits;
  }
  // With no digit on either side of the point, ".", "-" and "abc" stay strings.
  if (intDigits == 0 && fracDigits == 0) return s;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && is_dec(body[i])) ++i, ++expDigits;
    // An exponent marker with no digits after it, as in "1e", makes the whole scalar a string.
    if (expDigits == 0) return s;
  }
  // Any text left after the number, as in "1.5x" or "1.2.3", keeps the scalar a string.
  if (i != body.size()) return s;
  // "1.", ".5" and "2e3" all reach strtod here and become doubles.
  return std::strtod(s.c_str(), nullptr);
}

// Builds JSON from the parser's events, refusing what plain data cannot hold safely.
class JsonBuilder : public YAML::EventHandler {
 public:
  // Holds the finished document. add sets it when the outermost collection closes, or takes the
  // only scalar of a scalar document. It stays null if no node event arrives.
  Json root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  // A null node joins the tree like a scalar whose text is "null", so in key position it becomes
  // the key "null".
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    refuseAnchor(anchor);
    add(nullptr, "null");
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
    throw YamlParseError("YAML aliases are not allowed in the configuration file");
  }
  // The anchor is refused as soon as it is announced, whatever its name.
  void OnAnchor(const YAML::Mark&, const std::string&) override { refuseAnchor(1); }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    refuseAnchor(anchor);
    // yaml-cpp tags an untagged plain scalar "?", and only those get typed. Quoted or explicitly
    // tagged scalars stay strings. The text as written is passed on in case the scalar is a
    // mapping key.
    add(tag == "?" ? resolve_plain(value) : Json(value), value);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(anchor, Json::array());
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(anchor, Json::object());
  }
  void OnMapEnd() override { close(); }

 private:
  // One open collection. For a mapping, key holds a key that has been read but not yet paired with
  // its value.
  struct Frame {
    Json value;
    std::optional<std::string> key;
  };

  static void refuseAnchor(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) throw YamlParseError("YAML anchors are not allowed in the configuration file");
  }
  void open(YAML::anchor_t anchor, Json empty) {
    refuseAnchor(anchor);
    // A mapping with a pending key accepts a collection as its value. A mapping with no pending
    // key would be getting a collection as a key, and that is refused.
    if (stack_.empty() ? false : stack_.back().value.is_object() && !stack_.back().key)
      throw YamlParseError("YAML keys must be scalars");
    // The stack holds one frame per open collection, so the 65th nested level is refused before it
    // is pushed.
    if (stack_.size() >= static_cast<size_t>(kMaxYamlDepth))
      throw YamlParseError("YAML nesting is deeper than " + std::to_string(kMaxYamlDepth) + " levels");
    stack_.push_back(Frame{std::move(empty), std::nullopt});
  }
  // Pops the finished collection and adds it to its parent, or makes it the root when it was
  // outermost. The empty text is never used as a key, because open refuses a collection in key
  // position.
  void close() {
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    add(std::move(done), {});
  }
  void add(Json value, const std::string& text) {
    if (stack_.empty()) {
      root = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    // In a mapping the calls alternate: the first sets the pending key, the next stores the value
    // and clears the key. A duplicate key overwrites the earlier value.
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
    } else if (!top.key) {
      top.key = text;  // a scalar key, as written
    } else {
      top.value[*top.key] = std::move(value);
      top.key.reset();
    }
  }

  std::vector<Frame> stack_;
};

// --- writing ---------------------------------------------------------------

bool needs_quotes(const std::string& s) {
  // The core-schema null and boolean words, plus the YAML 1.1 boolean words, which readers
  // following that version turn into booleans.
  static const char* const words[] = {"true", "True", "TRUE", "false", "False", "FALSE", "null", "Null", "NULL",
                                      "y",    "Y",    "yes",  "Yes",   "YES",   "n",     "N",    "no",   "No",
                                      "NO",   "on",   "On",   "ON",    "off",   "Off",   "OFF"};
  if (s.empty()) return true;
  for (const char* w : words)
    if (s == w) return true;
  // Numbers, dates, ".inf", "-item", "~" all begin with one of these.
  const char c0 = s[0];
  // Any string that starts with a digit is quoted, so "12abc" is quoted even though a reader would
  // keep it a string.
  if (is_dec(c0) || std::string_view("+-.~?:,[]{}#&*!|>'\"%@` ").find(c0) != std::string_view::npos) return true;
  // A trailing space would be dropped from a plain scalar.
  if (s.back() == ' ') return true;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A ':' or '#' anywhere forces quoting, even where it would be harmless, as in "a:b".
    if (c < 0x20 || c == 0x7F || c == ':' || c == '#') return true;
    // C1 controls are U+0080 to U+009F, encoded as the bytes C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;  // C1 controls
    // The line separator, paragraph separator and byte order mark are quoted so that escaped
    // writes them as escape sequences.
    if (s.compare(i, 3, "\u2028") == 0 || s.compare(i, 3, "\u2029") == 0 || s.compare(i, 3, "\uFEFF") == 0)
      return true;
  }
  return false;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "é" (C3 A9) counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// One character of a double-quoted scalar as written.
std::string escaped(std::string_view s, size_t i, size_t len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\0': return "\\0";
    default: break;
  }
  char buf[12];
  if (c < 0x20 || c == 0x7F) {
    // Other C0 controls and DEL become hex escapes: byte 0x1B is written as \x1B.
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    return buf;
  }
  if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(s[i + 1]));
    return buf;
  }
  std::string_view ch = s.substr(i, len);
  if (ch == "\u2028") return "\\L";
  if (ch == "\u2029") return "\\P";
  if (ch == "\uFEFF") return "\\uFEFF";
  // All other characters, multibyte UTF-8 included, are written unchanged.
  return std::string(ch);
}

// A double-quoted scalar starting at `column`; long ones are broken with an
// escaped line break (which a reader joins back without a character), never
// before a space, which the continuation line would lose.
void write_quoted(const std::string& s, size_t column, int indent, bool fold, std::string& out) {
  out += '"';
  size_t col = column + 1;
  bool lineHasText = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The character length comes from the lead byte and is capped at what remains, so a sequence
    // cut off at the end never reads past the string.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    len = std::min(len, s.size() - i);
    std::string piece = escaped(s, i, len);
    // The width in columns of the written form: an escape such as \x1B is 4 wide, "é" is 1.
    size_t width = code_points(piece);
    // The +1 leaves room for the trailing backslash. lineHasText stops a break before the first
    // piece on a line, so a piece wider than the limit never makes an empty line. Example: with
    // col at 118, one 'a' gives 118+1+1 = 120, which fits and moves col to 119. The next gives 121
    // and breaks the line.
    if (fold && lineHasText && c != ' ' && col + width + 1 > kYamlLineWidth) {
      out += "\\\n";
      out.append(static_cast<size_t>(indent), ' ');
      col = static_cast<size_t>(indent);
    }
    out += piece;
    col += width;
    lineHasText = true;
    i += len;
  }
  out += '"';
}

// JSON text has no spelling for NaN or infinity, so they are written in the YAML forms that
// resolve_plain reads back.
std::string number_text(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  }
  return v.dump();
}

void write_scalar(const Json& v, size_t column, int indent, std::string& out) {
  if (v.is_string()) {
    // The string goes through repair_utf8 before it is measured or escaped.
    std::string s = repair_utf8(v.get_ref<const std::string&>());
    // A plain string that would run past column 120 is also quoted, because only the quoted form
    // can be folded.
    if (needs_quotes(s) || column + code_points(s) > kYamlLineWidth) {
      write_quoted(s, column, indent, true, out);
    } else {
      out += s;
    }
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number()) {
    out += number_text(v);
  } else if (v.is_object()) {
    // Only empty containers reach this point; write_map and write_seq write non-empty ones in
    // block form.
    out += "{}";
  } else if (v.is_array()) {
    out += "[]";
  } else {
    out += "null";
  }
}

// Longest key, in bytes as written, put in the usual `key: value` form.
constexpr size_t kYamlImplicitKeyLimit = 1000;

void write_seq(const Json& seq, int indent, std::string& out);

// The entries of a non-empty mapping, keys sorted; the first one continues the
// current line when `inlineFirst` (an item of a sequence).
void write_map(const Json& map, int indent, bool inlineFirst, std::string& out) {
  // Keys are collected and sorted bytewise, so the output order does not depend on the container's
  // own order.
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  bool first = true;
  for (const auto& key : keys) {
    // The first key of a sequence item follows "- " on the same line; every other key starts at
    // the indent.
    if (!(first && inlineFirst)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    std::string k = repair_utf8(key);
    size_t column = static_cast<size_t>(indent);
    std::string written;
    // A key is quoted with folding off, so it stays on one line.
    if (needs_quotes(k)) {
      write_quoted(k, column, indent, false, written);
    } else {
      written = k;
    }
    // The limit is measured in bytes of the written form, quotes and escapes included.
    if (written.size() > kYamlImplicitKeyLimit) {
      // Readers take an implicit key of at most 1024 bytes: a longer one is
      // written as an explicit key, its value on the next line.
      out += "? ";
      // The explicit key may fold, with continuation lines at indent + 2. The ':' then starts its
      // own line at indent, so column stays at indent for the value.
      write_quoted(k, column + 2, indent + kYamlIndent, true, out);
      out += '\n';
      out.append(static_cast<size_t>(indent), ' ');
    } else {
      out += written;
      column += code_points(written);
    }
    out += ':';
    const Json& value = map.at(key);
    // A non-empty collection goes on the next lines, one level deeper; an empty one falls to
    // write_scalar as {} or [].
    if (value.is_object() && !value.empty()) {
      out += '\n';
      write_map(value, indent + kYamlIndent, false, out);
    } else if (value.is_array() && !value.empty()) {
      out += '\n';
      write_seq(value, indent + kYamlIndent, out);
    } else {
      out += ' ';
      // column + 2 accounts for ": ", so folding counts from where the value really begins.
      write_scalar(value, column + 2, indent + kYamlIndent, out);
      out += '\n';
    }
  }
}

void write_seq(const Json& seq, int indent, std::string& out) {
  for (const auto& item : seq) {
    out.append(static_cast<size_t>(indent), ' ');
    out += '-';
    if (item.is_object() && !item.empty()) {
      out += ' ';
      // The first key of a mapping item continues the "- " line, and the rest line up at indent +
      // 2, right under it.
      write_map(item, indent + kYamlIndent, true, out);
    } else if (item.is_array() && !item.empty()) {
      out += '\n';
      // A nested non-empty sequence starts on the line below the dash, one level deeper.
      write_seq(item, indent + kYamlIndent, out);
    } else {
      out += ' ';
      // indent + 2 is the column just after "- ".
      write_scalar(item, static_cast<size_t>(indent) + 2, indent + kYamlIndent, out);
      out += '\n';
    }
  }
}

}  // namespace

Json parse_yaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    JsonBuilder builder;
    // When there is no document at all, as with empty text, the result is null.
    if (!parser.HandleNextDocument(builder)) return nullptr;
    JsonBuilder rest;
    // The second document is parsed into a builder that is then discarded, only to detect that it
    // exists. Its own errors come out as syntax errors.
    if (parser.HandleNextDocument(rest)) throw YamlParseError("the configuration file holds more than one YAML document");
    return std::move(builder.root);
  } catch (const YamlParseError&) {
    throw;
  } catch (const YAML::Exception& e) {
    throw YamlParseError(std::string("YAML syntax error: ") + e.what());
  }
}

std::string emit_yaml(const Json& value) {
  std::string out;
  // A non-empty top-level collection is written in block form from column 0. Anything else becomes
  // a single scalar line whose folded continuations are indented by 2.
  if (value.is_object() && !value.empty()) {
    write_map(value, 0, false, out);
  } else if (value.is_array() && !value.empty()) {
    write_seq(value, 0, out);
  } else {
    write_scalar(value, 0, kYamlIndent, out);
    out += '\n';
  }
  return out;
}

}  // namespace orlinde
