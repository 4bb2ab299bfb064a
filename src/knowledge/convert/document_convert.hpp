// The conversion table of vault files to Markdown: which extensions pass
// through, which become fenced code blocks, and which go to a format reader.
// The three readers (DOCX, PDF, XLSX) are initialised on the first
// conversion of their format and kept for the rest of the run.
// Thread: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orlinde {

enum class DocumentFormat { Docx, Pdf, Xlsx };

struct FormatRule {
  enum Kind { Text, Fenced, Document } kind;
  std::string tag;                          // for Fenced
  DocumentFormat format = DocumentFormat::Docx;  // for Document
};

// The last path segment from its last "." ("" when it has none), as written.
std::string getExtension(std::string_view path);
// The rule for a lower-cased extension, or nullopt when unsupported.
std::optional<FormatRule> format_rule(const std::string& lowerExtension);

// Three backticks, the tag, "\n", the text, "\n", three backticks, "\n".
std::string fenced_block(std::string_view tag, std::string_view text);

// Converts a document's bytes with its reader (initialising it on first use).
// Throws DocumentError.
std::string convert_document_bytes(DocumentFormat format, std::string_view bytes);
// Whether the reader of `format` has been initialised in this run.
bool reader_loaded(DocumentFormat format);

}  // namespace orlinde
