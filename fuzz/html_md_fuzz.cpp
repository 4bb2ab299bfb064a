// htmlToMarkdown on arbitrary bytes (ill-formed UTF-8 and markup included),
// with and without a base address. It never crashes; the one exception it may
// raise is the refusal of a document whose output would grow past its budget.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "knowledge/convert/document_error.hpp"
#include "knowledge/convert/html_to_markdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  try {
    orlinde::htmlToMarkdown(html);
    if (size > 0 && data[0] == '<') orlinde::htmlToMarkdown(html, "https://example.com/a/b?q#f");
  } catch (const orlinde::DocumentError&) {
  }
  return 0;
}
