// Our DOCX reader: turns a Word document's bytes into HTML with the default
// style mapping — headings 1-6 (by style id or style name), bullet and
// numbered lists from numbering.xml with nesting, tables with header rows as
// thead/th, bold, italic, hyperlinks, footnotes and endnotes as an ordered
// list at the end with fragment links, pictures as data addresses; empty
// paragraphs are dropped. Unknown constructs contribute their text.
// Thread: any (no shared state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orlinde {

// Throws DocumentError for a damaged or hostile document.
std::string docx_to_html(std::string_view bytes);

// The same, but each picture's source is a placeholder naming its index in
// `pictures` (which receives the data addresses): multi-megabyte addresses
// then skip HTML parsing and are put back into the Markdown by
// `restore_pictures`. The placeholder carries a random nonce, so document
// text cannot forge one.
struct DocxPictures {
  std::string nonce;
  std::vector<std::string> sources;
};
std::string docx_to_html(std::string_view bytes, DocxPictures& pictures);
// Throws DocumentError ("DOCUMENT_TOO_LARGE") when the Markdown would pass
// kMaxMarkdownBytes.
std::string restore_pictures(const std::string& markdown, const DocxPictures& pictures);

}  // namespace orlinde
