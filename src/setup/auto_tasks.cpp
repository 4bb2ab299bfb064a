/*
 * Runs five first-run steps one after another in a detached task started by `open`: an environment
 * check, a scan of the project folder, a role guess, a skill list and a backup of the safety
 * configuration. Each step marks its row running, waits a random pause, stores its result and
 * marks the row done. Every change is announced with a growing revision. Later steps read earlier
 * results: the role comes from the scan's extension counts, and the skills come from the role. A
 * shared alive flag lets the run stop after a step if the service is destroyed.
 */
#include "setup/auto_tasks.hpp"

#include <algorithm>

#include "app/local_store.hpp"
#include "platform/event_loop.hpp"
#include "platform/host_services.hpp"
#include "platform/http_client.hpp"
#include "platform/random.hpp"
#include "platform/time_limit.hpp"
#include "safety/checked_ops.hpp"
#include "safety/endpoints.hpp"
#include "safety/safety_service.hpp"

namespace orlinde {

namespace {

// Only these extensions get a per-type count. Files with any other extension still add to
// `fileCount`.
const std::vector<std::string>& counted_extensions() {
  static const std::vector<std::string> list = {".md",  ".json", ".txt", ".docx", ".xlsx", ".pdf", ".py",  ".ts", ".js",
                                                ".vue", ".html", ".css", ".toml", ".yaml", ".yml", ".cfg", ".ini"};
  return list;
}

struct RoleRule {
  const char* role;
  std::vector<std::string> extensions;
};

// Rules are tried in this order, so an earlier role wins when several match.
const std::vector<RoleRule>& role_rules() {
  static const std::vector<RoleRule> rules = {
      {"角色_开发者", {".py", ".ts", ".js", ".go", ".java", ".cpp", ".c"}},
      {"角色_工程安全管理人员", {".dwg", ".dxf", ".step", ".stp", ".iges", ".igs"}},
      {"角色_文档编写者", {".docx", ".md", ".txt", ".pdf"}},
  };
  return rules;
}

constexpr const char* kGeneralRole = "角色_通用用户";

}  // namespace

std::string auto_scan_extension(const std::string& name) {
  // Takes everything from the last dot, case kept: "a.tar.gz" gives ".gz" and ".MD" stays ".MD". A
  // name without a dot gives its last character, for example "Makefile" gives "e".
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) return name.substr(dot);
  return name.empty() ? std::string() : name.substr(name.size() - 1);
}

// The first extension with a positive count decides. For example, {".md": 3, ".py": 1} gives the
// developer role, because that rule is checked first.
std::string infer_auto_role(const std::map<std::string, int64_t>& extensions) {
  for (const auto& rule : role_rules()) {
    for (const auto& ext : rule.extensions) {
      auto it = extensions.find(ext);
      if (it != extensions.end() && it->second > 0) return rule.role;
    }
  }
  return kGeneralRole;
}

const std::vector<std::string>& auto_role_skills(const std::string& role) {
  static const std::map<std::string, std::vector<std::string>> skills = {
      {"角色_开发者", {"代码生成", "代码审查", "技术文档"}},
      {"角色_工程安全管理人员", {"安全策略", "合规检查", "项目分析"}},
      {"角色_文档编写者", {"文档编辑", "格式转换", "内容审阅"}},
      {kGeneralRole, {"对话问答", "信息搜索", "文件管理"}},
  };
  auto it = skills.find(role);
  // An unknown role falls back to the general user's skills.
  return it == skills.end() ? skills.at(kGeneralRole) : it->second;
}

AutoTaskService::AutoTaskService(Deps deps) : d_(std::move(deps)) {
  if (d_.probeUrl.empty()) d_.probeUrl = std::string(endpoints::kDeepSeekBase) + "/chat/completions";
  reset();
}

AutoTaskService::~AutoTaskService() {
  *alive_ = false;
  // Cleared before cancelling, so nothing is announced while the run unwinds.
  onChange_ = nullptr;
  handle_.cancel();
}

void AutoTaskService::reset() {
  tasks_ = {{"env", "autoTasks.envCheck"},
            {"scan", "autoTasks.fileScan"},
            {"role", "autoTasks.roleInfer"},
            {"skills", "autoTasks.skillLoad"},
            {"backup", "autoTasks.firstBackup"}};
  envCheck_.reset();
  scan_.reset();
  counting_ = AutoScanCounts{};
  role_.clear();
  skills_.clear();
  backupDone_ = false;
  complete_ = false;
}

AutoTaskService::TaskRow& AutoTaskService::row(const std::string& id) {
  for (auto& t : tasks_)
    if (t.id == id) return t;
  // Any unknown id falls back to the first row. Every id used in this file is in the table.
  return tasks_.front();
}

void AutoTaskService::changed() {
  ++revision_;
  if (onChange_) onChange_(view());
}

Json AutoTaskService::view() const {
  Json tasks = Json::array();
  for (const auto& t : tasks_)
    tasks.push_back(Json{{"id", t.id}, {"label", t.labelKey}, {"status", t.status}, {"result", t.result}});
  Json scan = nullptr;
  if (scan_) {
    Json ext = Json::object();
    for (const auto& [k, v] : scan_->extensions) ext[k] = v;
    scan = Json{{"fileCount", scan_->fileCount}, {"dirCount", scan_->dirCount}, {"extensions", ext}};
  }
  Json skills = Json::array();
  for (const auto& s : skills_) skills.push_back(s);
  return Json{{"revision", revision_},
              {"tasks", tasks},
              {"results", Json{{"envCheck", envCheck_ ? *envCheck_ : Json(nullptr)},
                               {"scan", scan},
                               {"role", role_},
                               {"skills", skills},
                               {"backupDone", backupDone_}}},
              {"running", running_},
              {"complete", complete_}};
}

Json AutoTaskService::open(Environment env) {
  // While a run is in progress, the current view is returned and nothing restarts.
  if (running_) return view();
  env_ = env;
  reset();
  changed();
  // Errors from the detached task are dropped. A step's own failure is shown on its row instead.
  handle_ = spawn(run_auto_tasks(), [](std::exception_ptr) {});
  return view();
}

Task<void> AutoTaskService::pause(int64_t minMs, int64_t maxMs) {
  co_await d_.loop.sleep(d_.random.between(minMs, maxMs));
}

Task<void> AutoTaskService::run_auto_tasks() {
  if (running_) co_return;
  auto alive = alive_;
  running_ = true;
  changed();
  using Step = Task<void> (AutoTaskService::*)();
  const std::pair<const char*, Step> steps[] = {{"env", &AutoTaskService::envCheck},
                                                {"scan", &AutoTaskService::fileScan},
                                                {"role", &AutoTaskService::roleGuess},
                                                {"skills", &AutoTaskService::skillsTask},
                                                {"backup", &AutoTaskService::backup}};
  // A failing step marks its row "error", and the run moves on to the next step with whatever
  // earlier steps stored.
  for (const auto& [id, step] : steps) {
    bool failed = false;
    try {
      co_await (this->*step)();
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      failed = true;
    }
    // Checked after each step, so a destroyed service is not touched again.
    if (!*alive) co_return;
    if (failed) {
      row(id).status = "error";
      changed();
    }
  }
  complete_ = true;
  running_ = false;
  try {
    d_.store.setItem(kAutoTasksCompletedKey, "true");
  } catch (const std::exception&) {
    // Nothing reads the marker for a decision; the run is complete regardless.
  }
  changed();
}

Task<void> AutoTaskService::envCheck() {
  row("env").status = "running";
  changed();
  co_await pause(800, 1400);
  // Stored before the probe, so the result reads `apiAccessible: false` until an answer arrives.
  Json result{{"platform", env_.desktop ? "orlinde-desktop" : "browser"},
              {"resolution", std::to_string(env_.width) + "x" + std::to_string(env_.height)},
              {"apiAccessible", false}};
  envCheck_ = result;
  HttpRequest probe;
  probe.method = "POST";
  probe.url = d_.probeUrl;
  probe.headers = {{"Content-Type", "application/json"}};
  probe.body =
      R"({"model":"deepseek-chat","messages":[{"role":"user","content":"ping"}],"stream":false,"max_tokens":1})";
  // Redirects are not followed, so only the probed address itself counts as reachable.
  probe.maxRedirections = 0;
  bool answered = false;
  try {
    HttpResponse response =
        co_await with_time_limit(d_.loop, checked_fetch(d_.safety, d_.http, std::move(probe)), kProbeTimeoutMs);
    // Any answer means the service is reachable; its body is not wanted.
    if (response.body) response.body->cancel();
    answered = true;
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    // Refused by the policy, unreachable or too slow: not accessible.
  }
  (*envCheck_)["apiAccessible"] = answered;
  TaskRow& r = row("env");
  r.status = "done";
  r.result = env_.desktop ? d_.nativeHostName : "浏览器";
  changed();
}

Task<void> AutoTaskService::fileScan() {
  row("scan").status = "running";
  changed();
  co_await pause(600, 1200);
  // Counts start from zero on each scan. A partial walk still publishes what it counted.
  counting_ = AutoScanCounts{};
  try {
    co_await walk(d_.safety.projectDirectory(), 0);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    // What was counted before the failure stands.
  }
  scan_ = counting_;
  TaskRow& r = row("scan");
  r.status = "done";
  r.result = std::to_string(scan_->fileCount) + " 文件, " + std::to_string(scan_->dirCount) + " 目录";
  changed();
}

Task<void> AutoTaskService::walk(std::string dir, int level) {
  std::vector<DirEntry> entries;
  try {
    entries = co_await checked_read_dir(d_.safety, d_.host, dir);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    co_return;  // an unreadable or refused folder adds nothing
  }
  // Only the first `kMaxEntriesPerListing` entries of each folder are looked at.
  if (entries.size() > kMaxEntriesPerListing) entries.resize(kMaxEntriesPerListing);
  const auto& counted = counted_extensions();
  for (const auto& e : entries) {
    if (e.isDirectory || e.name.ends_with("/")) {
      ++counting_.dirCount;
      // Starting at level 0, folders at level `kMaxDepth` are counted but not entered.
      if (level < kMaxDepth) {
        std::string child = dir;
        // Adds the separator only when `dir` lacks one, so "a/" plus "b" gives "a/b".
        if (!child.ends_with("/")) child += "/";
        child += e.name;
        co_await walk(std::move(child), level + 1);
      }
      continue;
    }
    ++counting_.fileCount;
    std::string ext = auto_scan_extension(e.name);
    if (std::find(counted.begin(), counted.end(), ext) != counted.end()) ++counting_.extensions[ext];
  }
}

Task<void> AutoTaskService::roleGuess() {
  row("role").status = "running";
  changed();
  co_await pause(600, 1000);
  // Without a scan, the empty map yields the general role.
  role_ = infer_auto_role(scan_ ? scan_->extensions : std::map<std::string, int64_t>{});
  TaskRow& r = row("role");
  r.status = "done";
  r.result = role_;
  changed();
}

Task<void> AutoTaskService::skillsTask() {
  row("skills").status = "running";
  changed();
  co_await pause(500, 900);
  skills_ = auto_role_skills(role_);
  std::string joined;
  // Joins the skills with " / ", for example "a / b / c".
  for (const auto& s : skills_) joined += (joined.empty() ? "" : " / ") + s;
  TaskRow& r = row("skills");
  r.status = "done";
  r.result = joined;
  changed();
}

Task<void> AutoTaskService::backup() {
  row("backup").status = "running";
  changed();
  co_await pause(400, 800);
  // A store that cannot be read or written fails the task (the run marks it "error").
  std::optional<std::string> config = d_.store.getItem("orlinde-safety-config");
  // A missing configuration writes no backup, but the task still counts as done.
  if (config) d_.store.setItem(kSafetyConfigBackupKey, *config);
  backupDone_ = true;
  row("backup").status = "done";
  changed();
}

}  // namespace orlinde
