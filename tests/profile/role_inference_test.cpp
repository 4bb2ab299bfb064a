/*
 * Tests role inference over a vault folder. Notes are scored per role from folder names, titles
 * and headings, and content, and confidence is relative to the best role. Each test builds
 * RoleInference over the same store, policy and host, sometimes with a worker pool, and runs infer
 * as a task on the manual loop. Manual overrides are kept in the store under kRoleOverridesKey, so
 * a new RoleInference sees what an earlier one set. The last two suites test the first-segment
 * folder rule and the keyword matcher on their own.
 */
#include "profile/role_inference.hpp"

#include "platform/worker_pool.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/local_store.hpp"
#include "knowledge/vault.hpp"
#include "profile/keyword_matcher.hpp"
#include "safety/safety_service.hpp"
#include "support/fake_host.hpp"
#include "support/run_task.hpp"

namespace orlinde {
namespace {

using testing::FakeHostServices;
using testing::run_task;
using testing::TempDir;

struct RoleFixture : ::testing::Test {
  TempDir tmp;
  ManualLoop loop;
  FakeHostServices host{loop, tmp.file("appdata")};
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  SafetyService policy{*store, tmp.file("appdata"), tmp.file("home")};
  std::string vaultDir = tmp.file("home/Company/project/vault");
  // The vault gets its path at construction here, unlike in the page tests.
  ObsidianVault vault{policy, host, *store, vaultDir};

  // The hidden dot folder exists from the start; the first test puts a note there that must not
  // count.
  RoleFixture() { std::filesystem::create_directories(vaultDir + "/.obsidian"); }
  void note(const std::string& rel, const std::string& text = "hello") { tmp.write("home/Company/project/vault/" + rel, text); }
  std::vector<RoleMatch> infer(RoleInference& r) { return run_task(loop, r.infer(vault)); }
};

TEST_F(RoleFixture, FolderHitsWeighThreeAndConfidenceIsRelative) {
  for (int i = 0; i < 5; ++i) note("01-CC专用/n" + std::to_string(i) + ".md");
  for (int i = 0; i < 2; ++i) note("02-小黑专用/n" + std::to_string(i) + ".md");
  // Its keywords would add a source to cc if read; cc's five sources show hidden folders are
  // skipped.
  note(".obsidian/workspace.md", "# design review");
  RoleInference roles(*store, policy, host);
  std::vector<RoleMatch> out = infer(roles);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].roleId, "cc");
  EXPECT_EQ(out[0].roleName, "CC");
  // cc scores 5 notes × 3 = 15 and is the best, so its confidence is 15 / 15 = 1.
  EXPECT_EQ(out[0].confidence, 1);
  EXPECT_EQ(out[0].sourceFiles.size(), 5u);
  // The five notes share one folder label: keywords are de-duplicated.
  EXPECT_EQ(out[0].matchedKeywords, (std::vector<std::string>{"目录:01-CC专用"}));
  EXPECT_EQ(out[1].roleId, "hermes");
  EXPECT_DOUBLE_EQ(out[1].confidence, 0.4);  // 6 / 15
}

TEST_F(RoleFixture, TitlesFileNamesAndContent) {
  // At the root a note is tested with its own name: "design" is a folder hit
  // for cc; "design" and "review" in the file name are title hits.
  note("design-review.md", "nothing here");
  RoleInference roles(*store, policy, host);
  std::vector<RoleMatch> out = infer(roles);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].roleId, "cc");
  // The folder label comes first, then the title hits in the order they were found.
  EXPECT_EQ(out[0].matchedKeywords, (std::vector<std::string>{"目录:design-review.md", "design", "review"}));

  // "PR" matches any title containing "pr", such as "project"; a heading is
  // a title, content hits weigh 1; ties keep the order of the first hit.
  std::filesystem::remove(vaultDir + "/design-review.md");
  note("notes/a.md", "# Project plan\nthe data is here");
  out = infer(roles);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].roleId, "codex");  // "PR" in the title (2) and in the text (1)
  EXPECT_EQ(out[0].matchedKeywords, (std::vector<std::string>{"PR"}));
  EXPECT_EQ(out[1].roleId, "hermes");  // "data" in the text: 1
  // codex scores 2 + 1 = 3 and hermes 1, so hermes gets 1 / 3, shown to two places as 0.33.
  EXPECT_DOUBLE_EQ(out[1].confidence, 0.33);
}

// Many windows of notes, analysed on the loop or on workers, read ahead two
// windows at a time: the same ranking, sources and keywords in the same order.
TEST_F(RoleFixture, WorkersAndWindowsDoNotChangeTheResult) {
  const char* folders[] = {"01-CC专用", "02-小黑专用", "notes", "03-code"};
  const char* texts[] = {"# 架构设计\n模块 接口", "数据 分析 report", "部署 deploy 测试", "电力 电网 voltage", "plain"};
  // 700 notes cycling through four folders and five texts, enough to span many windows.
  for (int i = 0; i < 700; ++i)
    note(std::string(folders[i % 4]) + "/n" + std::to_string(i) + ".md", texts[(i / 3) % 5]);
  RoleInference inline_(*store, policy, host);
  WorkerPool workers{loop, 2};
  // Default config; the only difference is the two-worker pool.
  RoleInference pooled(*store, policy, host, RoleInferenceConfig{}, &workers);
  std::vector<RoleMatch> a = infer(inline_), b = infer(pooled);
  ASSERT_GE(a.size(), 4u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Whole matches are compared through their JSON form, so the order of sources and keywords
    // must agree too.
    EXPECT_EQ(to_json(a[i]), to_json(b[i])) << i;
  }
}

// Cancelled at any point, with windows on the workers: the inference ends with
// CancelledError (unless it finished first), and late worker results touch
// nothing that is gone.
TEST_F(RoleFixture, CancelledInferenceEndsCleanlyAndTheServiceStaysUsable) {
  for (int i = 0; i < 700; ++i) note("02-小黑专用/n" + std::to_string(i) + ".md", "数据 分析");
  WorkerPool workers{loop, 2};
  RoleInference roles(*store, policy, host, RoleInferenceConfig{}, &workers);
  // Cancels after 0, 1, 3 and 10 loop steps, so the cancel lands at different stages of the work.
  for (int steps : {0, 1, 3, 10}) {
    bool done = false;
    std::exception_ptr error;
    // The second callback receives the outcome, which is null when the task finished, and sets
    // done for runUntil.
    TaskHandle h = spawn([&]() -> Task<void> { co_await roles.infer(vault); },
                         [&](std::exception_ptr e) {
                           error = e;
                           done = true;
                         });
    for (int i = 0; i < steps; ++i) loop.runPending();
    h.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return done; })) << steps;
    // Work run before the cancel may already have finished the inference.
    if (steps == 0) ASSERT_TRUE(error);
    if (error) EXPECT_THROW(std::rethrow_exception(error), CancelledError) << steps;
  }
  // The same instance still infers correctly after the cancelled runs.
  std::vector<RoleMatch> out = infer(roles);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].roleId, "hermes");
  // 700 matching notes are capped at 20 source files.
  EXPECT_EQ(out[0].sourceFiles.size(), 20u);
}

TEST_F(RoleFixture, LimitsOfSourcesAndKeywords) {
  // 25 notes dense with codex keywords, enough to exceed both the source cap and the keyword cap.
  for (int i = 0; i < 25; ++i) note("03-code/n" + std::to_string(i) + ".md", "code test debug deploy commit frontend "
                                    "backend component develop implement programming typescript vue ui documentation "
                                    "git 界面 组件");
  RoleInference roles(*store, policy, host);
  std::vector<RoleMatch> out = infer(roles);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].roleId, "codex");
  EXPECT_EQ(out[0].sourceFiles.size(), 20u);
  // Keywords stop at 15, with the folder label kept first.
  EXPECT_EQ(out[0].matchedKeywords.size(), 15u);
  EXPECT_EQ(out[0].matchedKeywords[0], "目录:03-code");
}

TEST_F(RoleFixture, OverridesReplaceInPlaceAndPersist) {
  for (int i = 0; i < 5; ++i) note("01-CC专用/n" + std::to_string(i) + ".md");
  for (int i = 0; i < 2; ++i) note("02-小黑专用/n" + std::to_string(i) + ".md");
  {
    // Scoped so the first instance is gone and the second must load the overrides from the store.
    RoleInference roles(*store, policy, host);
    roles.setManualOverride("hermes", "cc");
    roles.setManualOverride("boss", "codex");  // no role has that id: results unchanged
    roles.setManualOverride("cc", "nobody");   // unknown target: ignored
  }
  RoleInference again(*store, policy, host);
  // An override for an id no result has is still stored.
  EXPECT_TRUE(again.isOverridden("boss"));
  std::vector<RoleMatch> out = infer(again);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].roleId, "cc");
  // The hermes entry is replaced in place by cc with cc's name and confidence 1, so cc appears
  // twice.
  EXPECT_EQ(out[1].roleId, "cc");
  EXPECT_EQ(out[1].roleName, "CC");
  EXPECT_EQ(out[1].confidence, 1);
  // An empty target removes the override.
  again.setManualOverride("boss", "");
  again.clearManualOverride("hermes");
  // The override to an unknown target stays in the map even though inference ignored it.
  EXPECT_EQ(again.getManualOverrides(), (std::map<std::string, std::string>{{"cc", "nobody"}}));
  again.clearAllOverrides();
  // Clearing all leaves an empty JSON object under the key.
  EXPECT_EQ(store->getItem(kRoleOverridesKey), "{}");
}

TEST_F(RoleFixture, BadStoredMapAndFailedWrites) {
  // Unparseable stored text yields no overrides rather than an error.
  store->setItem(kRoleOverridesKey, "not json");
  RoleInference roles(*store, policy, host);
  EXPECT_TRUE(roles.getManualOverrides().empty());
  // Non-string values are dropped on load, and string entries are kept.
  store->setItem(kRoleOverridesKey, R"({"boss":"cc","x":5})");
  RoleInference mixed(*store, policy, host);
  EXPECT_EQ(mixed.getManualOverrides(), (std::map<std::string, std::string>{{"boss", "cc"}}));
  store->setQuota(0);  // every further write is refused
  EXPECT_THROW(mixed.setManualOverride("boss", "codex-with-a-long-name"), StoreFullError);
  EXPECT_THROW(mixed.clearAllOverrides(), StoreFullError);
  EXPECT_EQ(mixed.overrideFor("boss"), "cc");  // what is stored, not what was refused
  // The stored text is untouched, including the dropped entry, because no write succeeded.
  EXPECT_EQ(store->getItem(kRoleOverridesKey), R"({"boss":"cc","x":5})");
}

TEST_F(RoleFixture, CallerKeywordsReplaceARolesList) {
  note("x/a.md", "电网 负荷 alpha");
  RoleInference roles(*store, policy, host);
  // The caller map replaces only the listed roles' keywords. lightning gets an empty list, so the
  // note no longer matches it.
  auto out = run_task(loop, roles.infer(vault, std::map<std::string, std::vector<std::string>>{
                                                  {"lightning", {}}, {"hermes", {"Alpha"}}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].roleId, "hermes");
  // The note's lower-case "alpha" matches, and the keyword is reported as the caller spelled it.
  EXPECT_EQ(out[0].matchedKeywords, (std::vector<std::string>{"Alpha"}));
  // With at least one match, inferPrimaryRole returns a value.
  EXPECT_FALSE(run_task(loop, roles.inferPrimaryRole(vault)) == std::nullopt);
}

TEST(RoleFolderPatterns, FirstSegmentRules) {
  struct Case {
    const char* role;
    const char* segment;
    bool match;
  } cases[] = {
      {"xiaoling", "00-通用", true},       {"xiaoling", "00 _. Shared", true},  {"xiaoling", "00通用", true},
      {"xiaoling", "0-通用", false},       {"xiaoling", "My Workflow", true},   {"xiaoling", "x00-public", false},
      {"cc", "01-CC专用", true},           {"cc", "01_Architecture", true},      {"cc", "系统", true},
      {"cc", "01-c", false},               {"hermes", "02-小黑专用", true},       {"hermes", "Analytics", true},
      {"hermes", "02\u3000研究", true},    {"codex", "03-闪电", true},            {"codex", "Guide", true},  // "ui"
      {"codex", "notes", false},           {"lightning", "05-电气", true},         {"lightning", "CABLE", true},
      {"lightning", "04-power", true},     {"lightning", "05-x", false},          {"nobody", "00-通用", false},
  };
  // Each row pairs a role id, a first path segment and the expected result. The unknown id
  // "nobody" is rejected even for a segment that matches xiaoling.
  for (const auto& c : cases) EXPECT_EQ(folder_matches_role(c.role, c.segment), c.match) << c.role << " " << c.segment;
}

TEST(KeywordMatcher, FindsOverlappingAndNestedKeywords) {
  // Keywords overlap and nest. found gets one flag per keyword, indexed in constructor order.
  KeywordMatcher m({"he", "she", "his", "hers", "电力", "电力系统", "力", "x"});
  // "ushers" contains she, he and hers ending at overlapping positions, the second text flags all
  // three nested keywords, and the empty text flags none.
  struct Case {
    const char* text;
    std::vector<char> found;
  } cases[] = {
      {"ushers", {1, 1, 0, 1, 0, 0, 0, 0}},
      {"电力系统", {0, 0, 0, 0, 1, 1, 1, 0}},
      {"this", {0, 0, 1, 0, 0, 0, 0, 0}},
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"力x", {0, 0, 0, 0, 0, 0, 1, 1}},
  };
  std::vector<char> found;
  for (const auto& c : cases) {
    // The same found vector is reused across cases, so each expected row also shows that match
    // clears flags set by the previous text.
    m.match(c.text, found);
    EXPECT_EQ(found, c.found) << c.text;
  }
}

}  // namespace
}  // namespace orlinde
