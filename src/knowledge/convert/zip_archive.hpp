// A read-only view of a ZIP container held in memory (DOCX and XLSX files),
// with limits that turn zip bombs into errors instead of exhausted memory:
// at most `kMaxEntries` entries, `kMaxTotalBytes` expanded per document, and
// an expansion ratio of at most `kMaxRatio` per entry. libzip's consistency
// check between the central directory and the local headers is on.
// Thread: one thread per object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct zip;

namespace orlinde {

class ZipArchive {
 public:
  static constexpr uint64_t kMaxTotalBytes = 256ull * 1024 * 1024;
  static constexpr uint64_t kMaxEntries = 10'000;
  static constexpr uint64_t kMaxRatio = 100;
  // Entries smaller than this are exempt from the ratio test: tiny parts made
  // of repeated characters compress far beyond 100:1 and cannot hurt.
  static constexpr uint64_t kRatioFloorBytes = 64 * 1024;

  // Throws DocumentError when `bytes` is not a consistent ZIP container.
  // `bytes` must outlive the archive.
  explicit ZipArchive(std::string_view bytes, const char* kind);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Lowers the expansion budget of this document (tests use small budgets).
  void setTotalLimit(uint64_t bytes) { totalLimit_ = bytes; }

  bool has(const std::string& name) const;
  // The expanded entry (part names compare without letter case, as OOXML
  // defines them; a leading "/" is ignored), or nullopt when absent. Throws
  // DocumentError when a limit is exceeded or the entry is damaged.
  // `maxBytes` refuses a larger entry before expanding it ("DOCUMENT_TOO_LARGE").
  std::optional<std::string> read(const std::string& name, uint64_t maxBytes = UINT64_MAX);
  // Counts `bytes` of text expanded from the document's parts (a shared
  // string or picture repeated by reference) against the same budget as the
  // parts themselves. Throws DocumentError ("DOCUMENT_TOO_LARGE") beyond it.
  void charge(uint64_t bytes, const std::string& what);

 private:
  int64_t locate(const std::string& name) const;
  zip* zip_ = nullptr;
  std::string kind_;
  uint64_t expanded_ = 0;
  uint64_t totalLimit_ = kMaxTotalBytes;
};

}  // namespace orlinde
