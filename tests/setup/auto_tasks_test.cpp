/*
 * Drives the automatic setup tasks from start to end on a manual event loop with virtual time. It
 * uses a scripted HTTP client, an in-memory store and a temporary home folder. The Tasks fixture
 * builds the service in reopen() from the shared dependencies. run() opens a visit, then
 * alternates between draining ready work and moving the clock 10 ms until the service stops
 * running. Each test puts files under the project folder or a safety record in the store before
 * run(), then reads task statuses and results from the view it gets back.
 */
#include "setup/auto_tasks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/local_store.hpp"
#include "platform/event_loop.hpp"
#include "platform/http_client.hpp"
#include "platform/random.hpp"
#include "safety/safety_service.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

using testing::FakeHostServices;
using testing::TempDir;

// Answers every request with `status` (after `delayMs` of virtual time), or
// fails like a refused connection when `status` is 0. Nothing leaves the
// machine: the probe's real address is only recorded.
class ScriptedHttp : public HttpClient {
 public:
  explicit ScriptedHttp(EventLoop& loop) : loop_(loop) {}
  int status = 401;
  int64_t delayMs = 0;
  std::vector<HttpRequest> sent;
  // The request is recorded before any wait or failure, so `sent` also counts requests that later
  // time out or are refused.
  Task<HttpResponse> send(HttpRequest request) override {
    sent.push_back(request);
    // The sleep is on the loop's virtual clock, so the delay only passes as run() advances time:
    // 6000 ms outlasts the probe's 5 s bound, while 4900 ms fits inside it.
    if (delayMs) co_await loop_.sleep(delayMs);
    if (status == 0) throw HttpError("Connection refused");
    HttpResponse r;
    r.status = status;
    co_return r;
  }

 private:
  EventLoop& loop_;
};

struct Tasks : ::testing::Test {
  TempDir tmp;
  ManualLoop loop;
  // The host and the policy share the appdata path, and the policy is also given the home folder
  // that the project path lies under.
  FakeHostServices host{loop, tmp.file("appdata")};
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  SafetyService policy{*store, tmp.file("appdata"), tmp.file("home")};
  ScriptedHttp http{loop};
  // A fixed seed keeps whatever the service draws from `random` the same on every run.
  SeededRandom random{7};
  std::string project = tmp.file("home/Company/project");
  std::unique_ptr<AutoTaskService> tasks;

  Tasks() { reopen(); }
  // Builds a new service object over the same store, policy, loop and HTTP client, so only what
  // those hold carries over.
  void reopen() {
    tasks = std::make_unique<AutoTaskService>(
        AutoTaskService::Deps{loop, *store, policy, host, http, random, "Orlinde 桌面版"});
  }
  // One page visit to its end; the pauses are at most 5.2 s in all.
  Json run(AutoTaskService::Environment env = {false, 1280, 800}) {
    tasks->open(env);
    // 2000 rounds of 10 ms make 20 s of virtual time, far past the 5.2 s of pauses. A service that
    // never finishes fails the completion check instead of hanging the test.
    for (int i = 0; i < 2000 && tasks->running(); ++i) {
      // The condition runs pending work itself and holds once a pass finds nothing to run; 50 ms
      // caps the real time spent in one round.
      loop.runUntil([&] { return loop.runPending() == 0; }, std::chrono::milliseconds(50));
      loop.advance(10);
    }
    EXPECT_TRUE(tasks->complete());
    return tasks->view();
  }
  static std::vector<std::string> statuses(const Json& v) {
    std::vector<std::string> out;
    for (const auto& t : v["tasks"]) out.push_back(t["status"]);
    return out;
  }
  // A missing id gives "?", so an absent task shows up as a plain mismatch.
  static std::string result(const Json& v, const std::string& id) {
    for (const auto& t : v["tasks"])
      if (t["id"] == id) return t["result"];
    return "?";
  }
};

// One "done" for each of the five tasks the view lists.
const std::vector<std::string> kAllDone(5, "done");

TEST_F(Tasks, AHomeFixtureRunsAllFiveTasks) {
  // The expected 13 files are main.py, the ten notes, data.json and pic.png; the 3 folders are
  // app, notes and notes/deep.
  tmp.write("home/Company/project/app/main.py", "print(1)");
  for (int i = 0; i < 10; ++i) tmp.write("home/Company/project/notes/n" + std::to_string(i) + ".md", "x");
  tmp.write("home/Company/project/notes/deep/data.json", "{}");
  tmp.write("home/Company/project/pic.png", "");
  std::string config = R"({"level":"basic","fileAccess":"all","networkAccess":"all","configured":true})";
  // Full network access lets the probe be sent, and the backup task is expected to copy this exact
  // text.
  store->setItem("orlinde-safety-config", config);

  // The true flag gives the desktop platform and the desktop name in the env result, and the size
  // becomes "1920x1080".
  Json v = run({true, 1920, 1080});
  EXPECT_EQ(statuses(v), kAllDone);
  EXPECT_EQ(result(v, "env"), "Orlinde 桌面版");
  EXPECT_EQ(result(v, "scan"), "13 文件, 3 目录");
  // The developer rule is tested first, whatever else is there.
  EXPECT_EQ(result(v, "role"), "角色_开发者");
  EXPECT_EQ(result(v, "skills"), "代码生成 / 代码审查 / 技术文档");
  EXPECT_EQ(result(v, "backup"), "");
  Json r = v["results"];
  EXPECT_EQ(r["envCheck"],
            (Json{{"platform", "orlinde-desktop"}, {"resolution", "1920x1080"}, {"apiAccessible", true}}));
  // The extension table leaves out .png, even though pic.png is counted among the files.
  EXPECT_EQ(r["scan"]["extensions"], (Json{{".json", 1}, {".md", 10}, {".py", 1}}));
  EXPECT_TRUE(r["backupDone"]);
  EXPECT_EQ(store->getItem(kSafetyConfigBackupKey), config);
  EXPECT_EQ(store->getItem(kAutoTasksCompletedKey), "true");

  // The probe: a POST without authorisation.
  ASSERT_EQ(http.sent.size(), 1u);
  EXPECT_EQ(http.sent[0].url, "https://api.deepseek.com/chat/completions");
  EXPECT_EQ(http.sent[0].method, "POST");
  // ScriptedHttp answers 401 by default, and envCheck above still reads apiAccessible true.
  EXPECT_EQ(http.sent[0].headers, (HeaderList{{"Content-Type", "application/json"}}));
  EXPECT_EQ(
      parse_json(*http.sent[0].body),
      parse_json(
          R"({"model":"deepseek-chat","messages":[{"role":"user","content":"ping"}],"stream":false,"max_tokens":1})"));

  // A new visit starts over with fresh results.
  tasks->open({});
  // No run() follows open(), so the view already shows the scan task back at pending with a null
  // result.
  v = tasks->view();
  EXPECT_EQ(statuses(v)[1], "pending");
  EXPECT_TRUE(v["results"]["scan"].is_null());
}

TEST_F(Tasks, AMissingProjectFolderGivesTheGeneralUser) {
  // There are no files and no stored config, and the default false flag gives the browser
  // platform.
  Json v = run();
  EXPECT_EQ(statuses(v), kAllDone);
  EXPECT_EQ(result(v, "env"), "浏览器");
  EXPECT_EQ(v["results"]["envCheck"]["platform"], "browser");
  EXPECT_EQ(result(v, "scan"), "0 文件, 0 目录");
  EXPECT_EQ(result(v, "role"), "角色_通用用户");
  EXPECT_EQ(result(v, "skills"), "对话问答 / 信息搜索 / 文件管理");
  // No safety record: nothing to back up, the task still ends well.
  EXPECT_TRUE(v["results"]["backupDone"]);
  EXPECT_FALSE(store->getItem(kSafetyConfigBackupKey));
}

TEST_F(Tasks, ListingsAreCutAt200AndLevel3IsCountedButNotEntered) {
  // 250 files sit in one folder, and only 200 of them are expected to be listed.
  for (int i = 0; i < 250; ++i) tmp.write("home/Company/project/many/f" + std::to_string(i) + ".txt", "");
  tmp.write("home/Company/project/a/b/c/in-c.md", "");
  tmp.write("home/Company/project/a/b/c/d/in-d.md", "");
  Json v = run();
  // 200 of "many", "in-c.md"; directories many, a, b, c, d.
  EXPECT_EQ(result(v, "scan"), "201 文件, 5 目录");
  EXPECT_EQ(v["results"]["scan"]["extensions"], (Json{{".md", 1}, {".txt", 200}}));
  EXPECT_EQ(result(v, "role"), "角色_文档编写者");
}

TEST_F(Tasks, NamesAreComparedWithCase) {
  tmp.write("home/Company/project/README", "");
  tmp.write("home/Company/project/NOTES.MD", "");
  Json v = run();
  EXPECT_EQ(result(v, "scan"), "2 文件, 0 目录");
  EXPECT_EQ(v["results"]["scan"]["extensions"], Json::object());
  EXPECT_EQ(result(v, "role"), "角色_通用用户");
}

// With no dot, the last character stands as the extension; a leading or trailing dot is kept with
// what follows it.
TEST(AutoScanExtension, FromTheLastDotOrTheLastCharacter) {
  const std::pair<const char*, const char*> rows[] = {
      {"main.py", ".py"}, {"a.tar.gz", ".gz"}, {"README", "E"}, {"NOTES.MD", ".MD"}, {".env", ".env"}, {"x.", "."},
  };
  for (const auto& [name, ext] : rows) EXPECT_EQ(auto_scan_extension(name), ext) << name;
}

// The probe's answer decides only `apiAccessible`; the task ends "done" in every case.
TEST_F(Tasks, TheProbeIsBoundedAndGuarded) {
  struct Row {
    const char* trace;
    const char* config;  // null: none stored
    int status;
    int64_t delayMs;
    bool accessible;
    size_t sent;
  };
  // Only a refused connection, an answer later than 5 s or a denial by policy give false; a 500
  // still counts. The strict row sends nothing at all.
  const Row rows[] = {
      {"an error status is still an answer", nullptr, 500, 0, true, 1},
      {"refused connection", nullptr, 0, 0, false, 1},
      {"no answer within 5 s", nullptr, 200, 6000, false, 1},
      {"an answer just in time", nullptr, 200, 4900, true, 1},
      {"strict level denies before sending", R"({"level":"strict","fileAccess":"app","networkAccess":"local"})", 200, 0,
       false, 0},
  };
  for (const auto& row : rows) {
    // Each row starts with no stored config, so an earlier row's record cannot leak into the next
    // one.
    store->removeItem("orlinde-safety-config");
    if (row.config) store->setItem("orlinde-safety-config", row.config);
    // Makes the policy drop the config it read earlier, so this row's stored record is the one it
    // reads.
    policy.invalidate_safety_config();
    http.sent.clear();
    http.status = row.status;
    http.delayMs = row.delayMs;
    Json v = run();
    EXPECT_EQ(v["results"]["envCheck"]["apiAccessible"], row.accessible) << row.trace;
    EXPECT_EQ(statuses(v)[0], "done") << row.trace;
    EXPECT_EQ(http.sent.size(), row.sent) << row.trace;
  }
}

TEST_F(Tasks, AFullStoreFailsOnlyTheBackup) {
  // The stored record takes 102 characters of the 200 quota, and the test expects the backup copy
  // not to fit, so only the last task ends in error while the visit still completes.
  store->setQuota(200);
  store->setItem("orlinde-safety-config", std::string(100, ' ') + "{}");
  Json v = run();
  EXPECT_EQ(statuses(v), (std::vector<std::string>{"done", "done", "done", "done", "error"}));
  EXPECT_FALSE(v["results"]["backupDone"]);
  EXPECT_TRUE(v["complete"]);
  EXPECT_FALSE(store->getItem(kSafetyConfigBackupKey));
}

}  // namespace
}  // namespace orlinde
