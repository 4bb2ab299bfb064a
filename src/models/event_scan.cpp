/*
 * Validates one chat-completion event payload as JSON in a single recursive-descent pass and picks
 * out two things as it goes: the string at choices[0].delta.content (decoded) and the raw text of
 * the root-level `error` member. `Scanner` walks the bytes with one cursor, and each object or
 * array call is told its `Path`, so only keys at the expected depth and position switch the path
 * onward. Results go through `out_`, which `run` points at its local result before parsing.
 * Nesting beyond the depth limit sets `unsure_` instead of failing outright, so the caller can
 * fall back to a full parser.
 */
#include "models/event_scan.hpp"
#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace orlinde {
namespace {

// Containers are counted from 1 at the top, so a payload nested 201 levels deep makes the scan
// return Unsure.
constexpr int kMaxDepth = 200;

// Where in the chat event the value being read sits.
enum class Path { None, Root, Choices, FirstChoice, Delta, Content };

class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // On any failure both extracted fields are cleared, so a caller only ever sees content or error
  // text alongside Ok.
  EventScan run() {
    EventScan out;
    out_ = &out;
    skipSpace();
    if (!value(Path::Root, 0)) {
      out.result = unsure_ ? EventScan::Result::Unsure : EventScan::Result::Invalid;
      out.content.reset();
      out.errorJson.reset();
      return out;
    }
    skipSpace();
    // Trailing non-space text after a complete value, as in `{} x`, makes the whole payload
    // Invalid.
    out.result = p_ == end_ ? EventScan::Result::Ok : EventScan::Result::Invalid;
    if (out.result != EventScan::Result::Ok) {
      out.content.reset();
      out.errorJson.reset();
    }
    return out;
  }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `depth` only grows when a container is entered, so scalars inside an object at depth 3 are
  // still read at depth 3.
  bool value(Path path, int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return object(path, depth + 1);
      case '[':
        return array(path, depth + 1);
      case '"': {
        // A string reaches `Path::Content` only as the value of delta.content under the first
        // choice; any other type there leaves `content` empty.
        if (path == Path::Content) {
          std::string text;
          if (!string(&text)) return false;
          out_->content = std::move(text);
          return true;
        }
        return string(nullptr);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Any byte that cannot start another kind of value is handed to `number`, which rejects
        // it.
        return number();
    }
  }

  bool literal(const char* word) {
    size_t n = std::strlen(word);
    // Only the exact word is matched; a following letter, as in `nullx`, is left for the caller,
    // which then fails at the separator check.
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    // A leading 0 ends the integer part, so in `01` the 1 is left unread and the enclosing
    // separator check fails, as JSON requires.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // A lone minus sign already fails above, so this only confirms that something was consumed.
    return p_ > start;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits and moves the cursor only on success.
  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }


  // Reads a string starting at its opening quote; decodes into `out` if given.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      // Plain bytes are copied in runs up to the next quote, backslash or control byte rather than
      // one at a time.
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p_;
      }
      if (out) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ >= end_) return false;
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return false;  // a raw control character
      ++p_;
      if (p_ >= end_) return false;
      char e = *p_++;
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;  // a lone low surrogate, refused like the DOM parser does
          }
          if (out) append_utf8(*out, cp);
          // The decoded code point has already been appended, so the loop skips the
          // single-character push below.
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(simple);
    }
  }

  bool object(Path path, int depth) {
    if (depth > kMaxDepth) {
      unsure_ = true;
      return false;
    }
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      // Keys must be strings; a trailing comma before `}` also fails here because the next byte is
      // the brace.
      if (p_ >= end_ || *p_ != '"') return false;
      const char* keyStart = p_ + 1;
      if (!string(nullptr)) return false;
      // The key view spans the raw bytes between the quotes, excluding the closing quote the
      // string reader has just passed.
      std::string_view key(keyStart, static_cast<size_t>(p_ - 1 - keyStart));
      std::string decoded;
      if (std::memchr(key.data(), '\\', key.size())) {
        // Rare: an escaped key ("choic\u0065s" is "choices"). Read it again, decoding.
        const char* after = p_;
        p_ = keyStart - 1;
        // The key was already validated by the first read, so this second, decoding read cannot
        // fail.
        string(&decoded);
        p_ = after;
        key = decoded;
      }
      skipSpace();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      Path child = Path::None;
      if (path == Path::Root && key == "choices") {
        // Clearing on entry means content from an earlier duplicate key, or from a path that the
        // new value lacks, is never kept.
        out_->content.reset();  // a later duplicate replaces the earlier one
        child = Path::Choices;
      } else if (path == Path::FirstChoice && key == "delta") {
        out_->content.reset();
        child = Path::Delta;
      } else if (path == Path::Delta && key == "content") {
        out_->content.reset();
        child = Path::Content;
      }
      const char* valueStart = p_;
      if (!value(child, depth)) return false;
      // The view points into the payload, so `errorJson` is only usable while the caller's payload
      // text lives; a later duplicate `error` replaces it.
      if (path == Path::Root && key == "error") {
        out_->errorJson = std::string_view(valueStart, static_cast<size_t>(p_ - valueStart));
      }
      const Next next = afterElement('}');
      if (next == Next::More) continue;
      return next == Next::Closed;
    }
  }

  // After an element of an object or array: a comma (more follow), the
  // closing bracket, or a fault.
  enum class Next { More, Closed, Fault };
  Next afterElement(char close) {
    skipSpace();
    if (p_ >= end_) return Next::Fault;
    if (*p_ == ',') {
      ++p_;
      skipSpace();
      return Next::More;
    }
    if (*p_ == close) {
      ++p_;
      return Next::Closed;
    }
    return Next::Fault;
  }

  bool array(Path path, int depth) {
    if (depth > kMaxDepth) {
      unsure_ = true;
      return false;
    }
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    bool first = true;
    for (;;) {
      // Only the first element of `choices` gets the path that can lead to delta.content; later
      // choices are validated but ignored.
      Path child = (path == Path::Choices && first) ? Path::FirstChoice : Path::None;
      if (!value(child, depth)) return false;
      first = false;
      const Next next = afterElement(']');
      if (next == Next::More) continue;
      return next == Next::Closed;
    }
  }

  const char* p_;
  const char* end_;
  EventScan* out_ = nullptr;
  bool unsure_ = false;
};

}  // namespace

// Each call builds a fresh scanner, so there is no state between events.
EventScan scan_chat_event(std::string_view payload) { return Scanner(payload).run(); }

}  // namespace orlinde
