/*
 * Opens an in-memory ZIP through libzip and hands out whole entries, counting expanded bytes
 * against one budget per document. The constructor opens the container with consistency checks and
 * caps the entry count. `read` finds a name without regard to case, then checks the declared size
 * against the per-call cap, the remaining budget and the compression ratio before anything is
 * expanded. `charge` debits that same budget for text repeated by reference.
 */
#include "knowledge/convert/zip_archive.hpp"

#include <zip.h>

#include <algorithm>

#include "knowledge/convert/document_error.hpp"

namespace orlinde {

ZipArchive::ZipArchive(std::string_view bytes, const char* kind) : kind_(kind) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    throw DocumentError(kind_ + " 文件无法读取: 内存不足");
  }
  // When opening fails, libzip leaves the source to the caller, so it is freed below.
  zip_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!zip_) {
    std::string why = zip_error_strerror(&error);
    zip_source_free(source);
    zip_error_fini(&error);
    throw DocumentError(kind_ + " 文件已损坏或不是 ZIP 容器: " + why);
  }
  zip_error_fini(&error);
  zip_int64_t entries = zip_get_num_entries(zip_, 0);
  if (entries < 0 || static_cast<uint64_t>(entries) > kMaxEntries) {
    // The constructor throws here, so the destructor never runs and the handle is discarded now.
    zip_discard(zip_);
    zip_ = nullptr;
    throw DocumentError(kind_ + " 文件包含过多条目 (最多 " + std::to_string(kMaxEntries) + " 个)",
                        "DOCUMENT_TOO_LARGE");
  }
}

ZipArchive::~ZipArchive() {
  if (zip_) zip_discard(zip_);
}

int64_t ZipArchive::locate(const std::string& name) const {
  std::string n = !name.empty() && name[0] == '/' ? name.substr(1) : name;
  return zip_name_locate(zip_, n.c_str(), ZIP_FL_NOCASE);
}

bool ZipArchive::has(const std::string& name) const { return locate(name) >= 0; }

std::optional<std::string> ZipArchive::read(const std::string& name, uint64_t maxBytes) {
  int64_t index = locate(name);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      !(st.valid & ZIP_STAT_COMP_SIZE))
    throw DocumentError(kind_ + " 文件已损坏: 无法读取 " + name);
  auto tooLarge = [&](const std::string& why) {
    return DocumentError(kind_ + " 文件超出解压限制: " + name + " " + why, "DOCUMENT_TOO_LARGE");
  };
  if (st.size > maxBytes) throw tooLarge("(部件过大)");
  // The remaining budget is taken through `min`, so it cannot wrap when a lowered limit falls
  // under `expanded_`. For example, `expanded_` = 300 with limit 256 leaves 0.
  if (st.size > totalLimit_ - std::min(expanded_, totalLimit_)) throw tooLarge("(解压总量超过 256 MiB)");
  // For example, a 1 MiB entry stored in 10 KiB gives 1048576/100 = 10485, which is more than
  // 10240, so it is refused.
  if (st.size > kRatioFloorBytes && st.size / kMaxRatio > st.comp_size)
    throw tooLarge("(压缩比超过 100:1)");
  zip_file_t* file = zip_fopen_index(zip_, index, 0);
  if (!file) throw DocumentError(kind_ + " 文件已损坏: 无法打开 " + name);
  std::string out;
  out.resize(st.size);
  // Read one byte more than declared: a stream that runs past its declared
  // size is damaged (or lying) and must not be allowed to grow.
  uint64_t got = 0;
  char extra;
  while (got < st.size) {
    zip_int64_t n = zip_fread(file, out.data() + got, st.size - got);
    if (n < 0) {
      zip_fclose(file);
      throw DocumentError(kind_ + " 文件已损坏: " + name + " 解压失败");
    }
    if (n == 0) break;
    got += n;
  }
  // The one-byte probe runs only after every declared byte has arrived. A short stream already
  // fails the size comparison below.
  zip_int64_t more = got == st.size ? zip_fread(file, &extra, 1) : 0;
  zip_fclose(file);
  if (got != st.size || more != 0) throw DocumentError(kind_ + " 文件已损坏: " + name + " 长度不符");
  // The budget is debited only after a complete, length-checked read.
  expanded_ += st.size;
  return out;
}

void ZipArchive::charge(uint64_t bytes, const std::string& what) {
  if (bytes > totalLimit_ - std::min(expanded_, totalLimit_))
    throw DocumentError(kind_ + " 文件超出展开限制: " + what + " (引用展开后的总量超过文档的限制)",
                        "DOCUMENT_TOO_LARGE");
  expanded_ += bytes;
}

}  // namespace orlinde
