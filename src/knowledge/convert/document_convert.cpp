/*
 * Maps file extensions to conversion rules and runs the format readers on document bytes. Each
 * DocumentFormat has a slot with a once_flag and a loaded flag: the first convert_document_bytes
 * of a format runs its one-time setup, which calls init_pdf_reader for PDF only, then sets the
 * flag that reader_loaded reports. DOCX goes through HTML, with pictures swapped for tokens while
 * htmlToMarkdown runs and put back by restore_pictures afterwards.
 */
#include "knowledge/convert/document_convert.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "knowledge/convert/docx_reader.hpp"
#include "knowledge/convert/html_to_markdown.hpp"
#include "knowledge/convert/pdf_text.hpp"
#include "knowledge/convert/xlsx_reader.hpp"

namespace orlinde {
namespace {

struct ReaderSlot {
  std::once_flag once;
  std::atomic<bool> loaded{false};
};

// Indexed by the enum value; the three slots match Docx, Pdf and Xlsx.
ReaderSlot& slot(DocumentFormat format) {
  static ReaderSlot slots[3];
  return slots[static_cast<int>(format)];
}

void load(DocumentFormat format) {
  ReaderSlot& s = slot(format);
  // Concurrent first conversions wait for one setup; if init_pdf_reader throws, the flag stays
  // unset and the next conversion tries again.
  std::call_once(s.once, [&] {
    if (format == DocumentFormat::Pdf) init_pdf_reader();
    s.loaded = true;
  });
}

}  // namespace

// Only '/' separates segments. Example: "dir/a.tar.gz" gives ".gz", "dir.v2/README" gives "", and
// ".gitignore" gives ".gitignore".
std::string getExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

std::optional<FormatRule> format_rule(const std::string& ext) {
  static const std::map<std::string, FormatRule> kRules = {
      {".md", {FormatRule::Text, ""}},
      {".txt", {FormatRule::Text, ""}},
      {".json", {FormatRule::Fenced, "json"}},
      {".py", {FormatRule::Fenced, "python"}},
      {".ts", {FormatRule::Fenced, "typescript"}},
      {".tsx", {FormatRule::Fenced, "typescript"}},
      {".vue", {FormatRule::Fenced, "vue"}},
      {".js", {FormatRule::Fenced, "javascript"}},
      {".jsx", {FormatRule::Fenced, "javascript"}},
      {".css", {FormatRule::Fenced, "css"}},
      {".scss", {FormatRule::Fenced, "scss"}},
      {".html", {FormatRule::Fenced, "html"}},
      {".yml", {FormatRule::Fenced, "yaml"}},
      {".yaml", {FormatRule::Fenced, "yaml"}},
      {".toml", {FormatRule::Fenced, "toml"}},
      {".env", {FormatRule::Fenced, "env"}},
      {".docx", {FormatRule::Document, "", DocumentFormat::Docx}},
      {".pdf", {FormatRule::Document, "", DocumentFormat::Pdf}},
      {".xlsx", {FormatRule::Document, "", DocumentFormat::Xlsx}},
      {".ini", {FormatRule::Text, ""}},
      {".cfg", {FormatRule::Text, ""}},
      {".conf", {FormatRule::Text, ""}},
      {".log", {FormatRule::Text, ""}},
      {".gitignore", {FormatRule::Text, ""}},
      {".editorconfig", {FormatRule::Text, ""}},
  };
  // The lookup is exact and case-sensitive, so a caller passes the lowered extension.
  auto it = kRules.find(ext);
  if (it == kRules.end()) return std::nullopt;
  return it->second;
}

std::string fenced_block(std::string_view tag, std::string_view text) {
  std::string out;
  out.reserve(text.size() + tag.size() + 10);
  out += "```";
  out += tag;
  out += "\n";
  out += text;
  out += "\n```\n";
  return out;
}

std::string convert_document_bytes(DocumentFormat format, std::string_view bytes) {
  load(format);
  switch (format) {
    case DocumentFormat::Docx: {
      DocxPictures pictures;
      // Picture data stays out of the HTML as short tokens, so the Markdown conversion never
      // handles the base64 text.
      std::string html = docx_to_html(bytes, pictures);
      return restore_pictures(htmlToMarkdown(html), pictures);
    }
    case DocumentFormat::Pdf: return pdf_to_markdown(bytes);
    case DocumentFormat::Xlsx: return xlsx_to_markdown(bytes);
  }
  return {};
}

bool reader_loaded(DocumentFormat format) { return slot(format).loaded; }

}  // namespace orlinde
