// `Logger`: structured JSON-line logging per module with secrets redacted from
// the message and the attached data. Every call prints one console line and
// appends one line to "logs/app-YYYYMMDD.log" (continuations "-1", "-2", ...
// beyond 10485760 characters) in the application data directory. The file
// write happens on a background thread; calls never block and never throw.
// Thread: any.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace orlinde {

class LogSink;

class Logger {
 public:
  // Logs under `logDir` (the "logs" folder); an empty dir logs to the console only.
  Logger(std::string module, std::shared_ptr<LogSink> sink);
  explicit Logger(std::string module);  // uses the process-wide sink

  void debug(const std::string& message, const std::optional<Json>& meta = std::nullopt);
  void info(const std::string& message, const std::optional<Json>& meta = std::nullopt);
  void warn(const std::string& message, const std::optional<Json>& meta = std::nullopt);
  void error(const std::string& message, const std::optional<Json>& meta = std::nullopt,
             const std::optional<std::string>& errorCode = std::nullopt,
             const std::optional<std::string>& traceId = std::nullopt);
  void fatal(const std::string& message, const std::optional<Json>& meta = std::nullopt,
             const std::optional<std::string>& errorCode = std::nullopt,
             const std::optional<std::string>& traceId = std::nullopt);

  const std::string& module() const { return module_; }

 private:
  void log(const char* level, const std::string& message, const std::optional<Json>& meta,
           const std::optional<std::string>& errorCode, const std::optional<std::string>& traceId);
  std::string module_;
  std::shared_ptr<LogSink> sink_;
};

// Redaction, exposed for tests and for services that print on their own.
std::string redact_message(const std::string& message);
Json redact_data(const Json& data);

// Where records go: the console and a folder of daily files.
class LogSink {
 public:
  static constexpr size_t kFileLimit = 10 * 1024 * 1024;

  explicit LogSink(std::string logDir);
  ~LogSink();  // waits for queued writes
  void write(const std::string& level, const std::string& consoleLine, const std::string& jsonLine);
  // Blocks until every queued line is written (tests, shutdown).
  void flush();
  const std::string& dir() const { return dir_; }

  // The process-wide sink used by `Logger(module)`; console-only until set.
  static std::shared_ptr<LogSink> global();
  static void setGlobal(std::shared_ptr<LogSink> sink);

 private:
  struct Impl;
  std::string dir_;
  std::unique_ptr<Impl> impl_;
};

// Appends one line to today's file (or its continuation) in `dir`.
// Swallows every failure. Exposed for tests.
void append_log_line(const std::string& dir, const std::string& dateStamp, const std::string& line);

}  // namespace orlinde
