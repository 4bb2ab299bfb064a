/*
 * Turns Markdown into HTML by parsing it with cmark-gfm and walking the tree with its own writer.
 * `parse` registers the extensions once per process and attaches four of them; `mark_task_items`
 * inserts the check-box text before any writing; `HtmlWriter` emits the tags.
 * `MarkdownStream::update` parses only the suffix that starts at `settled_`, hands out the blocks
 * that come before the last block beginning on a complete line, and moves that offset forward past
 * them. When the open block is a fenced code block, later calls go through `fenceTail`, which
 * takes in only the new lines, until a closing fence sends the suffix back through the parser.
 */
#include "agents/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace orlinde {
namespace {

// Raw HTML stays off (cmark's default is safe); input that is not UTF-8 is
// repaired so the page always gets well-formed text.
constexpr int kParseOptions = CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8;

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;

// `call_once` keeps extension registration to a single run even when several threads render at
// once. An extension that cannot be found is skipped. The parser is freed on return, while the
// returned document owns its nodes.
NodePtr parse(std::string_view text) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(kParseOptions));
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  return NodePtr(cmark_parser_finish(parser.get()));
}

// A null string writes nothing. Both quote characters are escaped as well, so the same function
// serves attribute values.
void escape(std::string& out, const char* s) {
  if (!s) return;
  for (; *s; ++s) {
    switch (*s) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *s;
    }
  }
}

// Extension nodes are told apart by their type name, because they have no core node type of their
// own.
bool is(cmark_node* node, const char* typeName) { return std::strcmp(cmark_node_get_type_string(node), typeName) == 0; }

// A paragraph inside an item of a tight list gets no `<p>` wrapper, which keeps tight lists
// compact as cmark's own HTML does.
bool in_tight_list(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_type(list) == CMARK_NODE_LIST && cmark_node_get_list_tight(list);
}

// Only characters that cannot leave a class attribute's value.
std::string language_class(const char* info) {
  std::string lang;
  // Stops at the first space or tab, at the first character outside the allowed set, or after 32
  // characters: "c++ linenos" gives "c++", and "js;x" gives "js".
  for (const char* p = info ? info : ""; *p && *p != ' ' && *p != '\t' && lang.size() < 32; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '+' || c == '#' || c == '.';
    if (!ok) break;
    lang += c;
  }
  return lang;
}

const char* cell_alignment(cmark_node* cell) {
  cmark_node* row = cmark_node_parent(cell);
  cmark_node* table = row ? cmark_node_parent(row) : nullptr;
  if (!table) return nullptr;
  uint16_t columns = cmark_gfm_extensions_get_table_columns(table);
  uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(table);
  uint16_t index = 0;
  // The column index is the number of earlier sibling cells, so the third cell of a row has index
  // 2.
  for (cmark_node* n = cmark_node_previous(cell); n; n = cmark_node_previous(n)) ++index;
  // Without an alignment array, or past the table's column count, the cell gets no class.
  if (!aligns || index >= columns) return nullptr;
  switch (aligns[index]) {
    case 'l': return "md-left";
    case 'c': return "md-center";
    case 'r': return "md-right";
    default: return nullptr;
  }
}

// Writes one subtree. Iterative (cmark's iterator), so deeply nested input
// cannot exhaust the stack.
class HtmlWriter {
 public:
  explicit HtmlWriter(std::string& out) : out_(out) {}

  void write(cmark_node* root) {
    std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(root));
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(it.get());
      if (ev == CMARK_EVENT_ENTER) {
        enter(node);
      } else if (ev == CMARK_EVENT_EXIT) {
        exit(node);
      }
    }
  }

 private:
  void enter(cmark_node* node) {
    // Inside an image no tags are written at all; nested images still raise the depth, so the
    // matching exits keep it balanced.
    if (imageDepth_ > 0) {
      // Inside an image only the words of its description count.
      switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE: escape(out_, cmark_node_get_literal(node)); break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK: out_ += ' '; break;
        case CMARK_NODE_IMAGE: ++imageDepth_; break;
        default: break;
      }
      return;
    }
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_DOCUMENT: break;
      case CMARK_NODE_BLOCK_QUOTE: out_ += "<blockquote>"; break;
      case CMARK_NODE_LIST:
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          int start = cmark_node_get_list_start(node);
          // The usual start of 1 is left out; any other start, such as 3, becomes `start="3"`.
          out_ += start == 1 ? "<ol>" : "<ol start=\"" + std::to_string(start) + "\">";
        } else {
          out_ += "<ul>";
        }
        break;
      case CMARK_NODE_ITEM:
        // Task list items are items whose type name the extension changed.
        if (!is(node, "tasklist")) {
          out_ += "<li>";
        } else {
          out_ += cmark_gfm_extensions_get_tasklist_item_checked(node) ? "<li class=\"md-task md-done\">"
                                                                        : "<li class=\"md-task\">";
        }
        break;
      case CMARK_NODE_CODE_BLOCK: {
        // A code block is a leaf, so its whole content is written on entry, and there is nothing
        // to close on exit.
        std::string lang = language_class(cmark_node_get_fence_info(node));
        out_ += lang.empty() ? "<pre><code>" : "<pre><code class=\"language-" + lang + "\">";
        escape(out_, cmark_node_get_literal(node));
        out_ += "</code></pre>";
        break;
      }
      case CMARK_NODE_HTML_BLOCK:
        // A raw HTML block is shown as escaped text inside a `<pre>` and is never inserted as
        // markup.
        out_ += "<pre class=\"md-raw\">";
        escape(out_, cmark_node_get_literal(node));
        out_ += "</pre>";
        break;
      case CMARK_NODE_PARAGRAPH:
        if (!in_tight_list(node)) out_ += "<p>";
        break;
      case CMARK_NODE_HEADING:
        out_ += "<h" + std::to_string(cmark_node_get_heading_level(node)) + ">";
        break;
      case CMARK_NODE_THEMATIC_BREAK: out_ += "<hr>"; break;
      case CMARK_NODE_TEXT: escape(out_, cmark_node_get_literal(node)); break;
      case CMARK_NODE_SOFTBREAK:
      // A soft break also becomes `<br>`, which is what keeps every single line break of a reply.
      case CMARK_NODE_LINEBREAK: out_ += "<br>"; break;
      case CMARK_NODE_CODE:
        out_ += "<code>";
        escape(out_, cmark_node_get_literal(node));
        out_ += "</code>";
        break;
      case CMARK_NODE_HTML_INLINE: escape(out_, cmark_node_get_literal(node)); break;
      case CMARK_NODE_EMPH: out_ += "<em>"; break;
      case CMARK_NODE_STRONG: out_ += "<strong>"; break;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(node);
        // The exit handler repeats this same test, so an `<a>` always closes with `</a>` and a
        // `<span>` with `</span>`.
        if (url && is_openable_link(url)) {
          out_ += "<a href=\"";
          escape(out_, url);
          out_ += "\" target=\"_blank\" rel=\"noopener noreferrer\"";
          const char* title = cmark_node_get_title(node);
          if (title && *title) {
            out_ += " title=\"";
            escape(out_, title);
            out_ += '"';
          }
          out_ += '>';
        } else {
          out_ += "<span class=\"md-link\">";
        }
        break;
      }
      case CMARK_NODE_IMAGE:
        // The image's address is never written; only its description text ends up inside the span.
        ++imageDepth_;
        out_ += "<span class=\"md-image\">";
        break;
      default: enterExtension(node); break;
    }
  }

  void enterExtension(cmark_node* node) {
    if (is(node, "strikethrough")) {
      out_ += "<del>";
    } else if (is(node, "table")) {
      out_ += "<table>";
      // The flag is reset for each table, so every table opens its own `<tbody>` before its first
      // body row.
      bodyOpen_ = false;
    } else if (is(node, "table_header")) {
      out_ += "<thead><tr>";
    } else if (is(node, "table_row")) {
      // The header row is a `table_header` node, not a `table_row`, so `<tbody>` opens only when
      // the first body row arrives.
      if (!bodyOpen_) out_ += "<tbody>";
      bodyOpen_ = true;
      out_ += "<tr>";
    } else if (is(node, "table_cell")) {
      bool head = is(cmark_node_parent(node), "table_header");
      out_ += head ? "<th" : "<td";
      if (const char* align = cell_alignment(node)) {
        out_ += " class=\"";
        out_ += align;
        out_ += '"';
      }
      out_ += '>';
    }
    // Anything else (footnotes are not enabled) contributes its children only.
  }

  void exit(cmark_node* node) {
    if (imageDepth_ > 0) {
      // Only the exit of the outermost image closes the span that its entry opened.
      if (cmark_node_get_type(node) == CMARK_NODE_IMAGE && --imageDepth_ == 0) out_ += "</span>";
      return;
    }
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_BLOCK_QUOTE: out_ += "</blockquote>"; break;
      case CMARK_NODE_LIST:
        out_ += cmark_node_get_list_type(node) == CMARK_ORDERED_LIST ? "</ol>" : "</ul>";
        break;
      case CMARK_NODE_ITEM: out_ += "</li>"; break;
      case CMARK_NODE_PARAGRAPH:
        if (!in_tight_list(node)) out_ += "</p>";
        break;
      case CMARK_NODE_HEADING:
        out_ += "</h" + std::to_string(cmark_node_get_heading_level(node)) + ">";
        break;
      case CMARK_NODE_EMPH: out_ += "</em>"; break;
      case CMARK_NODE_STRONG: out_ += "</strong>"; break;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(node);
        out_ += url && is_openable_link(url) ? "</a>" : "</span>";
        break;
      }
      default:
        if (is(node, "strikethrough")) {
          out_ += "</del>";
        } else if (is(node, "table")) {
          if (bodyOpen_) out_ += "</tbody>";
          out_ += "</table>";
          bodyOpen_ = false;
        } else if (is(node, "table_header")) {
          out_ += "</tr></thead>";
        } else if (is(node, "table_row")) {
          out_ += "</tr>";
        } else if (is(node, "table_cell")) {
          out_ += is(cmark_node_parent(node), "table_header") ? "</th>" : "</td>";
        }
        break;
    }
  }

  std::string& out_;
  int imageDepth_ = 0;
  bool bodyOpen_ = false;
};

// Task list items carry their box in front of the first paragraph's text.
void mark_task_items(cmark_node* root) {
  // Items are collected first and changed afterwards, so the walk never meets the text nodes it is
  // inserting.
  std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(root));
  cmark_event_type ev;
  std::vector<cmark_node*> items;
  while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(it.get());
    if (ev == CMARK_EVENT_ENTER && is(node, "tasklist")) items.push_back(node);
  }
  for (cmark_node* item : items) {
    bool checked = cmark_gfm_extensions_get_tasklist_item_checked(item);
    cmark_node* box = cmark_node_new(CMARK_NODE_TEXT);
    // A checked item gets a ballot box with a check and an open item gets an empty box, each
    // followed by a space.
    cmark_node_set_literal(box, checked ? "\u2611 " : "\u2610 ");
    cmark_node* first = cmark_node_first_child(item);
    if (first && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH) {
      // Putting the box inside the first paragraph keeps it on the same line as the item's text;
      // any other first child has the box placed before it.
      cmark_node_prepend_child(first, box);
    } else {
      cmark_node_prepend_child(item, box);
    }
  }
}

std::string render_node(cmark_node* node) {
  std::string out;
  HtmlWriter(out).write(node);
  return out;
}

// Offsets at which lines begin; cmark ends lines at "\n", "\r\n" and "\r".
std::vector<size_t> line_starts(std::string_view text, size_t& completeLines) {
  // `starts` always holds `completeLines` + 1 offsets. For "a\nb\r\nc" the result is {0, 2, 5},
  // with `completeLines` 2.
  std::vector<size_t> starts{0};
  completeLines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // A "\r" at the very end may still become "\r\n": not a line end yet.
      if (i + 1 == text.size()) break;
      if (text[i + 1] == '\n') ++i;
    } else if (text[i] != '\n') {
      continue;
    }
    ++completeLines;
    starts.push_back(i + 1);
  }
  return starts;
}

// Escapes text for the inside of an element. NUL becomes U+FFFD, as the
// Markdown parser makes it.
void escape_text(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // This matches what the parser does with NUL, so streamed fence text looks the same as the
      // final render.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
}

size_t leading_spaces(std::string_view line, size_t max) {
  size_t n = 0;
  while (n < line.size() && n < max && line[n] == ' ') ++n;
  return n;
}

// A line that closes a fence of `length` `marker`s: up to three spaces, at
// least as many markers, then only spaces or tabs.
bool closes_fence(std::string_view line, char marker, size_t length) {
  // For a fence of three backticks, "  ````  " closes it, while "```js" and "    ```" (four
  // spaces) do not.
  size_t i = leading_spaces(line, 3);
  size_t run = 0;
  while (i < line.size() && line[i] == marker) ++i, ++run;
  if (run < length) return false;
  for (; i < line.size(); ++i) {
    if (line[i] != ' ' && line[i] != '\t') return false;
  }
  return true;
}

// A line still arriving that may yet become a closing fence.
bool may_close_fence(std::string_view partial, char marker, size_t length) {
  size_t i = leading_spaces(partial, 3);
  size_t run = 0;
  while (i < partial.size() && partial[i] == marker) ++i, ++run;
  // A partial line made only of up to three spaces and markers, such as "``", could still grow
  // into a closing fence, so it is held back; an empty partial line counts as well.
  if (i == partial.size()) return true;
  return run >= length && closes_fence(partial, marker, length);
}

}  // namespace

// Lower-case schemes only, as the hosts' link openers accept them.
bool is_openable_link(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

// Task boxes are inserted before writing, exactly as in the streaming path, so both renders agree.
std::string render_markdown(std::string_view text) {
  NodePtr doc = parse(text);
  mark_task_items(doc.get());
  return render_node(doc.get());
}

// Resumes at `scanned`, an offset into the whole text. Each complete line is escaped once and
// appended to `code`, with up to `indent` leading spaces removed. A closing line clears `fence_`
// and returns nothing, so the caller parses the block again in full.
std::optional<std::string> MarkdownStream::fenceTail(std::string_view text) {
  OpenFence& f = *fence_;
  size_t pos = f.scanned;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    // The last line has no line end yet, so it is left for the next call and is only shown in the
    // tail.
    if (end == text.size()) break;  // the line still arriving
    size_t next = end + 1;
    if (text[end] == '\r') {
      // A "\r" at the very end may still become "\r\n": not a line end yet.
      if (next == text.size()) break;
      if (text[next] == '\n') ++next;
    }
    std::string_view line = text.substr(pos, end - pos);
    if (closes_fence(line, f.marker, f.length)) {
      fence_.reset();
      return std::nullopt;
    }
    // Removing up to the opening fence's indent matches how cmark strips indented fenced code.
    escape_text(f.code, line.substr(leading_spaces(line, f.indent)));
    f.code += '\n';
    pos = next;
  }
  // Saved so the next call takes in only the lines that arrive after this point.
  f.scanned = pos;
  std::string tail;
  std::string_view partial = text.substr(pos);
  tail.reserve(f.open.size() + f.code.size() + partial.size() + 16);
  tail += f.open;
  tail += f.code;
  if (!may_close_fence(partial, f.marker, f.length)) escape_text(tail, partial.substr(leading_spaces(partial, f.indent)));
  tail += "</code></pre>";
  return tail;
}

MarkdownStream::Update MarkdownStream::update(std::string_view text) {
  Update result;
  // Shorter text than the saved offsets can refer to means the reply was replaced, so the stream
  // starts over from offset 0. Text that differs but is not shorter is taken to extend the
  // previous one.
  if (settled_ > text.size() || (fence_ && fence_->scanned > text.size())) {
    settled_ = 0;
    fence_.reset();
  }
  if (fence_) {
    if (auto tail = fenceTail(text)) {
      result.tail = std::move(*tail);
      return result;
    }
    // Closed: the block is parsed once more, whole, and settles as usual.
  }
  const size_t openAt = settled_;
  // Only the unsettled suffix is parsed, so its line numbers and offsets are relative to `openAt`.
  std::string_view open = text.substr(settled_);
  NodePtr doc = parse(open);
  mark_task_items(doc.get());

  std::vector<cmark_node*> blocks;
  for (cmark_node* n = cmark_node_first_child(doc.get()); n; n = cmark_node_next(n)) blocks.push_back(n);
  size_t completeLines = 0;
  std::vector<size_t> starts = line_starts(open, completeLines);

  // The last block that begins on a complete line: what precedes it is final.
  size_t firstOpen = 0;
  for (size_t i = blocks.size(); i-- > 0;) {
    int line = cmark_node_get_start_line(blocks[i]);
    if (line >= 1 && static_cast<size_t>(line) <= completeLines) {
      firstOpen = i;
      break;
    }
  }
  for (size_t i = 0; i < firstOpen; ++i) result.settled.push_back(render_node(blocks[i]));
  if (firstOpen > 0) {
    size_t line = static_cast<size_t>(cmark_node_get_start_line(blocks[firstOpen]));
    // In that example `starts[2]` is 5, so `settled_` moves past "# A\n\n" to where the paragraph
    // begins.
    settled_ += starts[line - 1];
  }

  // The last block is a fenced code block whose opening line is complete:
  // from now on it grows by its lines alone, unless it is already closed.
  if (firstOpen + 1 == blocks.size() && cmark_node_get_type(blocks[firstOpen]) == CMARK_NODE_CODE_BLOCK) {
    int length = 0, offset = 0;
    char marker = 0;
    size_t line = static_cast<size_t>(std::max(cmark_node_get_start_line(blocks[firstOpen]), 1));
    // Only a fenced block qualifies, and only once its opening line is complete; `line <=
    // completeLines` also keeps `starts[line]` within range.
    if (cmark_node_get_fenced(blocks[firstOpen], &length, &offset, &marker) && length > 0 && line <= completeLines) {
      OpenFence f;
      f.marker = marker;
      f.length = static_cast<size_t>(length);
      f.indent = static_cast<size_t>(std::max(offset, 0));
      std::string lang = language_class(cmark_node_get_fence_info(blocks[firstOpen]));
      f.open = lang.empty() ? "<pre><code>" : "<pre><code class=\"language-" + lang + "\">";
      // `starts[line]` is the line after the opening fence, and adding `openAt` turns it into an
      // offset in the whole text.
      f.scanned = openAt + starts[line];
      fence_ = std::move(f);
      // If this text already holds the closing fence, `fenceTail` clears the fence and the block
      // is rendered below like any other.
      if (auto tail = fenceTail(text)) {
        result.tail = std::move(*tail);
        return result;
      }
    }
  }
  // The open blocks are rendered again on every call; they settle once a later block starts on a
  // complete line.
  for (size_t i = firstOpen; i < blocks.size(); ++i) result.tail += render_node(blocks[i]);
  return result;
}

}  // namespace orlinde
