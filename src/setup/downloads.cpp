/*
 * Downloads a file to `target` + ".part", hashing it with SHA-256 as it is written, and renames it
 * over `target` only when the digest equals the expected one. On any failure the partial file is
 * removed. The network is read on the calling coroutine, while file creation, writes, hashing and
 * fsync run on the worker pool through a shared PartFile, one job at a time. Pins give the
 * expected file and digest for a component, version and platform, either built in or read from
 * JSON rows; remote_size asks a server for a length with HEAD.
 */
#include "setup/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "logging/logger.hpp"
#include "platform/http_client.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"
#include "platform/worker_pool.hpp"

namespace orlinde {

namespace {

// Data is gathered into 1 MiB batches, so each worker job writes and hashes a sizeable block.
constexpr size_t kWriteBatch = 1 << 20;
constexpr long kConnectTimeoutMs = 15000;
constexpr long kStallTimeoutMs = 30000;

// The partial file and the running digest; touched by one worker job at a time.
struct PartFile {
  // -1 means closed. The destructor closes a descriptor that an error left open.
  int fd = -1;
  std::string path;
  Sha256 sha;
  uint64_t bytes = 0;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
  }
  // Writes loop because write() may take only part of the data, and they retry on EINTR; bytes
  // counts what was appended.
  void append(const std::string& data) {
    sha.update(data);
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw DownloadError("could not write " + path + ": " + std::strerror(errno), "download");
      }
      off += static_cast<size_t>(n);
    }
    bytes += data.size();
  }
};

// "/dl/a.tar.xz" gives "a.tar.xz"; a path with no slash is returned whole.
std::string file_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Each row holds component, version, platform, file name and the expected hex digest; the list is
// built once, on the first call.
const std::vector<PinnedDownload>& builtin_pins() {
  // nodejs.org/dist/v22.12.0/SHASUMS256.txt
  static const std::vector<PinnedDownload> pins = {
      {"node", "22.12.0", "linux-x64", "node-v22.12.0-linux-x64.tar.xz",
       "22982235e1b71fa8850f82edd09cdae7e3f32df1764a9ec298c72d25ef2c164f"},
      {"node", "22.12.0", "linux-arm64", "node-v22.12.0-linux-arm64.tar.xz",
       "8cfd5a8b9afae5a2e0bd86b0148ca31d2589c0ea669c2d0b11c132e35d90ed68"},
      {"node", "22.12.0", "mac-arm64", "node-v22.12.0-darwin-arm64.tar.gz",
       "293dcc6c2408da21562d135b0412525e381bb6fe150d688edb58fe850d0f3e13"},
      {"node", "22.12.0", "mac-x64", "node-v22.12.0-darwin-x64.tar.gz",
       "52bc25dd026db7247c3c00439afdb83e95087248267f02d6c1a7250d1f896173"},
      {"node", "22.12.0", "windows-x64", "node-v22.12.0-win-x64.zip",
       "2b8f2256382f97ad51e29ff71f702961af466c4616393f767455501e6aece9b8"},
  };
  return pins;
}

// Returns the first row matching all three fields, or nullptr; the pointer is valid only as long
// as `pins` is.
const PinnedDownload* find_pin(const std::vector<PinnedDownload>& pins, const std::string& component,
                               const std::string& version, const std::string& platform) {
  for (const auto& p : pins)
    if (p.component == component && p.version == version && p.platform == platform) return &p;
  return nullptr;
}

// Rows that are not objects, or that lack one of the five fields as a non-empty string, are
// skipped without error.
std::vector<PinnedDownload> pins_from_json(const Json& rows) {
  std::vector<PinnedDownload> out;
  if (!rows.is_array()) return out;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    PinnedDownload p;
    bool ok = true;
    for (auto [key, field] : {std::pair<const char*, std::string*>{"component", &p.component},
                              {"version", &p.version}, {"platform", &p.platform}, {"file", &p.file},
                              {"sha256", &p.sha256}}) {
      if (!r.contains(key) || !r[key].is_string() || r[key].get<std::string>().empty()) {
        ok = false;
        break;
      }
      *field = r[key].get<std::string>();
    }
    // A file name is joined to a folder and a URL: no separators, no dot names.
    ok = ok && p.file.find('/') == std::string::npos && p.file != "." && p.file != ".." && p.sha256.size() == 64;
    if (ok) {
      p.sha256 = ascii_lower(p.sha256);
      out.push_back(std::move(p));
    }
  }
  return out;
}

Task<DownloadOutcome> download_verified(HttpClient& http, WorkerPool& workers, std::string url, std::string target,
                                        std::string expectedSha256, std::function<void(int)> progress,
                                        Logger& log) {
  auto report = [&](int p) {
    if (progress) progress(p);
  };
  log.info("Downloading " + url);
  report(0);
  // Shared, because every worker job holds the PartFile while it runs.
  auto part = std::make_shared<PartFile>();
  part->path = target + ".part";
  // The path is copied so that cleanup after a failure can still use it.
  std::string partPath = part->path;
  std::string expected = ascii_lower(expectedSha256);
  std::exception_ptr failure;
  DownloadOutcome outcome;
  try {
    HttpRequest req;
    req.url = url;
    req.connectTimeoutMs = kConnectTimeoutMs;
    req.stallTimeoutMs = kStallTimeoutMs;
    HttpResponse res;
    try {
      res = co_await http.send(req);
    } catch (const HttpError& e) {
      throw DownloadError(e.what(), "download");
    }
    if (res.status < 200 || res.status > 299) {
      // The unread body is cancelled before the error is raised.
      if (res.body) res.body->cancel();
      throw DownloadError("HTTP " + std::to_string(res.status) + ": " + res.statusText, "download");
    }
    co_await workers.run([part] {
      part->fd = ::open(part->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (part->fd < 0) throw DownloadError("could not create " + part->path + ": " + std::strerror(errno), "download");
    });
    uint64_t total = 0;
    std::string length = res.header("content-length");
    // Only plain digits, at most 18 of them, are accepted, so stoull cannot overflow; a missing or
    // malformed length leaves total at 0, and then no intermediate progress is reported.
    if (!length.empty() && length.size() < 19 && length.find_first_not_of("0123456789") == std::string::npos)
      total = std::stoull(length);
    // Starts at 0 because 0 was already reported.
    int lastPercent = 0;
    uint64_t received = 0;
    std::string batch;
    batch.reserve(kWriteBatch);
    // One block is written and hashed on a worker while the next arrives.
    std::optional<Deferred<void>> writing;
    while (res.body) {
      std::optional<std::string> chunk;
      try {
        chunk = co_await res.body->read();
      } catch (const HttpError& e) {
        throw DownloadError(e.what(), "download");
      }
      if (!chunk) break;
      received += chunk->size();
      batch += *chunk;
      if (batch.size() >= kWriteBatch) {
        auto data = std::make_shared<std::string>(std::move(batch));
        batch = std::string();
        batch.reserve(kWriteBatch);
        // The previous block's job is awaited before the next starts, so blocks reach the file and
        // the digest in order and only one job touches the PartFile.
        if (writing) co_await std::move(*writing);
        writing.emplace(workers.start([part, data] { part->append(*data); }));
      }
      if (total > 0) {
        // Capped at 99, so 100 comes only after verification and rename; for example, 5,000,000 of
        // 10,000,000 bytes gives 50, and a server sending more than its length stays at 99.
        int p = static_cast<int>(std::min<uint64_t>(99, received * 100 / total));
        if (p > lastPercent) {
          lastPercent = p;
          report(p);
        }
      }
    }
    if (writing) {
      co_await std::move(*writing);
      writing.reset();
    }
    auto rest = std::make_shared<std::string>(std::move(batch));
    // The last job appends the remainder, which is under 1 MiB, then fsyncs and closes the file
    // before producing the digest.
    std::string digest = co_await workers.run([part, rest] {
      if (!rest->empty()) part->append(*rest);
      if (::fsync(part->fd) != 0)
        throw DownloadError("could not write " + part->path + ": " + std::strerror(errno), "download");
      ::close(part->fd);
      part->fd = -1;
      return part->sha.hexDigest();
    });
    outcome.bytes = part->bytes;
    outcome.sha256 = digest;
    // A mismatch is reported as a "verification" failure, distinct from the "download" failures.
    if (digest != expected) {
      throw DownloadError("Checksum mismatch for " + file_name_of(target) + ": expected " + expected + ", got " +
                              digest + ". The file was not used.",
                          "verification");
    }
    // The rename comes only after the digest check, so `target` is replaced only by data whose
    // digest matched.
    if (std::rename(partPath.c_str(), target.c_str()) != 0)
      throw DownloadError("could not move " + partPath + " into place: " + std::strerror(errno), "download");
  } catch (...) {
    failure = std::current_exception();
  }
  // The partial file is unlinked on every failure. Cancellation is rethrown without a log entry, a
  // DownloadError is logged and rethrown, and any other exception is logged and turned into a
  // "download" DownloadError.
  if (failure) {
    ::unlink(partPath.c_str());
    try {
      std::rethrow_exception(failure);
    } catch (const CancelledError&) {
      throw;
    } catch (const DownloadError& e) {
      log.error(std::string("Download failed: ") + e.what());
      throw;
    } catch (const std::exception& e) {
      log.error(std::string("Download failed: ") + e.what());
      throw DownloadError(e.what(), "download");
    }
  }
  report(100);
  log.info("Downloaded " + std::to_string(outcome.bytes) + " bytes to " + target);
  co_return outcome;
}

// Uses HEAD with 5000 ms timeouts. It answers nullopt for a non-2xx status, a missing or malformed
// length, or any failure other than cancellation.
Task<std::optional<uint64_t>> remote_size(HttpClient& http, std::string url) {
  HttpRequest req;
  req.method = "HEAD";
  req.url = url;
  req.connectTimeoutMs = 5000;
  req.stallTimeoutMs = 5000;
  try {
    HttpResponse res = co_await http.send(req);
    // No body is wanted, so any body stream is cancelled at once.
    if (res.body) res.body->cancel();
    std::string length = res.header("content-length");
    if (res.status >= 200 && res.status < 300 && !length.empty() && length.size() < 19 &&
        length.find_first_not_of("0123456789") == std::string::npos)
      co_return std::stoull(length);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace orlinde
