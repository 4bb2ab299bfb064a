// Builds real archives for the tests with libarchive's writer: regular
// files, folders, links and devices under any name, hostile ones included.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orlinde::testing {

struct ArchiveEntry {
  std::string path;
  char type = 'f';  // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'c' character device
  std::string content;  // file bytes, or the link target
  int mode = 0644;
};

// format: "tar.xz", "tar.gz" or "zip".
inline void build_archive(const std::string& out, const std::vector<ArchiveEntry>& entries,
                          const std::string& format = "tar.xz") {
  struct archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (format == "tar.xz") {
      archive_write_add_filter_xz(a);
      archive_write_set_filter_option(a, "xz", "compression-level", "1");
    }
    else archive_write_add_filter_gzip(a);
  }
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write archive");
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.type == 'f' && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace orlinde::testing
