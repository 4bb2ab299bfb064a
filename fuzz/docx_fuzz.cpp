// Word documents: the DOCX reader and the HTML rules behind it. Any failure
// other than a DocumentError is a defect.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "knowledge/convert/document_convert.hpp"
#include "knowledge/convert/document_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    orlinde::convert_document_bytes(orlinde::DocumentFormat::Docx,
                                    std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const orlinde::DocumentError&) {
  }
  return 0;
}
