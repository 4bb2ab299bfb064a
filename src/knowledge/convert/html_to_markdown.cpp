#include "knowledge/convert/html_to_markdown.hpp"

#include <gumbo.h>

#include <cstring>
#include <optional>
#include <vector>

#include "knowledge/convert/text_util.hpp"

namespace orlinde {
namespace {

// Beyond this nesting the converter stops applying element rules and only
// keeps the text, so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 400;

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
    if (j < s.size() && s[j] == ':') {
      u.scheme = std::string(s.substr(0, j));
      i = j + 1;
    }
  }
  if (s.substr(i, 2) == "//") {
    size_t end = s.find_first_of("/?#", i + 2);
    if (end == std::string_view::npos) end = s.size();
    u.authority = std::string(s.substr(i + 2, end - i - 2));
    i = end;
  }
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

std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string::npos) next = in.size();
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

std::string join_url(const UrlParts& u) {
  std::string out;
  if (u.scheme) out += *u.scheme + ":";
  if (u.authority) out += "//" + *u.authority;
  out += u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

}  // namespace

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

struct ListContext {
  bool active = false;
  bool ordered = false;
  int number = 1;
};

const char* attribute(const GumboElement& el, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
  return a ? a->value : nullptr;
}

bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
         n->type == GUMBO_NODE_CDATA;
}
bool is_element(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

// All text below `node`, whitespace untouched (the DOM's textContent).
// Iterative so that depth costs no stack.
std::string text_content(const GumboNode* node) {
  std::string out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (is_text(n)) {
      out += n->v.text.text;
    } else if (is_element(n)) {
      const GumboVector& kids = n->v.element.children;
      for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
    }
  }
  return out;
}

// First descendant element with the given tag, in document order.
const GumboNode* first_descendant(const GumboNode* node, GumboTag tag) {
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

class Converter {
 public:
  explicit Converter(std::string base) : base_(std::move(base)) {}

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

  std::string element(const GumboNode* node, bool parentIsLi, const ListContext& list, int depth) {
    const GumboElement& el = node->v.element;
    switch (el.tag) {
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: {
        int level = el.tag - GUMBO_TAG_H1 + 1;
        return std::string(level, '#') + " " + children(node, list, depth) + "\n\n";
      }
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV: {
        std::string c = children(node, list, depth);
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
        std::string target = href ? resolve_reference(base_, href) : std::string();
        return has_non_whitespace(c) ? "[" + c + "](" + target + ")" : target;
      }
      case GUMBO_TAG_IMG: {
        const char* alt = attribute(el, "alt");
        const char* src = attribute(el, "src");
        return "![" + std::string(alt ? alt : "") + "](" +
               (src ? resolve_reference(base_, src) : std::string()) + ")";
      }
      case GUMBO_TAG_BLOCKQUOTE: {
        std::string c = children(node, list, depth);
        return "> " + replace_newline_runs(c, 2, "\n> ") + "\n\n";
      }
      case GUMBO_TAG_PRE: {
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
        return listItems(node, el.tag == GUMBO_TAG_OL, depth) + "\n";
      case GUMBO_TAG_LI:
        return listItem(node, list, depth);
      case GUMBO_TAG_TABLE:
        return table(node, depth) + "\n\n";
      default:
        return children(node, ListContext{}, depth);
    }
  }

  std::string listItems(const GumboNode* node, bool ordered, int depth) {
    std::string out;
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
          std::string c = trim_whitespace(children(n, ListContext{}, depth + 1));
          cells.push_back(replace_all(std::move(c), "\n", " "));
        }
        const GumboVector& nk = n->v.element.children;
        for (unsigned i = nk.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(nk.data[i]));
      }
      if (cells.empty()) continue;
      std::string line = "| ";
      for (size_t i = 0; i < cells.size(); ++i) line += (i ? " | " : "") + cells[i];
      lines.push_back(line + " |");
      bool inThead = row->parent && row->parent->type == GUMBO_NODE_ELEMENT &&
                     row->parent->v.element.tag == GUMBO_TAG_THEAD;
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
  std::string base_;
};

const GumboNode* find_body(const GumboNode* root) {
  return first_descendant(root, GUMBO_TAG_BODY);
}

std::string document_base(const GumboNode* root) {
  const GumboNode* base = first_descendant(root, GUMBO_TAG_BASE);
  if (!base) return {};
  const char* href = attribute(base->v.element, "href");
  if (!href) return {};
  return split_url(href).scheme ? std::string(href) : std::string();
}

}  // namespace

std::string htmlToMarkdown(std::string_view html, std::string_view baseUrl) {
  if (!has_non_whitespace(html)) return {};
  // Gumbo expects valid UTF-8.
  std::string text = repair_utf8(html);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // we never read the error list
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
  std::string result;
  try {
    std::string base = baseUrl.empty() ? document_base(output->root) : std::string(baseUrl);
    const GumboNode* body = find_body(output->root);
    if (body) result = Converter(std::move(base)).children(body, ListContext{}, 0);
  } catch (...) {
    gumbo_destroy_output(&options, output);
    throw;
  }
  gumbo_destroy_output(&options, output);
  return trim_whitespace(replace_newline_runs(result, 3, "\n\n"));
}

}  // namespace orlinde
