/*
 * Checks for, downloads, verifies and installs signed program updates. `check` fetches the
 * manifest under a deadline for the whole check and reports it only when `version_newer` ranks its
 * version above the running one. `downloadAndInstall` takes this machine's entry from that
 * manifest, streams the package through `PackageFile` on worker threads while hashing it, and
 * verifies the Ed25519 signature over `update_statement` built from version, platform key and
 * hash. `install_package` then copies the package, hashes the copy again and renames it over the
 * program. `installing_` admits one install at a time, and each failure path removes the
 * downloaded package.
 */
#include "platform/updates.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/allow_list.hpp"
#include "platform/fs_ops.hpp"
#include "platform/redirects.hpp"
#include "platform/text.hpp"
#include "platform/time_limit.hpp"

namespace orlinde {

namespace {

// The manifest body is read into memory, so it is capped at 1 MiB; the read stops and the body is
// cancelled as soon as the total passes this.
constexpr size_t kMaxManifestBytes = 1 << 20;
constexpr size_t kMaxVersionLength = 128;
// Network chunks are gathered into batches of about 1 MiB, so each worker job writes one large
// block instead of one per chunk.
constexpr size_t kWriteBatchBytes = 1 << 20;
// Passed as the per-request stall limit for both the manifest and the package request.
constexpr long kStallTimeoutMs = 30000;

// ---- versions

struct Version {
  // Leading zeros are stripped so `compare_numbers` can order by length first: "010" is stored as
  // "10".
  std::vector<std::string> core;  // digit strings without leading zeros
  std::vector<std::string> pre;   // pre-release identifiers
};

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Always keeps at least one digit: "000" gives "0" and "007" gives "7".
std::string strip_zeros(std::string_view s) {
  size_t i = 0;
  while (i + 1 < s.size() && s[i] == '0') ++i;
  return std::string(s.substr(i));
}

// Keeps empty pieces, so "1..2" gives "1", "", "2" and "" gives a single empty piece; `is_digits`
// then rejects the empty ones.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Example: "v1.02.0-rc.01+build7" drops the "v" and "+build7", splits at the first "-" and yields
// core "1","2","0" and pre-release "rc","1". A string that is only "v" leaves an empty core piece
// and is rejected.
std::optional<Version> parse_version(std::string_view v) {
  if (v.empty() || v.size() > kMaxVersionLength) return std::nullopt;
  if (v[0] == 'v' || v[0] == 'V') v.remove_prefix(1);
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::string_view pre;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    pre = v.substr(dash + 1);
    v = v.substr(0, dash);
    // A trailing dash with nothing after it, as in "1.0-", is malformed.
    if (pre.empty()) return std::nullopt;
  }
  Version out;
  for (auto part : split(v, '.')) {
    if (!is_digits(part)) return std::nullopt;
    out.core.push_back(strip_zeros(part));
  }
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty()) return std::nullopt;
      for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
      out.pre.emplace_back(is_digits(id) ? strip_zeros(id) : std::string(id));
    }
  }
  return out;
}

// Inputs carry no leading zeros, so a shorter string is the smaller number ("9" < "10"), and equal
// lengths compare correctly as text.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Missing core parts count as "0", so "1.2" equals "1.2.0". Numeric pre-release identifiers rank
// below alphanumeric ones ("1.0-1" < "1.0-alpha"), and when all shared identifiers are equal the
// longer list is newer ("1.0-rc" < "1.0-rc.1").
int compare_versions(const Version& a, const Version& b) {
  for (size_t i = 0; i < std::max(a.core.size(), b.core.size()); ++i) {
    std::string x = i < a.core.size() ? a.core[i] : "0", y = i < b.core.size() ? b.core[i] : "0";
    if (int c = compare_numbers(x, y)) return c;
  }
  // A pre-release comes before its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    bool an = is_digits(a.pre[i]), bn = is_digits(b.pre[i]);
    int c = an && bn ? compare_numbers(a.pre[i], b.pre[i]) : an != bn ? (an ? -1 : 1) : a.pre[i].compare(b.pre[i]);
    if (c) return c < 0 ? -1 : 1;
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// Lowercase hex, two characters per byte; both sides of the digest comparison in `install_package`
// come from this function.
std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string errno_text(int err) { return std::strerror(err); }

// ---- the package file (touched on worker threads only, one job at a time)

struct PackageFile {
  std::string path;
  int fd = -1;
  // Updated in `append` with exactly the bytes written, so the final digest covers the whole file
  // as stored.
  crypto_hash_sha256_state hash;
  uint64_t size = 0;

  ~PackageFile() {
    if (fd >= 0) ::close(fd);
  }
  // Mode 0600, and O_TRUNC discards what an earlier attempt left at the same path.
  void open() {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw HostError("update download failed: " + path + ": " + errno_text(errno), "UPDATE_DOWNLOAD_FAILED");
    crypto_hash_sha256_init(&hash);
  }
  // The write loop retries after EINTR and after short writes until every byte is on disk.
  void append(const std::string& bytes) {
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw HostError("update download failed: " + path + ": " + errno_text(errno), "UPDATE_DOWNLOAD_FAILED");
      done += static_cast<size_t>(n);
    }
    size += bytes.size();
  }
  // The digest is produced only after fsync and close succeed, so a returned hash describes data
  // already flushed to disk.
  std::string finish() {
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      fd = -1;
      throw HostError("update download failed: " + path + ": " + errno_text(errno), "UPDATE_DOWNLOAD_FAILED");
    }
    fd = -1;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    return hex(digest, sizeof digest);
  }
};

// Copies the verified package beside the program, checks that the copy is
// still the verified one and renames it over the program.
void install_package(const std::string& package, const std::string& program, const std::string& sha256Hex) {
  // The copy sits beside the program so the later rename stays within one directory and replaces
  // the program in a single step.
  const std::string staged = program + ".update";
  // Removes the partial copy before throwing, so a failed install leaves only the old program
  // behind.
  auto fail = [&](const std::string& what, int err) {
    ::unlink(staged.c_str());
    throw HostError("failed to install the update: " + what + ": " + errno_text(err), "UPDATE_INSTALL_FAILED");
  };
  int in = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(package, errno);
  int out = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    int err = errno;
    ::close(in);
    fail(staged, err);
  }
  // The bytes are hashed again as they are read, which catches a package changed between
  // verification and installation.
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  std::vector<char> buf(1 << 16);
  int err = 0;
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&hash, reinterpret_cast<unsigned char*>(buf.data()), static_cast<size_t>(n));
    // A write error breaks out of this inner loop only; the `if (err) break` below then ends the
    // outer read loop.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  ::close(in);
  // The mode given to open applies only when the file is created and is reduced by the umask, so
  // fchmod sets 0755 explicitly.
  if (!err && (::fchmod(out, 0755) != 0 || ::fsync(out) != 0)) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  if (err) fail(staged, err);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&hash, digest);
  // Compared against the digest the signature was verified over.
  if (hex(digest, sizeof digest) != sha256Hex) {
    ::unlink(staged.c_str());
    throw HostError("failed to install the update: the package changed after it was verified",
                    "UPDATE_INSTALL_FAILED");
  }
  if (::rename(staged.c_str(), program.c_str()) != 0) fail(program, errno);
  // "/opt/app/bin/tool" gives "/opt/app/bin/"; with no slash, rfind returns npos, npos + 1 wraps
  // to 0, the result is "" and "." is opened instead.
  std::string dir = program.substr(0, program.rfind('/') + 1);
  // Syncing the directory makes the rename itself durable; a failure here is ignored because the
  // program has already been replaced.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool is_loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

}  // namespace

// ---- free functions

std::string running_platform_key() {
  // On Linux x86-64, sysname "Linux" and machine "x86_64" give "linux-x86_64"; "amd64" and "arm64"
  // are renamed so they match those names. If uname fails, the result is "unknown".
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  std::string os = u.sysname, arch = u.machine;
  os = ascii_lower(os);
  if (arch == "amd64") arch = "x86_64";
  if (arch == "arm64") arch = "aarch64";
  return os + "-" + arch;
}

std::string update_statement(const std::string& version, const std::string& platform, const std::string& sha256Hex) {
  // The version goes in exactly as the manifest wrote it, so "v1.2" and "1.2" produce different
  // statements and need different signatures.
  return "orlinde-update-v1\nversion " + version + "\nplatform " + platform + "\nsha256 " + sha256Hex + "\n";
}

bool version_newer(const std::string& candidate, const std::string& current) {
  auto a = parse_version(candidate), b = parse_version(current);
  // Unparseable input on either side yields false, never an exception.
  return a && b && compare_versions(*a, *b) > 0;
}

bool verify_signature(const std::string& data, const std::string& signatureBase64,
                      const std::string& publicKeyBase64) {
  // sodium_init may be called repeatedly; it returns a negative value only on failure.
  if (sodium_init() < 0 || publicKeyBase64.empty() || signatureBase64.empty()) return false;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sig[crypto_sign_BYTES];
  size_t pkLen = 0, sigLen = 0;
  // Spaces and newlines inside the Base64 are ignored, and the decoded length must be exactly the
  // key size.
  if (sodium_base642bin(pk, sizeof pk, publicKeyBase64.data(), publicKeyBase64.size(), " \n", &pkLen, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      pkLen != sizeof pk)
    return false;
  if (sodium_base642bin(sig, sizeof sig, signatureBase64.data(), signatureBase64.size(), " \n", &sigLen, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      sigLen != sizeof sig)
    return false;
  return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk) == 0;
}

// ---- Updater

Updater::Updater(WorkerPool& workers, HttpClient& http, UpdateConfig config, std::string workDir)
    : workers_(workers), http_(http), config_(std::move(config)), workDir_(std::move(workDir)) {
  // Both defaults are filled in once, here, and every later statement and install uses them.
  if (config_.platformKey.empty()) config_.platformKey = running_platform_key();
  // Resolved now: once an update has replaced the file, /proc/self/exe
  // names the old one.
  if (config_.programPath.empty()) {
    try {
      config_.programPath = fs::real_path("/proc/self/exe");
    } catch (...) {
      config_.programPath = "/proc/self/exe";
    }
  }
}

// Rejects URLs with user info, and any scheme other than https unless loopback http is enabled for
// tests.
void Updater::requireSecure(const std::string& url, const char* what) const {
  auto u = parse_http_url(url);
  bool ok = u && !u->hasUserInfo &&
            (u->scheme == "https" || (config_.allowLoopbackHttp && is_loopback_host(u->host)));
  if (!ok) throw HostError(std::string(what) + ": updates are fetched over https only: " + url, "UPDATE_INSECURE_URL");
}

Task<std::optional<UpdateInfo>> Updater::check() {
  // The endpoint is checked before any request is made.
  requireSecure(config_.endpoint, "update check failed");
  try {
    // When the deadline passes, `with_time_limit` cancels `fetchManifest` and throws
    // `TimeLimitError`, which is reported as UPDATE_CHECK_TIMEOUT.
    co_return co_await with_time_limit(workers_.loop(), fetchManifest(), config_.checkDeadlineMs);
  } catch (const TimeLimitError&) {
    throw HostError("update check failed: no complete answer within " + std::to_string(config_.checkDeadlineMs) + " ms",
                    "UPDATE_CHECK_TIMEOUT");
  }
}

Task<std::optional<UpdateInfo>> Updater::fetchManifest() {
  HttpRequest req;
  req.url = config_.endpoint;
  req.headers = {{"Accept", "application/json"}};
  req.stallTimeoutMs = kStallTimeoutMs;
  // The callback runs `requireSecure` on the URLs given to it, applying the same https rule as for
  // the endpoint.
  HttpResponse res = co_await follow_redirects(
      http_, req, [this](const std::string& url) { requireSecure(url, "update check failed"); });
  std::string body;
  if (res.body) {
    while (auto chunk = co_await res.body->read()) {
      body += *chunk;
      if (body.size() > kMaxManifestBytes) {
        res.body->cancel();
        throw HostError("update check failed: the manifest is too large", "UPDATE_CHECK_FAILED");
      }
    }
  }
  // The status is checked only after the body has been read under the size cap.
  if (res.status < 200 || res.status >= 300) throw HostError("update check failed: HTTP " + std::to_string(res.status), "UPDATE_CHECK_FAILED");
  auto manifest = parse_json(body);
  if (!manifest || !manifest->is_object() || !manifest->contains("version") || !(*manifest)["version"].is_string())
    throw HostError("update check failed: the manifest is not valid", "UPDATE_CHECK_FAILED");
  std::string version = (*manifest)["version"].get<std::string>();
  // A manifest that is not newer, or whose version cannot be parsed, means no update rather than
  // an error.
  if (!version_newer(version, config_.currentVersion)) co_return std::nullopt;
  UpdateInfo info;
  info.currentVersion = config_.currentVersion;
  info.version = version;
  // A missing or non-string field becomes an empty string.
  auto text = [&](const char* key) {
    auto it = manifest->find(key);
    return it != manifest->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  info.date = text("pub_date");
  info.body = text("notes");
  // The whole manifest is kept because `downloadAndInstall` looks up the platform entry in it.
  info.rawJson = *manifest;
  co_return info;
}

Task<void> Updater::downloadAndInstall(UpdateInfo update, std::function<void(const Json&)> progress) {
  // Nothing between this check and setting `installing_` suspends the coroutine, so on the loop
  // thread a second caller always sees the flag.
  if (installing_) throw HostError("an update is already being installed", "UPDATE_IN_PROGRESS");
  // The version is part of what the signature covers, so this is the
  // version of the package itself once it verifies.
  if (!version_newer(update.version, config_.currentVersion))
    throw HostError("the update " + update.version + " is not newer than the running version " +
                        config_.currentVersion,
                    "UPDATE_NOT_NEWER");
  // When "platforms" or this machine's key is absent, `entry` stays null and the `url` error below
  // is thrown.
  Json entry;
  if (update.rawJson.is_object() && update.rawJson.contains("platforms") && update.rawJson["platforms"].is_object() &&
      update.rawJson["platforms"].contains(config_.platformKey))
    entry = update.rawJson["platforms"][config_.platformKey];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string())
    throw HostError("the `url` field was not set on the updater response", "UPDATE_CHECK_FAILED");
  if (!entry.contains("signature") || !entry["signature"].is_string())
    throw HostError("the `signature` field was not set on the updater response", "UPDATE_CHECK_FAILED");
  const std::string url = entry["url"].get<std::string>();
  const std::string signature = entry["signature"].get<std::string>();
  requireSecure(url, "update download failed");

  installing_ = true;
  // Its destructor clears the flag on every exit path: return, exception, or destruction of the
  // coroutine frame.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{installing_};

  // Shared because several worker jobs and this coroutine all use the same file object.
  auto file = std::make_shared<PackageFile>();
  file->path = workDir_ + "/package.part";
  // Copied so the worker job holds its own value instead of reading service state.
  const std::string workDir = workDir_;
  co_await workers_.run([file, workDir] {
    fs::make_dir(workDir, true);
    file->open();
  });
  std::string sha256;
  try {
    HttpRequest req;
    req.url = url;
    req.stallTimeoutMs = kStallTimeoutMs;
    HttpResponse res = co_await follow_redirects(
        http_, req, [this](const std::string& next) { requireSecure(next, "update download failed"); });
    if (res.status < 200 || res.status >= 300) {
      if (res.body) res.body->cancel();
      throw HostError("update download failed: HTTP " + std::to_string(res.status), "UPDATE_DOWNLOAD_FAILED");
    }
    std::optional<uint64_t> length;
    // At most 18 digits keeps `stoull` below 2^64; an empty or non-numeric header leaves the
    // length unknown.
    if (std::string cl = res.header("content-length"); is_digits(cl) && cl.size() <= 18) length = std::stoull(cl);
    // Cancels the body and returns the error for the caller to throw.
    auto tooLarge = [&] {
      if (res.body) res.body->cancel();
      return HostError("update download failed: the package is larger than " +
                           std::to_string(config_.maxPackageBytes) + " bytes",
                       "UPDATE_TOO_LARGE");
    };
    if (length && *length > config_.maxPackageBytes) throw tooLarge();
    if (progress) progress(Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json()}}}});
    uint64_t received = 0;
    std::string batch;
    // A nullopt chunk marks the end of the body; the last partial batch is flushed before the loop
    // exits.
    while (res.body) {
      auto chunk = co_await res.body->read();
      if (chunk) {
        received += chunk->size();
        if (received > config_.maxPackageBytes) throw tooLarge();
        batch += *chunk;
        if (progress) progress(Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk->size()}}}});
      }
      if (!batch.empty() && (!chunk || batch.size() >= kWriteBatchBytes)) {
        // The batch is moved into the job, and `clear` leaves it empty again for the next chunk.
        co_await workers_.run([file, data = std::move(batch)] { file->append(data); });
        batch.clear();
      }
      if (!chunk) break;
    }
    // Only checked when Content-Length was usable; otherwise any length up to the cap is accepted.
    if (length && received != *length) throw HostError("update download failed: the package arrived incomplete", "UPDATE_DOWNLOAD_FAILED");
    sha256 = co_await workers_.run([file] { return file->finish(); });
    if (progress) progress(Json{{"event", "Finished"}});
  } catch (...) {
    auto err = std::current_exception();
    std::string path = file->path;
    ::unlink(path.c_str());
    std::rethrow_exception(err);
  }

  // Downloaded code never runs unverified.
  const std::string package = file->path;
  // The statement uses the computed hash and this machine's platform key, so a signature made for
  // another package, platform or version fails.
  if (!verify_signature(update_statement(update.version, config_.platformKey, sha256), signature,
                        config_.publicKeyBase64)) {
    co_await workers_.run([package] { ::unlink(package.c_str()); });
    throw HostError("the update package signature could not be verified", "SIGNATURE_INVALID");
  }
  const std::string program = config_.programPath;
  // The package file is removed whether installation succeeds or fails.
  co_await workers_.run([package, program, sha256] {
    try {
      install_package(package, program, sha256);
    } catch (...) {
      ::unlink(package.c_str());
      throw;
    }
    ::unlink(package.c_str());
  });
}

}  // namespace orlinde
