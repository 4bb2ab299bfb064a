// The automatic first-run tasks behind the "/auto-tasks" page: an
// environment check (with a reachability probe of the DeepSeek API through
// the safety policy), a scan of the configured project folder (listed
// through the checked wrappers), a role guess from the file types found, the
// matching skills and a backup of the safety record. Each task pauses for a
// random while (from the injected source) so that every step is visible.
//
// The results live for one page visit: each `open` starts a new run with
// fresh results unless a run is under way, which it joins. Only the backup
// and the completion marker reach `LocalStore`. Changes are announced
// through `onChange`; every view carries a growing `revision`.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class EventLoop;
class HostServices;
class HttpClient;
class LocalStore;
class Random;
class SafetyService;

inline constexpr const char* kSafetyConfigBackupKey = "orlinde-safety-config-backup";
inline constexpr const char* kAutoTasksCompletedKey = "orlinde-autotasks-completed";

// What the walk of the project folder found.
struct AutoScanCounts {
  int64_t fileCount = 0;
  int64_t dirCount = 0;
  std::map<std::string, int64_t> extensions;  // only the counted ones
};

// The extension as the first-run scan reads it: from the last "." to the end
// of the name, or the last character alone when there is no ".".
std::string auto_scan_extension(const std::string& name);
// The role the counts suggest ("角色_通用用户" when no rule applies).
std::string infer_auto_role(const std::map<std::string, int64_t>& extensions);
// The skills suggested for a role (the general user's for any other).
const std::vector<std::string>& auto_role_skills(const std::string& role);

class AutoTaskService {
 public:
  static constexpr int kMaxDepth = 3;
  static constexpr size_t kMaxEntriesPerListing = 200;
  static constexpr int64_t kProbeTimeoutMs = 5000;

  struct Deps {
    EventLoop& loop;
    LocalStore& store;
    SafetyService& safety;
    HostServices& host;
    HttpClient& http;
    Random& random;
    // The environment check's result inside the native window.
    std::string nativeHostName = "Orlinde 桌面版";
    std::string probeUrl;  // empty: the DeepSeek chat completions address
  };
  // What only the page knows about where it runs.
  struct Environment {
    bool desktop = false;
    int width = 0;
    int height = 0;
  };

  explicit AutoTaskService(Deps deps);
  ~AutoTaskService();
  AutoTaskService(const AutoTaskService&) = delete;
  AutoTaskService& operator=(const AutoTaskService&) = delete;

  void onChange(std::function<void(const Json&)> fn) { onChange_ = std::move(fn); }

  // A page visit: fresh results and a new run, unless one runs (then joined).
  Json open(Environment env);
  // Runs the five tasks in order; returns at once when a run is under way.
  Task<void> run_auto_tasks();

  Json view() const;
  bool running() const { return running_; }
  bool complete() const { return complete_; }

 private:
  struct TaskRow {
    std::string id, labelKey;
    std::string status = "pending";
    std::string result;
  };
  Task<void> pause(int64_t minMs, int64_t maxMs);
  Task<void> envCheck();
  Task<void> fileScan();
  Task<void> walk(std::string dir, int level);
  Task<void> roleGuess();
  Task<void> skillsTask();
  Task<void> backup();
  TaskRow& row(const std::string& id);
  void reset();
  void changed();

  Deps d_;
  Environment env_;
  std::function<void(const Json&)> onChange_;
  uint64_t revision_ = 0;
  std::vector<TaskRow> tasks_;
  std::optional<Json> envCheck_;
  std::optional<AutoScanCounts> scan_;
  AutoScanCounts counting_;
  std::string role_;
  std::vector<std::string> skills_;
  bool backupDone_ = false;
  bool running_ = false;
  bool complete_ = false;
  TaskHandle handle_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orlinde
