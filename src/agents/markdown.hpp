// Markdown of a model reply turned into HTML the page may insert as it is.
// GitHub-flavoured Markdown (tables, strikethrough, autolinks, task lists),
// every single line break kept as a break. The writer walks cmark-gfm's tree
// and emits only its own fixed set of tags and attributes, with all text
// escaped: raw HTML in a reply shows as text, an image shows as its alt text
// (no request ever leaves for an address a reply chose), a link to an
// http(s) or mailto address opens outside the app (`target="_blank"`, which
// the hosts hand to the system browser or a new tab), and a link with any
// other address is inert text.
// Thread: any (no shared state).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlinde {

std::string render_markdown(std::string_view text);

// True for the link addresses a rendered reply may open.
bool is_openable_link(std::string_view url);

// Renders a reply that grows while it streams without re-rendering what is
// settled. Top-level blocks that are followed by another block beginning on a
// complete line can no longer change; they are rendered once and handed out
// as `settled`. The rest (the open block and the line still arriving) is
// rendered again on every update as `tail`, so the work per update is bounded
// by the open block, not by the reply. An open fenced code block (the usual
// open block of a long reply) is not parsed again at all: its new complete
// lines are escaped once and appended, so its tail grows by appending (the
// line still arriving is shown after them, a possible closing fence is not)
// and an update costs the new text, not the block. Link reference
// definitions reach only the blocks after them; the whole reply rendered once
// at its end (`render_markdown`) is exact.
class MarkdownStream {
 public:
  struct Update {
    std::vector<std::string> settled;  // blocks that became final, in order
    std::string tail;                  // everything after them
  };
  // `text` is the whole reply so far, an extension of the previous call's.
  Update update(std::string_view text);
  // Where the unsettled part begins in the text.
  size_t settledOffset() const { return settled_; }

 private:
  struct OpenFence {
    char marker = '`';
    size_t length = 0;       // of the opening fence
    size_t indent = 0;       // of the opening fence; removed from each line
    std::string open;        // "<pre><code ...>"
    std::string code;        // escaped content of the complete lines taken in
    size_t scanned = 0;      // text offset of the first line not taken in
  };
  // The open fence's tail, or nothing once a closing fence has arrived.
  std::optional<std::string> fenceTail(std::string_view text);

  size_t settled_ = 0;
  std::optional<OpenFence> fence_;
};

}  // namespace orlinde
