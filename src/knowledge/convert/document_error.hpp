// The failure of a format reader on a damaged, hostile or locked document.
// The knowledge index skips the file; the message says what was wrong.
// Thread: any.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace orlinde {

// The most Markdown one document may give. Building it costs up to twice
// its size while the text grows, so this keeps a conversion, whatever the
// document's structure, within a few hundred megabytes.
constexpr size_t kMaxMarkdownBytes = 96u * 1024 * 1024;

class DocumentError : public Error {
 public:
  // Codes: "DOCUMENT_DAMAGED" (not a readable container or part),
  // "DOCUMENT_TOO_LARGE" (an expansion or size limit was exceeded),
  // "DOCUMENT_ENCRYPTED" (a PDF that needs a password).
  DocumentError(const std::string& message, std::string code = "DOCUMENT_DAMAGED")
      : Error(message, std::move(code)) {}
  std::string name() const override { return "DocumentError"; }
  void addFields(Json& out) const override {
    if (!filePath.empty()) out["filePath"] = filePath;
  }
  std::string filePath;
};

}  // namespace orlinde
