/*
 * Exercises the profile page end to end over a real temporary folder tree, an in-memory store, a
 * safety policy rooted at a temporary home, and a manually stepped loop. Each test drives page
 * actions such as open, scan, adjust, chooseRole, confirm, skip and reset. It runs the loop until
 * the page is no longer busy, then checks the returned view, the pushed change events, the stored
 * profile and the written config file. reopen builds a fresh page over the same store, vault and
 * index, which is how persistence across openings is checked.
 */
#include "profile/profile_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/local_store.hpp"
#include "knowledge/knowledge_search.hpp"
#include "knowledge/vault.hpp"
#include "platform/fs_ops.hpp"
#include "profile/yaml_config.hpp"
#include "safety/safety_service.hpp"
#include "support/fake_host.hpp"
#include "support/run_task.hpp"

namespace orlinde {
namespace {

using testing::FakeHostServices;
using testing::run_task;
using testing::TempDir;

// Lists a folder, then removes `victim` (as if the user deleted it meanwhile).
class VanishingHost : public FakeHostServices {
 public:
  using FakeHostServices::FakeHostServices;
  // Path to delete on the next read_dir. std::exchange empties it, so only the first listing after
  // it is set removes the folder.
  std::string victim;
  Task<std::vector<DirEntry>> read_dir(std::string path) override {
    std::vector<DirEntry> entries = co_await FakeHostServices::read_dir(path);
    // The listing is taken before the removal, so the scanner gets entries that no longer exist
    // when it goes to read them.
    if (!victim.empty()) std::filesystem::remove_all(std::exchange(victim, ""));
    co_return entries;
  }
};

struct PageFixture : ::testing::Test {
  TempDir tmp;
  ManualLoop loop;
  VanishingHost host{loop, tmp.file("appdata")};
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  SafetyService policy{*store, tmp.file("appdata"), tmp.file("home")};
  std::string project = tmp.file("home/Company/project");
  std::string vaultDir = project + "/vault";
  // Built with an empty path, so there is no vault until seedVault or a test sets one.
  ObsidianVault vault{policy, host, *store, ""};
  KnowledgeSearch index{loop, *store};
  // Every view the page pushes through onChange, in order. Tests use it to find progress phases,
  // to check that revisions grow, and to show that refused writes emit nothing.
  std::vector<Json> events;
  std::unique_ptr<ProfilePage> page;

  PageFixture() {
    std::filesystem::create_directories(project);
    tmp.write("home/Company/project/web-app/package.json", R"({"name":"web"})");
    tmp.write("home/Company/project/web-app/src/main.ts", "export const a = 1;");
    reopen();
  }
  // Replaces the page but keeps the store, vault, index and host, so what the new page shows after
  // open must come from what the old one persisted. Each call registers a new listener on the same
  // events vector.
  void reopen() {
    page = std::make_unique<ProfilePage>(ProfilePage::Services{
        loop, *store, policy, host, vault, index,
        make_service_resolver({"agent-protocol", "deepseek", "obsidian-vault", "knowledge-search", "rag-pipeline",
                               "safety-service", "device-identity"})});
    page->onChange([this](const Json& v) { events.push_back(v); });
  }
  // Steps the manual loop until the page reports idle. The ten-second bound turns a hang into a
  // test failure.
  void settle() { ASSERT_TRUE(loop.runUntil([&] { return !page->busy(); }, std::chrono::seconds(10))); }
  Json open() {
    page->open();
    settle();
    return page->view();
  }
  Json scan(const std::string& folder) {
    page->scan(folder);
    settle();
    return page->view();
  }
  // Five notes under the cc folder and two under the hermes folder. With folder hits weighing 3
  // this gives scores 15 and 6, so the second role's confidence is 6 / 15 = 0.4.
  void seedVault() {
    for (int i = 0; i < 5; ++i) tmp.write("home/Company/project/vault/01-CC专用/n" + std::to_string(i) + ".md", "hello");
    for (int i = 0; i < 2; ++i) tmp.write("home/Company/project/vault/02-小黑专用/n" + std::to_string(i) + ".md", "hello");
    vault.setVaultPath(vaultDir);
  }
  // Reads the profile straight from the store, bypassing the page, so tests see what was
  // persisted. It yields nullopt when nothing is stored.
  std::optional<Json> storedProfile() {
    auto text = store->getItem(kProfileKey);
    return text ? parse_json(*text) : std::nullopt;
  }
};

TEST_F(PageFixture, WithoutVaultNothingIsInferred) {
  Json v = open();
  EXPECT_FALSE(v["hasVault"]);
  EXPECT_TRUE(v["roles"]["results"].empty());
  EXPECT_TRUE(v["skills"]["records"].empty());
  EXPECT_EQ(v["analysis"]["status"], "idle");
  EXPECT_EQ(v["analysis"]["defaultFolder"], project);  // the configured project folder
  EXPECT_EQ(v["roles"]["catalogue"].size(), 5u);
  // A vault path that no longer exists counts as none.
  vault.setVaultPath(project + "/gone");
  EXPECT_FALSE(open()["hasVault"]);
}

TEST_F(PageFixture, ARecordedVaultGivesRolesAndTheBestRolesSkills) {
  seedVault();
  Json v = open();
  EXPECT_TRUE(v["hasVault"]);
  EXPECT_TRUE(index.bound());  // the program's own index, initialised once
  ASSERT_EQ(v["roles"]["results"].size(), 2u);
  EXPECT_EQ(v["roles"]["results"][0]["roleId"], "cc");
  EXPECT_EQ(v["roles"]["results"][1]["confidence"], 0.4);
  const Json& records = v["skills"]["records"];
  ASSERT_EQ(records.size(), 5u);  // the cc set
  EXPECT_EQ(records[0]["status"], "loaded");
  EXPECT_FALSE(v["roles"]["loading"]);
  EXPECT_FALSE(v["connecting"]);
  // Revisions only grow.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i]["revision"], events[i - 1]["revision"]);
}

TEST_F(PageFixture, TheRoleChoiceTogglesAndSurvivesReopening) {
  open();
  // chooseRole returns the view synchronously, so the choice is checked without settling the loop.
  EXPECT_TRUE(page->chooseRole("hermes")["roles"]["choice"] == "hermes");
  reopen();
  EXPECT_EQ(open()["roles"]["choice"], "hermes");
  EXPECT_TRUE(page->chooseRole("hermes")["roles"]["choice"].is_null());  // chosen again: removed
  page->chooseRole("codex");
  EXPECT_TRUE(page->clearRole()["roles"]["choice"].is_null());
  // Clearing leaves an empty JSON object under the key rather than deleting it.
  EXPECT_EQ(store->getItem(kRoleOverridesKey), "{}");
}

TEST_F(PageFixture, AScanShowsProgressStoresTheProfileAndWritesTheConfigFile) {
  open();
  // The padding spaces are trimmed before scanning, as the folder check two lines down shows.
  Json v = scan("  " + project + "/web-app  ");
  EXPECT_EQ(v["analysis"]["status"], "done");
  EXPECT_EQ(v["analysis"]["folder"], project + "/web-app");
  const Json& profile = v["analysis"]["profile"];
  EXPECT_EQ(profile["industry"], "软件开发");
  // Indicators list the file name and the extension that identified the project type, in that
  // order.
  EXPECT_EQ(profile["projectTypes"][0]["indicators"], (Json{"package.json", ".ts"}));
  EXPECT_TRUE(profile["confirmed"]);
  bool sawProgress = false;
  // Progress appears only in the pushed events, because the view read after settle already shows
  // the finished state.
  for (const auto& e : events) sawProgress = sawProgress || (e["analysis"]["progress"].is_object() &&
                                                             e["analysis"]["progress"]["phase"] == "reading-files");
  EXPECT_TRUE(sawProgress);
  ASSERT_TRUE(storedProfile());
  EXPECT_EQ((*storedProfile())["scannedDir"], project + "/web-app");
  EXPECT_TRUE((*storedProfile())["confirmed"]);

  // The config file is written under the host's app-data folder, not inside the scanned project.
  Json config = parse_yaml(fs::read_file(tmp.file("appdata/config/config.yaml")));
  EXPECT_EQ(config["userProfile"]["industry"], "软件开发");
  EXPECT_EQ(config["schemaVersion"], "v1");

  // The stored profile is what the next opening shows.
  reopen();
  Json again = open();
  EXPECT_EQ(again["analysis"]["status"], "done");
  EXPECT_EQ(again["analysis"]["profile"]["industry"], "软件开发");
}

TEST_F(PageFixture, AdjustmentsSplitTheTechnologiesAndRecordTheEdits) {
  // Splits on the ASCII comma and the two CJK comma forms, trims spaces including the ideographic
  // space, and drops empty pieces. A trailing comma or an input of separators alone therefore adds
  // nothing.
  EXPECT_EQ(split_tech_stack("Python，Go、 Rust,"), (std::vector<std::string>{"Python", "Go", "Rust"}));
  EXPECT_EQ(split_tech_stack(" , ，\u3000"), std::vector<std::string>{});
  open();
  scan(project + "/web-app");
  // Industry is trimmed, the empty role leaves the scanned role in place, and userEdits records
  // only the fields that changed.
  Json v = page->adjust("  金融  ", "", "Python，Go、 Rust,");
  const Json& p = v["analysis"]["profile"];
  EXPECT_EQ(p["industry"], "金融");
  EXPECT_EQ(p["role"], "软件开发者");  // unchanged: nothing typed
  EXPECT_EQ(p["techStack"], (Json{"Python", "Go", "Rust"}));
  EXPECT_EQ(p["userEdits"], (Json{{"industry", "金融"}, {"techStack", {"Python", "Go", "Rust"}}}));
  EXPECT_EQ((*storedProfile())["techStack"], (Json{"Python", "Go", "Rust"}));

  // All three fields cleared: nothing changes but the confirmation.
  Json same = page->adjust("", " ", "")["analysis"]["profile"];
  EXPECT_EQ(same["industry"], "金融");
  EXPECT_EQ(same["techStack"], (Json{"Python", "Go", "Rust"}));
  // userEdits reflects the latest adjustment only, so a blank adjustment empties it instead of
  // keeping the earlier edits.
  EXPECT_EQ(same["userEdits"], Json::object());
  EXPECT_TRUE(same["confirmed"]);
}

// With the store full, an adjustment or a role choice fails with the store's
// error and the page goes on showing what is stored.
TEST_F(PageFixture, ChangesTheStoreRefusesFailAndLeaveTheStoredState) {
  open();
  scan(project + "/web-app");
  page->chooseRole("cc");
  // Snapshots taken before the quota drops, for comparison after the refused writes.
  const Json shown = page->view();
  const Json profile = *storedProfile();
  const size_t eventsBefore = events.size();
  store->setQuota(0);  // every write is refused, a smaller value too

  EXPECT_THROW(page->adjust("金融", "分析师", "Go"), StoreFullError);
  EXPECT_THROW(page->chooseRole("codex"), StoreFullError);
  EXPECT_THROW(page->chooseRole("cc"), StoreFullError);  // removing the choice is a write too
  EXPECT_THROW(page->clearRole(), StoreFullError);
  EXPECT_EQ(page->view()["analysis"]["profile"], shown["analysis"]["profile"]);
  EXPECT_EQ(page->view()["roles"]["choice"], "cc");
  // The unchanged revision and event count show the page did not update its state ahead of the
  // failed write.
  EXPECT_EQ(page->view()["revision"], shown["revision"]);
  EXPECT_EQ(events.size(), eventsBefore);
  EXPECT_EQ(*storedProfile(), profile);

  store->setQuota(LocalStore::kDefaultQuotaBytes);
  // Restoring the quota and reopening shows that the store, not the old page object, still holds
  // the earlier choice and profile.
  reopen();
  Json v = open();
  EXPECT_EQ(v["roles"]["choice"], "cc");
  EXPECT_EQ(v["analysis"]["profile"]["industry"], profile["industry"]);
}

TEST_F(PageFixture, ConfirmingWritesTheProfileIntoTheConfigFile) {
  // A stored, unconfirmed profile with a field the page does not use. Confirming must keep that
  // field when it rewrites the profile.
  store->setItem(kProfileKey, R"({"industry":"设计创意","scannedAt":"2024-01-01T00:00:00.000Z","confirmed":false,)"
                              R"("futureField":{"kept":true}})");
  Json v = open();
  EXPECT_EQ(v["analysis"]["status"], "done");
  // confirm is a task, so it is run to completion on the loop instead of settled through busy().
  run_task(loop, page->confirm());
  EXPECT_TRUE((*storedProfile())["confirmed"]);
  EXPECT_EQ((*storedProfile())["futureField"]["kept"], true);
  Json config = parse_yaml(fs::read_file(tmp.file("appdata/config/config.yaml")));
  EXPECT_EQ(config["userProfile"]["industry"], "设计创意");
}

TEST_F(PageFixture, BadStoredValuesAreIgnored) {
  // Invalid JSON, a non-object, an object without scannedAt and one with an empty scannedAt. Each
  // must leave the page idle with no profile.
  for (const char* stored : {"not json", "[1,2]", R"({"industry":"x"})", R"({"scannedAt":""})"}) {
    store->setItem(kProfileKey, stored);
    Json v = open();
    EXPECT_EQ(v["analysis"]["status"], "idle") << stored;
    EXPECT_TRUE(v["analysis"]["profile"].is_null()) << stored;
  }
}

TEST_F(PageFixture, ScanFailuresShowTheErrorAndRetryReturnsToIdle) {
  open();
  store->setItem(kProfileKey, R"({"industry":"before","scannedAt":"2024-01-01T00:00:00.000Z"})");
  Json v = scan(tmp.file("home/Company"));  // outside the project folder
  EXPECT_EQ(v["analysis"]["status"], "error");
  EXPECT_NE(v["analysis"]["error"].get<std::string>(), "");
  EXPECT_EQ((*storedProfile())["industry"], "before");  // the stored profile stays the previous one
  // reset returns the view with the error state cleared.
  EXPECT_EQ(page->reset()["analysis"]["status"], "idle");

  v = scan(project + "/missing");
  EXPECT_EQ(v["analysis"]["error"], "目录不存在: " + project + "/missing");
  // The page shows the failure in its own language from the code and its values.
  EXPECT_EQ(v["analysis"]["errorInfo"]["code"], "DIR_NOT_FOUND");
  EXPECT_EQ(v["analysis"]["errorInfo"]["params"]["path"], project + "/missing");
  page->reset();

  // The folder is deleted while it is being walked.
  tmp.write("home/Company/project/doomed/sub/a.md", "x");
  // Set after the file is written, so the folder disappears during the scanner's own listing of
  // it.
  host.victim = project + "/doomed";
  v = scan(project + "/doomed");
  EXPECT_EQ(v["analysis"]["status"], "error");
  // The vanished folder leaves no collected files, which surfaces as EMPTY_FOLDER rather than
  // DIR_NOT_FOUND.
  EXPECT_EQ(v["analysis"]["errorInfo"]["code"], "EMPTY_FOLDER");
  EXPECT_TRUE(page->reset()["analysis"]["errorInfo"].is_null());
}

TEST_F(PageFixture, AConfigFileThatDoesNotParseIsNotOverwritten) {
  // An unclosed flow sequence, so the file does not parse as YAML.
  const std::string broken = "theme: [dark\n";
  tmp.write("appdata/config/config.yaml", broken);
  open();
  Json v = scan(project + "/web-app");
  EXPECT_EQ(v["analysis"]["status"], "done");
  EXPECT_TRUE(storedProfile());
  // The profile is still stored while the config file stays byte for byte as it was.
  EXPECT_EQ(fs::read_file(tmp.file("appdata/config/config.yaml")), broken);
  run_task(loop, page->confirm());
  EXPECT_EQ(fs::read_file(tmp.file("appdata/config/config.yaml")), broken);
}

TEST_F(PageFixture, SkipAndReAnalyze) {
  open();
  // skip marks the analysis done without producing a profile.
  Json v = page->skip();
  EXPECT_EQ(v["analysis"]["status"], "done");
  EXPECT_TRUE(v["analysis"]["profile"].is_null());
  EXPECT_EQ(page->reset()["analysis"]["status"], "idle");
  EXPECT_EQ(page->scan("   ")["analysis"]["status"], "idle");  // an empty folder does nothing
}

}  // namespace
}  // namespace orlinde
