/*
 * Implements the synchronous file-system calls with POSIX system calls, turning each failure into
 * a `HostError` coded ENOENT, EACCES or HOST_ERROR, or a specific code for size and file-type
 * refusals. Reads open through `open_regular`, so only regular files are read. Writes go through
 * `write_all`, which retries short and interrupted writes. `FileStat::toJson` and
 * `HostServices::join` also live here, along with the batch operations. The batch operations run
 * one call per path through `each_path`, recording a failed path as nullopt while letting
 * cancellation stop the batch.
 */
#include "platform/fs_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace orlinde::fs {

namespace {
// Builds the message from the system text and number, and only ENOENT and EACCES keep a code of
// their own. `err` defaults to errno as read at the call, so callers that close a descriptor first
// must pass the value they saved.
[[noreturn]] void fail(const std::string& what, const std::string& path, int err = errno) {
  throw HostError(what + " '" + path + "': " + std::strerror(err) + " (os error " + std::to_string(err) + ")",
                  err == ENOENT ? "ENOENT" : err == EACCES ? "EACCES" : "HOST_ERROR");
}

// Whole seconds scaled to milliseconds plus nanoseconds truncated, e.g. 12 s and 345678901 ns give
// 12345 ms.
int64_t to_ms(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000; }

// Writes all of `bytes` to `fd`; 0, or the errno of the write that failed.
int write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop advances by what was written. An
    // interrupted write is retried instead of failing.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Opens `path` for reading without ever waiting: O_NONBLOCK keeps a FIFO's
// open from waiting for a writer, and the check on the opened descriptor
// (not on the name, which may change in between) refuses FIFOs, devices,
// sockets and folders, whose reads could block or never end.
int open_regular(const std::string& path, struct stat& st) {
  // O_CLOEXEC keeps the descriptor out of spawned programs, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fail("failed to open file", path);
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    fail("failed to read file", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder gets the usual EISDIR text; every other non-regular kind gets its own code.
    if (S_ISDIR(st.st_mode)) fail("failed to read file", path, EISDIR);
    throw HostError("failed to read file '" + path + "': not a regular file", "NOT_A_REGULAR_FILE");
  }
  return fd;
}

[[noreturn]] void too_large(const std::string& path, size_t maxBytes) {
  throw HostError("failed to read file '" + path + "': larger than " + std::to_string(maxBytes) + " bytes",
                  "FILE_TOO_LARGE");
}
}  // namespace

// Rejects early on the fstat size, then reads in 64 KiB chunks and checks the running total
// against maxBytes after each one. A file whose stat size is 0 is therefore still bounded by the
// loop.
std::string read_file(const std::string& path, size_t maxBytes) {
  struct stat st {};
  int fd = open_regular(path, st);
  // st_size is signed; the test for > 0 keeps the cast to unsigned meaningful.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    too_large(path, maxBytes);
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail("failed to read file", path, err);
    }
    if (n == 0) break;
    // The size seen at the open is no bound: the file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      too_large(path, maxBytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// append adds to the end, and otherwise the file is truncated; a new file gets mode 0644 less the
// umask. A failing close is reported as a write failure too.
void write_file(const std::string& path, const std::string& bytes, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) fail("failed to open file", path);
  // write_all returns the errno itself because the close below may change errno.
  if (int err = write_all(fd, bytes)) {
    ::close(fd);
    fail("failed to write file", path, err);
  }
  if (::close(fd) != 0) fail("failed to write file", path);
}

void write_file_atomic(const std::string& path, const std::string& bytes) {
  // A name of its own per call: two writers in one process must not share a
  // temporary file, or one could rename the other's half-written text.
  static std::atomic<uint64_t> counter{0};
  // E.g. path 'a.json' in process 4321 on the third call gives 'a.json.tmp-4321-3'. O_EXCL below
  // refuses an existing file of that name instead of reusing it.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("failed to open file", tmp);
  if (int err = write_all(fd, bytes)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail("failed to write file", path, err);
  }
  // On disk before the rename, so a crash leaves the old file or the whole new one.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("failed to write file", path, err);
  }
  // rename replaces the target in one step. On failure the temporary file is removed, so no
  // sibling is left behind.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("failed to replace file", path, err);
  }
}

// Walks back over continuation bytes to the last lead byte and compares the length that byte
// announces with the bytes present. E.g. a tail E4 B8 (a three-byte lead plus one continuation)
// stops at back 2, where need 3 > 2, so n-2 is returned. Empty input gives 0.
size_t utf8_complete_length(std::string_view bytes) {
  // Look back at most three bytes for the lead byte of the last sequence.
  size_t n = bytes.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // 0xxxxxxx announces 1 byte, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4. Any other lead counts as
    // 1, so it is kept.
    size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

// Reads at most maxBytes from the start into a buffer sized up front, looping because read may
// return fewer bytes. Only a completely filled buffer can have cut a character, so only then is
// the tail trimmed. A shorter file is returned whole.
std::string read_text_prefix(const std::string& path, size_t maxBytes) {
  struct stat st {};
  int fd = open_regular(path, st);
  std::string out(maxBytes, '\0');
  size_t got = 0;
  while (got < maxBytes) {
    ssize_t n = ::read(fd, out.data() + got, maxBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail("failed to read file", path, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (got == maxBytes) out.resize(utf8_complete_length(out));
  return out;
}

// Lists every name except '.' and '..'. Kinds come from lstat, so a link is reported as a link and
// not as its target. An entry whose lstat fails keeps DirEntry's default flags instead of failing
// the listing.
std::vector<DirEntry> read_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) fail("failed to read directory", path);
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    struct stat st {};
    // Adds a separator only when path lacks one, so '/tmp' and '/tmp/' both give '/tmp/x'.
    std::string full = path + (path.empty() || path.back() == '/' ? "" : "/") + name;
    if (::lstat(full.c_str(), &st) == 0) {
      entry.isSymlink = S_ISLNK(st.st_mode);
      entry.isDirectory = S_ISDIR(st.st_mode);
      entry.isFile = S_ISREG(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

// Depth-first walk with an explicit stack instead of recursion. Every entry, folders included,
// counts toward maxEntries; e.g. with maxEntries 2 and three empty subfolders, the third entry
// makes it answer true.
bool folder_holds_file(const std::string& path, size_t maxEntries) {
  std::vector<std::string> pending{path};
  size_t seen = 0;
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened is passed over, not reported.
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > maxEntries) {
        ::closedir(d);
        return true;
      }
      std::string full = dir + (dir.back() == '/' ? "" : "/") + name;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(std::move(full));
      } else if (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
        ::closedir(d);
        return true;
      }
    }
    ::closedir(d);
  }
  return false;
}

// Recursive mode tries each prefix ending before a slash, then the whole path, accepting EEXIST;
// e.g. 'a/b/c' tries 'a', 'a/b' and 'a/b/c'. A leading slash gives an empty first prefix, which is
// skipped.
void make_dir(const std::string& path, bool recursive) {
  if (!recursive) {
    if (::mkdir(path.c_str(), 0755) != 0) fail("failed to create directory", path);
    return;
  }
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) fail("failed to create directory", path);
    i = j + 1;
  }
  struct stat st {};
  // EEXIST is also what an existing non-folder gives, so this stat confirms a folder and reports
  // ENOTDIR otherwise.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("failed to create directory", path, ENOTDIR);
}

// stat follows links, so a link whose target is gone counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Kind, size and times describe the target when path is a link; only isSymlink comes from lstat of
// the path itself. birthtime and fileAttributes are not set here.
FileStat stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail("failed to get metadata of", path);
  struct stat lst {};
  FileStat out;
  out.isSymlink = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  out.isFile = S_ISREG(st.st_mode);
  out.isDirectory = S_ISDIR(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime = to_ms(st.st_mtim);
  out.atime = to_ms(st.st_atim);
  // Readonly means no write bit is set for owner, group or others.
  out.readonly = (st.st_mode & 0222) == 0;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.mode = st.st_mode;
  out.nlink = st.st_nlink;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.rdev = st.st_rdev;
  out.blksize = static_cast<uint64_t>(st.st_blksize);
  out.blocks = static_cast<uint64_t>(st.st_blocks);
  return out;
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  // realpath resolves links, '.' and '..', and it needs the path to exist.
  if (!::realpath(path.c_str(), buf)) fail("failed to resolve", path);
  return buf;
}

}  // namespace orlinde::fs

namespace orlinde {

Json FileStat::toJson() const {
  // Unset optional values become JSON null instead of being left out, so the record always has
  // every key.
  auto opt = [](const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"isFile", isFile},   {"isDirectory", isDirectory},
              {"isSymlink", isSymlink}, {"size", size},
              {"mtime", opt(mtime)}, {"atime", opt(atime)},
              {"birthtime", opt(birthtime)}, {"readonly", readonly},
              {"fileAttributes", fileAttributes ? Json(*fileAttributes) : Json(nullptr)},
              {"dev", dev}, {"ino", ino}, {"mode", mode}, {"nlink", nlink}, {"uid", uid},
              {"gid", gid}, {"rdev", rdev}, {"blksize", blksize}, {"blocks", blocks}};
}

// Empty segments are skipped, and a slash is added only when the path so far lacks one. E.g. {'a',
// '', 'b/', 'c'} gives 'a/b/c', and {'a', '/x', 'y'} gives '/x/y'.
std::string HostServices::join(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (s.empty()) continue;
    if (!s.empty() && s.front() == '/') {
      out = s;  // an absolute segment restarts the path, as the platform's join does
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += s;
  }
  return out;
}

namespace {

// The batch operations' plain form: one call per path, a failure giving nullopt.
template <typename T, typename Call>
Task<std::vector<std::optional<T>>> each_path(std::vector<std::string> paths, Call call) {
  // Paths are handled one after another, not in parallel, and each result keeps its input
  // position.
  std::vector<std::optional<T>> out(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    try {
      out[i] = co_await call(std::move(paths[i]));
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  co_return out;
}

}  // namespace

Task<std::vector<std::optional<std::string>>> HostServices::read_text_prefixes(std::vector<std::string> paths,
                                                                               size_t maxBytes) {
  // The lambda calls the member of the same name for each path. each_path holds the paths by
  // value, so they live for the whole batch.
  co_return co_await each_path<std::string>(std::move(paths),
                                            [this, maxBytes](std::string p) { return read_text_prefix(std::move(p), maxBytes); });
}

Task<std::vector<std::optional<std::string>>> HostServices::real_paths(std::vector<std::string> paths) {
  co_return co_await each_path<std::string>(std::move(paths), [this](std::string p) { return real_path(std::move(p)); });
}

Task<std::vector<std::optional<std::vector<DirEntry>>>> HostServices::read_dirs(std::vector<std::string> paths) {
  co_return co_await each_path<std::vector<DirEntry>>(std::move(paths),
                                                      [this](std::string p) { return read_dir(std::move(p)); });
}

}  // namespace orlinde

namespace orlinde {

// Forwards program and arguments to the two-argument overload; the options are not passed on.
Task<ExecResult> HostServices::execute(std::string program, std::vector<std::string> args, ExecOptions) {
  co_return co_await execute(std::move(program), std::move(args));
}

}  // namespace orlinde
