// Builds small ZIP containers in memory for the DOCX/XLSX tests.
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orlinde::testing {

// data is not copied into the archive until zip_close, so an entry must stay alive until make_zip
// returns.
struct ZipEntry {
  std::string name;
  std::string data;
  bool store = false;  // true: no compression
};

// A buffer source held by zip_source_keep outlives zip_close. The finished archive is then read
// back from it whole, by seeking to the end for the size. Deflated entries use level 9.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) throw std::runtime_error("zip source");
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip open");
  for (const ZipEntry& e : entries) {
    // With freep set to 0 the buffer is borrowed, not copied, and it is read when the archive is
    // closed.
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip add");
    zip_set_file_compression(za, idx, e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<size_t>(size), '\0');
  zip_source_read(src, out.data(), size);
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

}  // namespace orlinde::testing
