/*
 * Unpacks tar and zip archives with libarchive, checking every entry before anything is written,
 * and installs an archive's single top-level folder by unpacking it into a staging folder and
 * renaming it into place. `entry_refusal` is the per-entry check; it is built on `split_parts` and
 * `walk`, which track how deep a path sits below the destination. `extract_archive` adds the
 * checks that need state across entries (no path or hard link through a link unpacked earlier) and
 * the file-type check, then rewrites each entry's name under the destination before writing it.
 * `install_archive` wraps `extract_archive` and removes its staging folder whether the unpacking
 * step succeeds or fails.
 */
#include "setup/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <vector>

namespace orlinde {

namespace {

// Splits on '/' and keeps empty parts: "a//b/" gives "a", "", "b", "", and "" gives one empty
// part. So the result is never empty, and the `pop_back` in `entry_refusal` always has a part to
// remove.
std::vector<std::string> split_parts(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Depth below the destination after walking `parts` from `depth`; -1 once it leaves.
int walk(int depth, const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    // Empty and "." parts do not change the depth. For example, walking "a/../.." from 0 goes to
    // 1, then 0, then -1, and stops there.
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (--depth < 0) return -1;
    } else {
      ++depth;
    }
  }
  return depth;
}

}  // namespace

std::string entry_refusal(const std::string& path, const std::string& linkTarget, bool hardLink) {
  if (path.empty()) return "an entry without a name";
  if (path[0] == '/') return "an absolute path: " + path;
  // Any ".." part refuses the entry, even one that stays inside such as "a/../b".
  for (const auto& p : split_parts(path))
    if (p == "..") return "a path that leads out: " + path;
  if (path.find('\0') != std::string::npos) return "a name with a NUL byte";
  if (hardLink) {
    // A hard link's target is later prefixed with the destination like an entry path, so it gets
    // the same absolute and ".." checks; an empty target is refused as well.
    if (linkTarget.empty() || linkTarget[0] == '/') return "a hard link that leads out: " + path;
    for (const auto& p : split_parts(linkTarget))
      if (p == "..") return "a hard link that leads out: " + path;
    return {};
  }
  if (!linkTarget.empty()) {
    if (linkTarget[0] == '/') return "a link that leads out: " + path + " -> " + linkTarget;
    // The link is resolved from its own folder.
    auto parts = split_parts(path);
    parts.pop_back();
    // Example: for "a/b/l" -> "../../x", the folder parts a and b give depth 2 and the target
    // walks 1, 0, 1, so the link is kept; "../../../x" reaches -1 and is refused.
    int depth = walk(0, parts);
    if (walk(depth, split_parts(linkTarget)) < 0) return "a link that leads out: " + path + " -> " + linkTarget;
  }
  return {};
}

void extract_archive(const std::string& archive, const std::string& dest,
                     const std::shared_ptr<std::atomic<bool>>& cancel) {
  struct archive* in = archive_read_new();
  // Any compression filter libarchive knows is accepted, but only the tar and zip formats.
  archive_read_support_filter_all(in);
  archive_read_support_format_tar(in);
  archive_read_support_format_zip(in);
  struct archive* out = archive_write_disk_new();
  // Entries get the destination as an absolute prefix, so libarchive's own
  // absolute-path and symlink-component guards (which would trip over the
  // prefix itself) are replaced by the checks below.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // Links unpacked so far: nothing may be written through one, since a link
  // that is harmless where it stands can lead out once a path walks into it.
  std::set<std::string> links;
  // Frees both handles before throwing, so every error exit releases them exactly once.
  auto fail = [&](const std::string& message) {
    archive_read_free(in);
    archive_write_free(out);
    throw ExtractError(message);
  };
  if (archive_read_open_filename(in, archive.c_str(), 1 << 16) != ARCHIVE_OK)
    fail("cannot open " + archive + ": " + (archive_error_string(in) ? archive_error_string(in) : "unknown error"));
  for (;;) {
    // Cancellation is only seen between entries; a single large entry is written to the end first.
    if (cancel && cancel->load()) {
      archive_read_free(in);
      archive_write_free(out);
      throw CancelledError();
    }
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings pass; only a real failure stops the unpacking.
    if (r < ARCHIVE_WARN)
      fail("damaged archive " + archive + ": " + (archive_error_string(in) ? archive_error_string(in) : "unknown error"));
    const char* name = archive_entry_pathname(entry);
    std::string path = name ? name : "";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.rfind("./", 0) == 0) path = path.substr(2);
    // The archive's own root entry ("./" or ".") has nothing to write.
    if (path.empty() || path == ".") continue;
    mode_t type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    const char* sym = archive_entry_symlink(entry);
    // Hard links pass this type check whatever type they report; their target is checked below
    // instead.
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      fail("the archive holds a device, FIFO or socket: " + path);
    std::string why = entry_refusal(path, hard ? hard : (type == AE_IFLNK && sym ? sym : ""), hard != nullptr);
    // This overrides any earlier reason, so a symbolic link with no target is always refused.
    if (type == AE_IFLNK && (!sym || !*sym)) why = "a link without a target: " + path;
    // Checks every proper prefix of the path against the links unpacked so far. Example: after
    // link "a/l", the entry "a/l/f" has prefix "a/l" and is refused.
    for (size_t slash = path.find('/'); why.empty() && slash != std::string::npos; slash = path.find('/', slash + 1))
      if (links.count(path.substr(0, slash))) why = "a path through a link: " + path;
    if (hard && why.empty())
      for (const auto& l : links)
        if (std::string(hard) == l || std::string(hard).rfind(l + "/", 0) == 0) why = "a hard link to a link: " + path;
    if (!why.empty()) fail("refused to unpack " + archive + ": " + why);
    // Only symbolic links that passed every check are recorded.
    if (type == AE_IFLNK) links.insert(path);
    // The name becomes absolute under `dest`. This is why the disk writer's own absolute-path
    // guard is not enabled.
    archive_entry_set_pathname(entry, (dest + "/" + path).c_str());
    if (hard) archive_entry_set_hardlink(entry, (dest + "/" + hard).c_str());
    // Set-id bits never come from a download.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out, entry) < ARCHIVE_WARN)
      fail("cannot write " + path + ": " + (archive_error_string(out) ? archive_error_string(out) : "unknown error"));
    // Only regular files carry data blocks; directories and links are fully written by the header.
    if (archive_entry_size(entry) > 0 && type == AE_IFREG) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int rr = archive_read_data_block(in, &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN)
          fail("damaged archive " + archive + ": " + (archive_error_string(in) ? archive_error_string(in) : "unknown error"));
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
          fail("cannot write " + path + ": " + (archive_error_string(out) ? archive_error_string(out) : "unknown error"));
      }
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN)
      fail("cannot write " + path + ": " + (archive_error_string(out) ? archive_error_string(out) : "unknown error"));
  }
  archive_read_free(in);
  // Errors from work the disk writer defers until close are reported here, after every entry was
  // written.
  if (archive_write_close(out) != ARCHIVE_OK) {
    std::string msg = archive_error_string(out) ? archive_error_string(out) : "unknown error";
    archive_write_free(out);
    throw ExtractError("cannot finish unpacking " + archive + ": " + msg);
  }
  archive_write_free(out);
}

std::string install_archive(const std::string& archive, const std::string& stagingDir, const std::string& expectedTop,
                            const std::string& parentDir, const std::shared_ptr<std::atomic<bool>>& cancel) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  // Anything left from an earlier run is removed first, so it cannot count as a top-level entry
  // below; the removal's own error is overwritten by `create_directories`.
  stdfs::remove_all(stagingDir, ec);
  stdfs::create_directories(stagingDir, ec);
  if (ec) throw ExtractError("cannot create " + stagingDir + ": " + ec.message());
  try {
    extract_archive(archive, stagingDir, cancel);
    std::vector<std::string> top;
    for (const auto& e : stdfs::directory_iterator(stagingDir)) top.push_back(e.path().filename().string());
    // `symlink_status` makes a link named `expectedTop` fail the directory test rather than be
    // followed.
    if (top.size() != 1 || top[0] != expectedTop || !stdfs::is_directory(stdfs::symlink_status(stagingDir + "/" + top[0])))
      throw ExtractError("the archive does not hold exactly the folder " + expectedTop);
    if (cancel && cancel->load()) throw CancelledError();
    stdfs::create_directories(parentDir, ec);
    if (ec) throw ExtractError("cannot create " + parentDir + ": " + ec.message());
    std::string finalPath = parentDir + "/" + expectedTop;
    // A previous copy (broken, or another build of the same release) goes first.
    if (stdfs::exists(stdfs::symlink_status(finalPath))) {
      std::string old = stagingDir + "/.previous";
      stdfs::rename(finalPath, old, ec);
      if (ec) throw ExtractError("cannot replace " + finalPath + ": " + ec.message());
    }
    stdfs::rename(stagingDir + "/" + expectedTop, finalPath, ec);
    if (ec) throw ExtractError("cannot move " + expectedTop + " into " + parentDir + ": " + ec.message());
    // A failed cleanup is ignored; the new folder is already in place.
    stdfs::remove_all(stagingDir, ec);
    return finalPath;
  } catch (...) {
    // Removes the staging folder together with anything already moved into it, then passes on the
    // original exception.
    stdfs::remove_all(stagingDir, ec);
    throw;
  }
}

}  // namespace orlinde
