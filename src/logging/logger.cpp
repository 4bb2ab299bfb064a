/*
 * Formats, masks and writes structured log records. `Logger::log` redacts sensitive object members
 * and credential-like text in the message, builds a JSON line and a console line, and passes both
 * to its own `LogSink` or the process-wide one. A sink prints the console line at once. With a
 * directory, it also queues the JSON line for a background writer thread, which appends it to a
 * per-day file and moves to numbered continuation files once a file passes the limit. File lengths
 * are counted in UTF-16 code units and cached per path under a mutex.
 */
#include "logging/logger.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fs_ops.hpp"
#include "platform/text.hpp"

namespace orlinde {

namespace {

// Matched as substrings of the lower-cased key, so "userToken" and "AUTH_HEADER" are caught, and
// so is "author", which contains "auth".
const char* const kFragments[] = {"apikey", "api_key", "token", "secret", "password", "authorization", "auth"};

bool sensitive_key(const std::string& key) {
  std::string k = ascii_lower(key);
  for (const char* f : kFragments)
    if (k.find(f) != std::string::npos) return true;
  return false;
}

Json redact_value(const Json& value);

Json redact_object(const Json& obj) {
  Json out = Json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Json& v = it.value();
    // Only string values are masked; a sensitive key holding an object is recursed into and a
    // number is kept.
    if (sensitive_key(it.key()) && v.is_string()) {
      out[it.key()] = "***REDACTED***";
    } else {
      out[it.key()] = redact_value(v);
    }
  }
  return out;
}

Json redact_value(const Json& v) {
  if (v.is_object()) return redact_object(v);
  if (v.is_array()) {
    Json out = Json::array();
    // Object elements are redacted; nested arrays are copied unchanged.
    for (const auto& e : v) out.push_back(e.is_object() ? redact_object(e) : e);
    return out;
  }
  return v;
}

// JavaScript string length: UTF-16 code units of the UTF-8 text.
size_t utf16_length(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A four-byte UTF-8 sequence becomes a surrogate pair, so its lead byte counts 2; e.g. "é"
    // plus one emoji counts 1 + 2 = 3.
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

std::string iso_timestamp_utc() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  // The _r variants fill a caller-owned struct, since the writer thread and loggers run
  // concurrently.
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::string local_date_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // The local date names the day's file, as in "app-YYYYMMDD.log".
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Character counts of files this process has written, keyed by path and
// byte size, so a call does not re-read a 10 MB file to learn its length.
std::mutex g_lengthMu;
std::map<std::string, std::pair<uint64_t, size_t>> g_lengths;

std::optional<size_t> file_length(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(g_lengthMu);
    auto it = g_lengths.find(path);
    // The cached count is used only while the byte size still equals the recorded one; any other
    // size forces a full re-read.
    if (it != g_lengths.end() && it->second.first == static_cast<uint64_t>(st.st_size)) return it->second.second;
  }
  try {
    std::string text = fs::read_file(path);
    size_t n = utf16_length(text);
    std::lock_guard<std::mutex> lock(g_lengthMu);
    // It records the size of the bytes actually read, so a file that grew between stat and read is
    // re-read next time.
    g_lengths[path] = {text.size(), n};
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

void append_to(const std::string& path, const std::string& line, bool create) {
  fs::write_file(path, line, !create);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::lock_guard<std::mutex> lock(g_lengthMu);
    auto it = g_lengths.find(path);
    // Appending adds the line's length to the cached count (0 for a new file), so the next
    // `file_length` needs no read.
    size_t before = (!create && it != g_lengths.end()) ? it->second.second : 0;
    g_lengths[path] = {static_cast<uint64_t>(st.st_size), before + utf16_length(line)};
  }
}

}  // namespace

namespace {

// The four message rules, each a left-to-right scan that replaces every
// match, as a global regular-expression replacement would, in time linear in
// the message (a backtracking regex recurses per character and overflows the
// stack on a long value). White space is JavaScript's \s set.

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool word_char(unsigned char c) { return ascii_alnum(c) || c == '_'; }

size_t skip_spaces(std::string_view s, size_t i) {
  while (size_t n = js_space_at(s, i)) i += n;
  return i;
}

// Calls `match(s, i)` at each position; a match returns {end, replacement}
// and the scan continues after it, otherwise the byte is kept.
template <typename Match>
std::string replace_all(std::string_view s, Match match) {
  std::string out;
  out.reserve(s.size());
  // `copied` marks where unwritten input begins; unmatched bytes are appended in one piece before
  // each replacement.
  size_t i = 0, copied = 0;
  while (i < s.size()) {
    std::string replacement;
    size_t end = match(s, i, replacement);
    // An end of 0 means no match; a real match always ends after i.
    if (end == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(copied, i - copied));
    out.append(replacement);
    i = copied = end;
  }
  out.append(s.substr(copied));
  return out;
}

// (api[_-]?key|token|secret)=[^&\s]+, case-insensitive -> $1=***REDACTED***
size_t match_named_value(std::string_view s, size_t i, std::string& replacement) {
  size_t name = 0;
  std::string_view rest = s.substr(i);
  if (ascii_istarts_with(rest, "api")) {
    size_t k = 3;
    if (k < rest.size() && (rest[k] == '_' || rest[k] == '-')) ++k;
    if (ascii_istarts_with(rest.substr(k), "key")) name = k + 3;
  } else if (ascii_istarts_with(rest, "token")) {
    name = 5;
  } else if (ascii_istarts_with(rest, "secret")) {
    name = 6;
  }
  // e.g. "API-KEY=abc&x=1" becomes "API-KEY=***REDACTED***&x=1", keeping the name's spelling.
  if (!name || name >= rest.size() || rest[name] != '=') return 0;
  size_t end = i + name + 1;
  size_t valueStart = end;
  while (end < s.size() && s[end] != '&' && !js_space_at(s, end)) ++end;
  // An empty value, as in "token=&a", is left alone.
  if (end == valueStart) return 0;
  replacement.assign(s.substr(i, name)).append("=***REDACTED***");
  return end;
}

bool bearer_char(unsigned char c) {
  return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

// (Bearer\s+)[A-Za-z0-9\-._~+/]+ -> $1***REDACTED***
size_t match_bearer(std::string_view s, size_t i, std::string& replacement) {
  if (s.compare(i, 6, "Bearer") != 0) return 0;
  size_t prefix = skip_spaces(s, i + 6);
  // "Bearer" is case-sensitive and needs at least one space after it.
  if (prefix == i + 6) return 0;
  size_t end = prefix;
  while (end < s.size() && bearer_char(static_cast<unsigned char>(s[end]))) ++end;
  if (end == prefix) return 0;
  replacement.assign(s.substr(i, prefix - i)).append("***REDACTED***");
  return end;
}

// (Authorization:\s*)[^\s,;]+, case-insensitive -> $1***REDACTED***
size_t match_authorization(std::string_view s, size_t i, std::string& replacement) {
  if (!ascii_istarts_with(s.substr(i), "authorization:")) return 0;
  // Spaces after the colon are optional and kept in the output.
  size_t prefix = skip_spaces(s, i + 14);
  size_t end = prefix;
  while (end < s.size() && s[end] != ',' && s[end] != ';' && !js_space_at(s, end)) ++end;
  if (end == prefix) return 0;
  replacement.assign(s.substr(i, prefix - i)).append("***REDACTED***");
  return end;
}

// \b(sk-[a-zA-Z0-9]{20,})\b -> sk-***REDACTED***
size_t match_sk_key(std::string_view s, size_t i, std::string& replacement) {
  if (s.compare(i, 3, "sk-") != 0) return 0;
  // The key must not follow a word character, so "ask-…" is not matched.
  if (i > 0 && word_char(static_cast<unsigned char>(s[i - 1]))) return 0;
  size_t end = i + 3;
  while (end < s.size() && ascii_alnum(static_cast<unsigned char>(s[end]))) ++end;
  if (end - (i + 3) < 20) return 0;
  // A run followed by '_' fails the closing boundary and is kept whole, as the regular expression
  // would keep it.
  if (end < s.size() && word_char(static_cast<unsigned char>(s[end]))) return 0;
  replacement = "sk-***REDACTED***";
  return end;
}

}  // namespace

std::string redact_message(const std::string& message) {
  // Each rule runs over the previous rule's result.
  std::string s = replace_all(message, match_named_value);
  s = replace_all(s, match_bearer);
  s = replace_all(s, match_authorization);
  return replace_all(s, match_sk_key);
}

Json redact_data(const Json& data) { return redact_value(data); }

void append_log_line(const std::string& dir, const std::string& dateStamp, const std::string& line) {
  try {
    try {
      fs::make_dir(dir, true);
    } catch (...) {
      // A folder that cannot be created makes the write below fail, which is swallowed too.
    }
    std::string base = dir + "/app-" + dateStamp;
    std::string today = base + ".log";
    auto len = file_length(today);
    if (!len) return append_to(today, line, true);
    // Today's file grows while within the limit; after that the first continuation, "-1", "-2" and
    // so on, that is missing or under the limit takes the line.
    if (*len <= LogSink::kFileLimit) return append_to(today, line, false);
    // Past the last number the line is dropped.
    for (int n = 1; n < 100000; ++n) {
      std::string cont = base + "-" + std::to_string(n) + ".log";
      auto clen = file_length(cont);
      if (!clen) return append_to(cont, line, true);
      if (*clen < LogSink::kFileLimit) return append_to(cont, line, false);
    }
  } catch (...) {
    // Logging never fails its caller.
  }
}

struct LogSink::Impl {
  std::mutex mu;
  std::condition_variable cv, idle;
  std::deque<std::string> lines;
  bool stopping = false;
  bool busy = false;
  std::thread writer;
};

LogSink::LogSink(std::string logDir) : dir_(std::move(logDir)), impl_(std::make_unique<Impl>()) {
  if (dir_.empty()) return;
  // The writer thread exists only with a directory; without one, `write` only prints.
  impl_->writer = std::thread([this] {
    auto& im = *impl_;
    for (;;) {
      std::string line;
      {
        std::unique_lock<std::mutex> lock(im.mu);
        im.cv.wait(lock, [&] { return im.stopping || !im.lines.empty(); });
        // On stopping, the queue is drained before the thread returns, so lines written before
        // destruction are still appended.
        if (im.lines.empty()) return;
        line = std::move(im.lines.front());
        im.lines.pop_front();
        // `busy` covers the line taken off the queue but not yet written, so `flush` waits for it
        // too.
        im.busy = true;
      }
      // The file is written outside the lock, so callers of `write` do not wait on disk.
      append_log_line(dir_, local_date_stamp(), line);
      {
        std::lock_guard<std::mutex> lock(im.mu);
        im.busy = false;
      }
      im.idle.notify_all();
    }
  });
}

LogSink::~LogSink() {
  // A sink without a directory has no thread to stop.
  if (!impl_->writer.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->writer.join();
}

void LogSink::write(const std::string& level, const std::string& consoleLine, const std::string& jsonLine) {
  if (level == "ERROR" || level == "FATAL" || level == "WARN") {
    std::fprintf(stderr, "%s\n", consoleLine.c_str());
  } else {
    std::fprintf(stdout, "%s\n", consoleLine.c_str());
    // stdout is flushed per line so output appears at once even when buffered.
    std::fflush(stdout);
  }
  if (dir_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->lines.push_back(jsonLine);
  }
  impl_->cv.notify_one();
}

void LogSink::flush() {
  if (dir_.empty()) return;
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Waits until the queue is empty and no line is being written.
  impl_->idle.wait(lock, [&] { return impl_->lines.empty() && !impl_->busy; });
}

namespace {
std::mutex g_sinkMu;
std::shared_ptr<LogSink> g_sink;
}  // namespace

std::shared_ptr<LogSink> LogSink::global() {
  std::lock_guard<std::mutex> lock(g_sinkMu);
  // Without a configured sink, a console-only one is made on first use.
  if (!g_sink) g_sink = std::make_shared<LogSink>("");
  return g_sink;
}

void LogSink::setGlobal(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> lock(g_sinkMu);
  g_sink = std::move(sink);
}

Logger::Logger(std::string module, std::shared_ptr<LogSink> sink) : module_(std::move(module)), sink_(std::move(sink)) {}
Logger::Logger(std::string module) : module_(std::move(module)) {}

void Logger::log(const char* level, const std::string& message, const std::optional<Json>& meta,
                 const std::optional<std::string>& errorCode, const std::optional<std::string>& traceId) {
  try {
    std::optional<Json> safeMeta;
    // Redaction comes first, so neither the console line nor the file gets the unmasked text.
    if (meta) safeMeta = redact_data(*meta);
    std::string text = redact_message(message);
    Json record = Json::object();
    record["timestamp"] = iso_timestamp_utc();
    record["level"] = level;
    record["module"] = module_;
    record["message"] = text;
    if (errorCode) record["errorCode"] = *errorCode;
    if (traceId) record["traceId"] = *traceId;
    if (safeMeta) record["meta"] = *safeMeta;
    std::string console = std::string("[") + level + "] [" + module_ + "] " + text;
    // The global sink is fetched per call, so `setGlobal` reaches loggers made without their own
    // sink.
    auto sink = sink_ ? sink_ : LogSink::global();
    // Invalid UTF-8 is replaced instead of throwing, and the newline ends each record's line in
    // the file.
    sink->write(level, console, record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  } catch (...) {
  }
}

void Logger::debug(const std::string& m, const std::optional<Json>& meta) { log("DEBUG", m, meta, {}, {}); }
void Logger::info(const std::string& m, const std::optional<Json>& meta) { log("INFO", m, meta, {}, {}); }
void Logger::warn(const std::string& m, const std::optional<Json>& meta) { log("WARN", m, meta, {}, {}); }
void Logger::error(const std::string& m, const std::optional<Json>& meta, const std::optional<std::string>& code,
                   const std::optional<std::string>& trace) {
  log("ERROR", m, meta, code, trace);
}
void Logger::fatal(const std::string& m, const std::optional<Json>& meta, const std::optional<std::string>& code,
                   const std::optional<std::string>& trace) {
  log("FATAL", m, meta, code, trace);
}

}  // namespace orlinde
