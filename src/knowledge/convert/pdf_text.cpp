#include "knowledge/convert/pdf_text.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>

#include "knowledge/convert/document_error.hpp"
#include "knowledge/convert/text_util.hpp"

namespace orlinde {
namespace {

void ignore_poppler_message(const std::string&, void*) {}

std::string utf8(const poppler::ustring& s) {
  if (s.empty()) return {};
  poppler::byte_array bytes = s.to_utf8();
  return unfold_ligatures(repair_utf8(std::string_view(bytes.data(), bytes.size())));
}

}  // namespace

void init_pdf_reader() { poppler::set_debug_error_function(ignore_poppler_message, nullptr); }

std::vector<std::string> pdf_page_texts(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) throw DocumentError("PDF 文件过大", "DOCUMENT_TOO_LARGE");
  if (bytes.size() < 5 || bytes.find("%PDF") == std::string_view::npos)
    throw DocumentError("PDF 文件已损坏: 缺少 PDF 文件头");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) throw DocumentError("PDF 文件已损坏或需要密码，无法打开");
  if (doc->is_locked()) throw DocumentError("PDF 文件已加密，需要密码才能读取", "DOCUMENT_ENCRYPTED");
  std::vector<std::string> pages;
  int count = doc->pages();
  pages.reserve(count > 0 ? count : 0);
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    std::string text;
    // The page's words in reading order. Words never contain whitespace, so
    // folding the separators the text layout puts between words and lines
    // gives the words joined by one space, without a box object per word.
    if (page) text = fold_whitespace(utf8(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout)));
    total += text.size();
    if (total > kMaxMarkdownBytes) throw DocumentError("PDF 文件的文本过大", "DOCUMENT_TOO_LARGE");
    pages.push_back(std::move(text));
  }
  return pages;
}

std::string pdf_to_markdown(std::string_view bytes) {
  std::string out;
  for (const std::string& page : pdf_page_texts(bytes)) {
    std::string text = trim_whitespace(page);
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

}  // namespace orlinde
