/*
 * Converts an HTML string into Markdown. htmlToMarkdown repairs the UTF-8, parses it with Gumbo
 * and hands the body to a Converter, which walks the element tree recursively and maps each tag to
 * Markdown: headings, emphasis, links, images, quotes, code blocks, lists and tables. Link and
 * image addresses are resolved against a base (the caller's, or an absolute <base href>) by
 * resolve_reference, then written in browser form by link_target. Every element's output size adds
 * to a shared work counter, and the conversion throws once that counter passes a budget derived
 * from the input size. At the end, runs of three or more newlines collapse to one blank line and
 * the text is trimmed.
 */
#include "knowledge/convert/html_to_markdown.hpp"

#include <gumbo.h>
#include <unicode/uidna.h>

#include <cstring>
#include <optional>
#include <vector>

#include "knowledge/convert/document_error.hpp"
#include "knowledge/convert/text_util.hpp"

namespace orlinde {
namespace {

// Beyond this nesting the converter stops applying element rules and only
// keeps the text, so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 400;
// Tables nested deeper than this keep only their text: each level's rows are
// written inside a cell of the level above.
constexpr int kMaxTableDepth = 8;
// Every element's Markdown is copied into its parent's, so the bytes written
// over the whole conversion grow with nesting (and with rules that add text
// per line, such as nested blockquotes). Past this many bytes per byte of
// input (plus a fixed allowance) the document is refused as too large.
constexpr size_t kWorkPerInputByte = 16;
// A fixed allowance of 32 MiB. For example, a 1 MB input gets a budget of 32 MiB plus 16 MB.
constexpr size_t kWorkAllowance = 32u * 1024 * 1024;

struct UrlParts {
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

UrlParts split_url(std::string_view s) {
  UrlParts u;
  size_t i = 0;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    size_t j = 1;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '+' ||
                            s[j] == '-' || s[j] == '.'))
      ++j;
    // Without a ':' right after the scheme characters there is no scheme, and parsing restarts at
    // 0. For example, "a/b:c" stops at '/', so it is all path.
    if (j < s.size() && s[j] == ':') {
      u.scheme = std::string(s.substr(0, j));
      i = j + 1;
    }
  }
  // The authority runs to the first '/', '?' or '#'. A bare "//" gives an authority that is
  // present but empty.
  if (s.substr(i, 2) == "//") {
    size_t end = s.find_first_of("/?#", i + 2);
    if (end == std::string_view::npos) end = s.size();
    u.authority = std::string(s.substr(i + 2, end - i - 2));
    i = end;
  }
  // The path is everything before '?' or '#', and it may be empty.
  size_t end = s.find_first_of("?#", i);
  if (end == std::string_view::npos) end = s.size();
  u.path = std::string(s.substr(i, end - i));
  i = end;
  if (i < s.size() && s[i] == '?') {
    end = s.find('#', i);
    if (end == std::string_view::npos) end = s.size();
    u.query = std::string(s.substr(i + 1, end - i - 1));
    i = end;
  }
  if (i < s.size() && s[i] == '#') u.fragment = std::string(s.substr(i + 1));
  return u;
}

// RFC 3986 section 5.2.4, in one pass (a long path of many segments costs
// its length, not its length per segment).
std::string remove_dot_segments(std::string_view in) {
  // For example, "/a/b/../c": "/a" and "/b" are copied, then "/../" drops "/b", and "/c" is
  // appended, giving "/a/c".
  std::string out;
  auto starts = [&](size_t i, std::string_view p) { return in.substr(i, p.size()) == p; };
  // Removes the last output segment together with its leading slash; with no slash left it empties
  // the output.
  auto drop_last = [&] {
    size_t cut = out.rfind('/');
    out.erase(cut == std::string::npos ? 0 : cut);
  };
  size_t i = 0;
  while (i < in.size()) {
    std::string_view rest = in.substr(i);
    if (starts(i, "../")) {
      i += 3;
    } else if (starts(i, "./") || starts(i, "/./")) {
      i += 2;
    } else if (rest == "/.") {
      out += "/";
      break;
    } else if (starts(i, "/../")) {
      // Skips only three bytes, so the slash after ".." starts the next segment.
      i += 3;
      drop_last();
    } else if (rest == "/..") {
      drop_last();
      out += "/";
      break;
    } else if (rest == "." || rest == "..") {
      break;
    } else {
      // Copies one segment, including its leading slash, up to the next slash. A first segment
      // without a slash (as in "a/b") is copied as "a".
      size_t next = in.find('/', in[i] == '/' ? i + 1 : i);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(i, next - i));
      i = next;
    }
  }
  return out;
}

// The inverse of split_url: absent parts and their delimiters are left out, and empty-but-present
// parts keep their delimiters.
std::string join_url(const UrlParts& u) {
  std::string out;
  if (u.scheme) out += *u.scheme + ":";
  if (u.authority) out += "//" + *u.authority;
  out += u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

// The schemes the WHATWG URL Standard calls special. Only for these are the host normalised,
// backslashes read as slashes and empty paths written as "/".
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Empty for "file" and for non-special schemes. The result is compared with std::to_string output,
// which is never empty, so those ports are never dropped.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// Locale-independent, and bytes at or above 0x80 pass through unchanged, so UTF-8 sequences
// survive.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Appends `s` with every byte that `escaped` selects written as %XX.
// Controls and spaces are always escaped (a space would end the Markdown
// link), bytes outside ASCII unless `keepNonAscii`.
template <typename Pred>
void percent_encode(std::string& out, std::string_view s, Pred escaped, bool keepNonAscii = false) {
  // The high nibble picks the first hex digit and the low nibble the second. For example, a space
  // (0x20) becomes "%20", and the UTF-8 bytes C3 A9 become "%C3%A9".
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || (c > 0x7F && !keepNonAscii) || escaped(ch)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// The set used for paths. Link userinfo encoding adds '/', ';', '=', '[', ']', '\\', '^' and '|'
// to it.
bool in_path_set(char c) {
  return c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '#' || c == '?';
}
// A single quote is escaped only in queries of special schemes.
bool in_query_set(char c, bool special) {
  return c == '"' || c == '<' || c == '>' || c == '#' || (special && c == '\'');
}
bool in_fragment_set(char c) { return c == '"' || c == '<' || c == '>' || c == '`'; }
// Not escaped by browsers, but a backslash escapes the next character of a
// Markdown link target and "<" opens the bracketed form.
bool in_opaque_set(char c) { return c == '\\' || c == '<' || c == '>'; }

// A host as browsers write it: ASCII lower case, international names in
// their ASCII (punycode) form; a name IDNA refuses is kept percent-encoded.
std::string serialize_host(std::string_view host) {
  // Only non-ASCII names go through IDNA. Names of 1024 bytes or more skip it, because the result
  // must fit in buf.
  bool ascii = true;
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (!ascii && host.size() < 1024) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_SUCCESS(status)) {
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      char buf[1024];
      int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), buf,
                                         sizeof buf, &info, &status);
      uidna_close(idna);
      // The result is used only when there was no error, no IDNA error flag was raised and the
      // output is not empty and fits in buf. For example, bücher.example becomes
      // xn--bcher-kva.example.
      if (U_SUCCESS(status) && info.errors == 0 && n > 0 && n < static_cast<int32_t>(sizeof buf)) {
        out.assign(buf, n);
        ascii = true;
      }
    }
    // On failure the original bytes stay, and percent_encode below escapes their non-ASCII bytes.
    // On success host becomes a view into out.
    if (!ascii) out.clear();
    else host = out;
  }
  std::string lowered;
  lowered.reserve(host.size());
  for (char c : host) lowered.push_back(lower_ascii(c));
  // host may point into out, so out is cleared only after those bytes have been copied into
  // lowered.
  out.clear();
  percent_encode(out, lowered, [](char c) { return c == '<' || c == '>' || c == '"' || c == '`'; });
  return out;
}

// Percent-encodes the parentheses of a target whose parentheses are not
// balanced (or nest deeper than Markdown readers follow): either would end
// the link early.
void balance_parentheses(std::string& s) {
  // A target is acceptable only if depth never goes below zero, never passes 32, and ends at zero.
  // Otherwise every parenthesis is encoded, including ones that were matched: "a)b(" becomes
  // "a%29b%28", while "a(b)c" stays as it is.
  int depth = 0;
  bool ok = true;
  for (char c : s) {
    if (c == '(') ok = ok && ++depth <= 32;
    else if (c == ')') ok = ok && --depth >= 0;
  }
  if (ok && depth == 0) return;
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '(') out += "%28";
    else if (c == ')') out += "%29";
    else out.push_back(c);
  }
  s = std::move(out);
}

}  // namespace

std::string link_target(std::string_view url) {
  // As a browser reads an address: surrounding controls and spaces dropped,
  // tabs and line breaks inside removed.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  // Tabs and line breaks are removed everywhere, not only at the ends.
  std::string s;
  s.reserve(url.size());
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  // split_url sees the cleaned string, so a tab inside "ht\ttp:" no longer hides the scheme.
  UrlParts u = split_url(s);
  std::string out;
  if (!u.scheme) {
    // A relative target stays as written (there is no base to resolve it
    // against), only made a valid Markdown target.
    percent_encode(out, s, in_opaque_set, true);
    // Also applied to relative targets, where non-ASCII bytes are kept raw.
    balance_parentheses(out);
    return out;
  }
  // The scheme is lower-cased for output and for the special-scheme checks, while u.scheme keeps
  // its original length for the offsets below.
  std::string scheme;
  for (char c : *u.scheme) scheme.push_back(lower_ascii(c));
  bool special = is_special_scheme(scheme);
  if (special) {
    // Browsers read backslashes as slashes before the query of these schemes.
    size_t stop = s.find_first_of("?#");
    if (stop == std::string::npos) stop = s.size();
    for (size_t i = 0; i < stop; ++i)
      if (s[i] == '\\') s[i] = '/';
    // Any number of slashes (none included) leads to the host.
    if (scheme != "file") {
      size_t start = u.scheme->size() + 1, host = start;
      while (host < s.size() && s[host] == '/') ++host;
      s = s.substr(0, start) + "//" + s.substr(host);
    }
    // Re-split, because s changed and the authority may appear only now.
    u = split_url(s);
  }
  out = scheme + ":";
  if (u.authority) {
    out += "//";
    std::string_view auth = *u.authority;
    // The last '@' separates the userinfo, so the host is whatever follows it.
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      percent_encode(out, auth.substr(0, at), [](char c) {
        return in_path_set(c) || c == '/' || c == ';' || c == '=' || c == '[' || c == ']' || c == '\\' ||
               c == '^' || c == '|';
      });
      out.push_back('@');
      auth.remove_prefix(at + 1);
    }
    std::string_view host = auth, port;
    // A colon counts as the port separator only after the last ']', so an IPv6 literal keeps its
    // colons. For example, "[::1]:8080" gives host "[::1]" and port "8080".
    size_t close = auth.rfind(']');
    size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    // Hosts of non-special schemes keep their case and only get the opaque escapes.
    out += special ? serialize_host(host) : [&] {
      std::string h;
      percent_encode(h, host, in_opaque_set);
      return h;
    }();
    bool digits = !port.empty() && port.size() <= 10;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      unsigned long n = std::stoul(std::string(port));
      if (n <= 65535 && std::to_string(n) != default_port(scheme)) out += ":" + std::to_string(n);
      else if (n > 65535) out += ":" + std::string(port);
    } else if (!port.empty()) {
      // A port that is not all digits is kept, but escaped for Markdown.
      out.push_back(':');
      percent_encode(out, port, in_opaque_set);
    }
    std::string path = remove_dot_segments(u.path);
    if (special && path.empty()) path = "/";
    percent_encode(out, path, [](char c) { return in_path_set(c) || c == '\\'; });
  } else if (special) {
    // A special scheme without an authority (such as "file:" with no slashes) still has its dot
    // segments removed.
    percent_encode(out, remove_dot_segments(u.path), [](char c) { return in_path_set(c) || c == '\\'; });
  } else {
    // Other schemes (for example "mailto:") keep their path exactly as written, apart from
    // escaping.
    percent_encode(out, u.path, in_opaque_set);
  }
  if (u.query) {
    out.push_back('?');
    percent_encode(out, *u.query, [special](char c) { return in_query_set(c, special) || c == '\\'; });
  }
  if (u.fragment) {
    out.push_back('#');
    percent_encode(out, *u.fragment, [](char c) { return in_fragment_set(c) || c == '\\'; });
  }
  // This runs last, because the encoding steps above leave parentheses untouched.
  balance_parentheses(out);
  return out;
}

std::string resolve_reference(std::string_view base, std::string_view reference) {
  UrlParts b = split_url(base);
  if (!b.scheme) return std::string(reference);
  UrlParts r = split_url(reference);
  UrlParts t;
  if (r.scheme) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    t.scheme = b.scheme;
    if (r.authority) {
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      t.authority = b.authority;
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          // A base that has an authority but an empty path merges as if its path were "/".
          if (b.authority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            size_t cut = b.path.rfind('/');
            merged = (cut == std::string::npos ? std::string() : b.path.substr(0, cut + 1)) + r.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.query = r.query;
      }
    }
    t.fragment = r.fragment;
  }
  return join_url(t);
}

namespace {

// Set active only by listItems for the direct li children of ul and ol. number is the 1-based
// position among those li.
struct ListContext {
  bool active = false;
  bool ordered = false;
  int number = 1;
};

// Null when the attribute is absent.
const char* attribute(const GumboElement& el, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
  return a ? a->value : nullptr;
}

// Whitespace-only and CDATA nodes count as text. Comments and other node types count as neither
// text nor element, so they add nothing.
bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
         n->type == GUMBO_NODE_CDATA;
}
// Template nodes store their element data in v.element as well, so they are walked like ordinary
// elements.
bool is_element(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

// All text below `node`, whitespace untouched (the DOM's textContent), or
// with `cellSpaces` a space before each table row and cell, which keeps the
// words of a flattened table apart. Iterative so that depth costs no stack.
std::string text_content(const GumboNode* node, bool cellSpaces = false) {
  // Children are pushed in reverse, so they pop off the stack in document order.
  std::string out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (is_text(n)) {
      out += n->v.text.text;
    } else if (is_element(n)) {
      GumboTag tag = n->v.element.tag;
      if (cellSpaces && (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH || tag == GUMBO_TAG_TR)) out.push_back(' ');
      const GumboVector& kids = n->v.element.children;
      for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
    }
  }
  return out;
}

// First descendant element with the given tag, in document order.
const GumboNode* first_descendant(const GumboNode* node, GumboTag tag) {
  // The walk starts from the children, so `node` itself never matches, even when it has the tag.
  std::vector<const GumboNode*> stack;
  const GumboVector& top = node->v.element.children;
  for (unsigned i = top.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(top.data[i]));
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (!is_element(n)) continue;
    if (n->v.element.tag == tag) return n;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }
  return nullptr;
}

// The search restarts after the inserted text, so a replacement that contains `from` is not
// replaced again.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Replaces each run of `min` or more '\n' with `to`.
std::string replace_newline_runs(const std::string& s, size_t min, std::string_view to) {
  // For example, with min 3 and to "\n\n", "a\n\n\n\nb" becomes "a\n\nb", while "a\n\nb" stays as
  // it is.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\n') {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] == '\n') ++j;
    if (j - i >= min) out += to;
    else out.append(j - i, '\n');
    i = j;
  }
  return out;
}

// Takes the first "language-" that is followed by at least one letter, digit or underscore. For
// example, "language- language-js" yields "js", and "language-c++" yields "c".
std::string pre_language(const GumboElement& el) {
  const char* cls = attribute(el, "class");
  if (!cls) return {};
  std::string_view c(cls);
  size_t pos = 0;
  while ((pos = c.find("language-", pos)) != std::string_view::npos) {
    size_t start = pos + 9, end = start;
    while (end < c.size() && (std::isalnum(static_cast<unsigned char>(c[end])) || c[end] == '_')) ++end;
    if (end > start) return std::string(c.substr(start, end - start));
    pos = start;
  }
  return {};
}

// One instance per conversion. work_ is summed over every element output, and tableDepth_ rises
// and falls around each table, so both reflect the whole walk.
class Converter {
 public:
  Converter(std::string base, size_t budget) : base_(std::move(base)), budget_(budget) {}

  // Inside an li, once a nested li child has been written, later text nodes (and the text fallback
  // past kMaxDepth) are dropped, but later elements are still converted.
  std::string children(const GumboNode* node, const ListContext& list, int depth) {
    std::string out;
    const GumboElement& el = node->v.element;
    bool isLi = el.tag == GUMBO_TAG_LI;
    bool wroteItem = false;
    for (unsigned i = 0; i < el.children.length; ++i) {
      const GumboNode* child = static_cast<const GumboNode*>(el.children.data[i]);
      if (is_text(child)) {
        if (!wroteItem) out += fold_whitespace(child->v.text.text);
      } else if (is_element(child)) {
        // Past kMaxDepth the subtree is flattened to its text by an iterative walk, with no
        // further recursion.
        if (depth >= kMaxDepth) {
          if (!wroteItem) out += fold_whitespace(text_content(child));
          continue;
        }
        out += element(child, isLi, list, depth + 1);
        if (child->v.element.tag == GUMBO_TAG_LI) wroteItem = true;
      }
    }
    return out;
  }

  // Each element's output counts here, and so does each ancestor that copies it. The error carries
  // the code DOCUMENT_TOO_LARGE.
  std::string element(const GumboNode* node, bool parentIsLi, const ListContext& list, int depth) {
    std::string out = rule(node, parentIsLi, list, depth);
    work_ += out.size();
    if (work_ > budget_)
      throw DocumentError("HTML 转换超出限制: 嵌套或重复的内容展开过大", "DOCUMENT_TOO_LARGE");
    return out;
  }

  std::string rule(const GumboNode* node, bool parentIsLi, const ListContext& list, int depth) {
    const GumboElement& el = node->v.element;
    switch (el.tag) {
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: {
        // The level comes from the tag's offset from H1 in GumboTag. For example, H3 gives 3, so
        // the line starts with "### ".
        int level = el.tag - GUMBO_TAG_H1 + 1;
        return std::string(level, '#') + " " + children(node, list, depth) + "\n\n";
      }
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV: {
        std::string c = children(node, list, depth);
        // A blank paragraph or div produces nothing. Directly inside an li it gets no blank line,
        // so the item stays on one line.
        if (!has_non_whitespace(c)) return {};
        return parentIsLi ? c : c + "\n\n";
      }
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B: {
        std::string c = children(node, list, depth);
        return has_non_whitespace(c) ? "**" + c + "**" : std::string();
      }
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I: {
        std::string c = children(node, list, depth);
        return has_non_whitespace(c) ? "*" + c + "*" : std::string();
      }
      case GUMBO_TAG_BR:
        return "\n";
      case GUMBO_TAG_HR:
        return "\n---\n\n";
      case GUMBO_TAG_A: {
        std::string c = children(node, list, depth);
        const char* href = attribute(el, "href");
        std::string target = href ? target_of(href) : std::string();
        // Link text that is blank leaves just the target. A missing href gives "[text]()".
        return has_non_whitespace(c) ? "[" + c + "](" + target + ")" : target;
      }
      case GUMBO_TAG_IMG: {
        const char* alt = attribute(el, "alt");
        const char* src = attribute(el, "src");
        return "![" + std::string(alt ? alt : "") + "](" +
               (src ? target_of(src) : std::string()) + ")";
      }
      case GUMBO_TAG_BLOCKQUOTE: {
        std::string c = children(node, list, depth);
        // Only runs of two or more newlines get the "> " prefix. For example, "a\n\nb" becomes ">
        // a\n> b", followed by "\n\n".
        return "> " + replace_newline_runs(c, 2, "\n> ") + "\n\n";
      }
      case GUMBO_TAG_PRE: {
        // The first code element inside the pre supplies the text if there is one; otherwise the
        // pre's own text is used.
        const GumboNode* code = first_descendant(node, GUMBO_TAG_CODE);
        std::string body = text_content(code ? code : node);
        size_t end = body.size();
        while (end > 0) {
          // Trailing whitespace in the JavaScript sense (trimEnd).
          size_t start = end - 1;
          while (start > 0 && (static_cast<unsigned char>(body[start]) & 0xC0) == 0x80) --start;
          if (whitespace_length(body, start) != end - start) break;
          end = start;
        }
        body.resize(end);
        return "```" + pre_language(el) + "\n" + body + "\n```\n\n";
      }
      case GUMBO_TAG_CODE:
        return "`" + text_content(node) + "`";
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        // Each item ends with "\n", and the list gets one more.
        return listItems(node, el.tag == GUMBO_TAG_OL, depth) + "\n";
      case GUMBO_TAG_LI:
        // This is reached only for an li that is not a direct child of ul or ol. It uses whatever
        // context its ancestors passed down (headings, paragraphs, emphasis and quotes pass theirs
        // on, while the default case resets it), so with none it gets "- ".
        return listItem(node, list, depth);
      case GUMBO_TAG_TABLE: {
        // Past the depth limit the table is written as its text, with spaces between cells and
        // rows.
        if (tableDepth_ >= kMaxTableDepth) return trim_whitespace(fold_whitespace(text_content(node, true))) + "\n\n";
        ++tableDepth_;
        std::string t = table(node, depth);
        --tableDepth_;
        return t + "\n\n";
      }
      default:
        return children(node, ListContext{}, depth);
    }
  }

  std::string listItems(const GumboNode* node, bool ordered, int depth) {
    std::string out;
    // Numbering counts li children only, starting at 1. Text and other child elements of the list
    // are skipped.
    int number = 1;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const GumboNode* child = static_cast<const GumboNode*>(kids.data[i]);
      if (!is_element(child) || child->v.element.tag != GUMBO_TAG_LI) continue;
      out += listItem(child, ListContext{true, ordered, number++}, depth + 1);
    }
    return out;
  }

  std::string listItem(const GumboNode* node, const ListContext& list, int depth) {
    std::string marker = list.active && list.ordered ? std::to_string(list.number) + ". " : "- ";
    return marker + trim_whitespace(children(node, list, depth)) + "\n";
  }

  // Rows are the table's own tr children plus the tr in thead and tbody. Other row groups, such as
  // tfoot, are not read.
  std::string table(const GumboNode* node, int depth) {
    std::vector<const GumboNode*> rows;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const GumboNode* child = static_cast<const GumboNode*>(kids.data[i]);
      if (!is_element(child)) continue;
      GumboTag tag = child->v.element.tag;
      if (tag == GUMBO_TAG_TR) {
        rows.push_back(child);
      } else if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY) {
        const GumboVector& inner = child->v.element.children;
        for (unsigned k = 0; k < inner.length; ++k) {
          const GumboNode* r = static_cast<const GumboNode*>(inner.data[k]);
          if (is_element(r) && r->v.element.tag == GUMBO_TAG_TR) rows.push_back(r);
        }
      }
    }
    std::vector<std::string> lines;
    bool separated = false;
    for (const GumboNode* row : rows) {
      std::vector<std::string> cells;
      bool hasTh = false;
      // Depth-first search for cells. Descent stops at each td or th, so cells of a nested table
      // never join this row.
      std::vector<const GumboNode*> stack;
      const GumboVector& rk = row->v.element.children;
      for (unsigned i = rk.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(rk.data[i]));
      while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (!is_element(n)) continue;
        GumboTag tag = n->v.element.tag;
        if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
          if (tag == GUMBO_TAG_TH) hasTh = true;
          // A table inside the cell is part of this cell's content, converted
          // once here; its own cells are not cells of this row.
          std::string c = trim_whitespace(children(n, ListContext{}, depth + 1));
          // Newlines become spaces so that each cell stays on its row's single line.
          cells.push_back(replace_all(std::move(c), "\n", " "));
          continue;
        }
        const GumboVector& nk = n->v.element.children;
        for (unsigned i = nk.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(nk.data[i]));
      }
      // A row without cells produces no line.
      if (cells.empty()) continue;
      std::string line = "| ";
      for (size_t i = 0; i < cells.size(); ++i) line += (i ? " | " : "") + cells[i];
      lines.push_back(line + " |");
      bool inThead = row->parent && row->parent->type == GUMBO_NODE_ELEMENT &&
                     row->parent->v.element.tag == GUMBO_TAG_THEAD;
      // Only the first header row, meaning one with a th or inside thead, gets a separator, sized
      // to its cell count. For example, two cells give "| --- | --- |". A table with no header row
      // gets no separator.
      if (!separated && (hasTh || inThead)) {
        std::string sep = "| ";
        for (size_t i = 0; i < cells.size(); ++i) sep += i ? " | ---" : "---";
        lines.push_back(sep + " |");
        separated = true;
      }
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  }

 private:
  // A target resolved and serialised. Each byte of it passes through several
  // steps, so it counts as more work than the bytes it adds (a long base
  // address behind thousands of links is the costly case).
  std::string target_of(const char* reference) {
    std::string target = link_target(resolve_reference(base_, reference));
    work_ += 8 * target.size();
    return target;
  }

  // Empty when there is no absolute base, and then resolve_reference returns each reference
  // unchanged.
  std::string base_;
  size_t budget_;
  size_t work_ = 0;
  // Incremented only around table(), so tables nested in cells see their depth.
  int tableDepth_ = 0;
};

const GumboNode* find_body(const GumboNode* root) {
  // Null when no body is found, and then the conversion result is empty.
  return first_descendant(root, GUMBO_TAG_BODY);
}

std::string document_base(const GumboNode* root) {
  // Only the first base element is read, and its href is used only if it carries a scheme; a
  // relative base is ignored.
  const GumboNode* base = first_descendant(root, GUMBO_TAG_BASE);
  if (!base) return {};
  const char* href = attribute(base->v.element, "href");
  if (!href) return {};
  return split_url(href).scheme ? std::string(href) : std::string();
}

}  // namespace

std::string htmlToMarkdown(std::string_view html, std::string_view baseUrl) {
  // Blank input returns an empty string before any parsing.
  if (!has_non_whitespace(html)) return {};
  // Gumbo expects valid UTF-8.
  std::string text = repair_utf8(html);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // we never read the error list
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
  std::string result;
  try {
    // A baseUrl passed by the caller takes priority over the document's own base.
    std::string base = baseUrl.empty() ? document_base(output->root) : std::string(baseUrl);
    const GumboNode* body = find_body(output->root);
    // The budget is computed from the repaired text, which can differ in size from the raw input.
    size_t budget = kWorkAllowance + kWorkPerInputByte * text.size();
    if (body) result = Converter(std::move(base), budget).children(body, ListContext{}, 0);
  } catch (...) {
    gumbo_destroy_output(&options, output);
    throw;
  }
  gumbo_destroy_output(&options, output);
  // Runs of three or more newlines become one blank line, then the ends are trimmed.
  return trim_whitespace(replace_newline_runs(result, 3, "\n\n"));
}

}  // namespace orlinde
