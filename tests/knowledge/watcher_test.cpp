/*
 * Tests the vault watcher and the polling watcher with an in-memory source, a fake host that can
 * emit watch events, and a knowledge index built over the source at construction. Plain helpers
 * come first: snapshot comparison and path exclusion by pattern and watched extension. The
 * fixture's save() emits a host event for a path under /vault and runs the pending work. The tests
 * then advance the manual clock past the 500-unit quiet period or the 30000-unit poll interval to
 * see debounced index updates, the fallback to polling, and that a failed listing or a stopped
 * watcher leaves the index alone.
 */
#include "knowledge/watcher.hpp"

#include <gtest/gtest.h>

#include "app/local_store.hpp"
#include "knowledge/knowledge_search.hpp"
#include "knowledge/memory_source.hpp"
#include "knowledge/polling_watcher.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

using testing::finish;
using testing::MemorySource;

// Changes come out grouped: created, then deleted, then modified. The insertion order does not
// matter, keep.md has no change and is not reported, and a rename appears as one delete and one
// create.
TEST(VaultSnapshots, CreatedThenDeletedThenModified) {
  VaultSnapshot before, after;
  before.add("keep.md", 1);
  before.add("old-name.md", 1);
  before.add("touched.md", 1);
  before.add("unreadable.md", 1);
  after.add("touched.md", 2);
  after.add("new-name.md", 1);
  after.add("keep.md", 1);
  after.add("unreadable.md", 0);  // time 0 is never reported as modified
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : compare_vault_snapshots(before, after)) got.emplace_back(c.path, c.event);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"new-name.md", "created"}, {"old-name.md", "deleted"}, {"touched.md", "modified"}}));
}

TEST(VaultWatcherFilter, ExclusionPatternsAndExtensions) {
  const std::vector<std::string> defaults{".git", ".obsidian", "node_modules"};
  struct Case {
    const char* path;
    std::vector<std::string> patterns;
    bool excluded;
  } cases[] = {
      {".git/index", defaults, true},
      {".obsidian/workspace.json", defaults, true},
      {"notes/.obsidian/x.md", defaults, true},
      {"a/node_modules", defaults, true},
      {"node_modules", defaults, true},
      {"notes/a.md", defaults, false},
      {"notes/.github/x.md", defaults, false},  // not ".git" as a whole segment
      {"tmp/x.md", {"*.md"}, true},              // wildcard over the whole path
      {"draft/x.md", {"dra*"}, true},            // wildcard on a segment
      {"a/draft/x.md", {"dr?ft*"}, true},
      {"a/redraft/x.md", {"dr?ft*"}, false},
      {"a/draft/x.md", {"dr?ft"}, false},        // without "*" no wildcard reading
      {"a/b.txt", {"[bad"}, false},              // not a valid expression: no wildcard match
      {"a/x1md", {"*.md"}, false},               // "." is itself, not any character
      {"a/b/c.tmp", {"b/*.tmp"}, true},          // a run of whole segments
  };
  // Default names match only as whole path segments. A pattern with "*" is read as a wildcard over
  // the whole path or over a run of segments.
  for (const Case& c : cases) EXPECT_EQ(is_excluded_path(c.path, c.patterns), c.excluded) << c.path;
  // A path of a megabyte is matched without recursion.
  std::string longPath(1 << 20, 'a');
  // A one-megabyte path must still match or fail to match; the comment above ties this to a match
  // without recursion.
  EXPECT_TRUE(is_excluded_path(longPath + ".tmp", {"*.tmp"}));
  EXPECT_FALSE(is_excluded_path(longPath, {"*b*"}));
  // The extension is lower-cased and taken from the last dot, even when that dot is in a folder
  // name.
  EXPECT_EQ(watched_extension_of("Notes/A.MD"), ".md");
  EXPECT_EQ(watched_extension_of("Makefile"), "");
  EXPECT_EQ(watched_extension_of("v1.2/readme"), ".2/readme");
}

class WatcherTest : public ::testing::Test {
 protected:
  // The index is built over one Markdown file and one image, so it starts with only the Markdown
  // document.
  WatcherTest() : store(LocalStore::inMemory()), host(loop), vault(loop), index(loop, *store) {
    vault.put("notes/a.md", std::string("alpha note"), 100);
    vault.put("img/a.png", std::string("png"), 100);
    finish(loop, index.initialize(vault));
  }
  void save(const std::string& rel, const std::string& type = "modify") {
    // The host reports absolute paths; /vault is the source's folder, and the listener receives
    // vault-relative paths.
    host.emitWatch(WatchEvent{type, {"/vault/" + rel}});
    loop.runPending();
  }

  ManualLoop loop;
  std::unique_ptr<LocalStore> store;
  testing::FakeHostServices host;
  MemorySource vault;
  KnowledgeSearch index;
};

TEST_F(WatcherTest, ThreeSavesMakeOneUpdateAfterTheQuietPeriod) {
  VaultWatcher watcher(loop, host);
  std::vector<std::string> modes, changes;
  watcher.onStatusChange([&](const std::string& m) { modes.push_back(m); });
  watcher.onChange([&](const VaultChangeEvent& e) { changes.push_back(e.event + " " + e.path); });
  finish(loop, watcher.start(vault, index));
  // Starting a second time does not open a second watch.
  finish(loop, watcher.start(vault, index));
  EXPECT_EQ(host.callCount("watch"), 1);
  EXPECT_EQ(watcher.mode(), "native");

  const int converts = vault.convertCalls;
  vault.put("notes/a.md", std::string("beta note"), 200);
  // The three saves come 150 apart, and each restarts the quiet period. After the last one, 499
  // units pass with no conversion, and the single update starts at the 500th.
  save("notes/a.md");
  loop.advance(150);
  save("notes/a.md");
  loop.advance(150);
  save("notes/a.md");
  EXPECT_EQ(watcher.getStatus().pendingDebounce, 3);
  EXPECT_EQ(changes.size(), 3u);  // the listener hears each at once
  loop.advance(499);
  EXPECT_EQ(vault.convertCalls, converts);
  loop.advance(1);
  // The conversion runs asynchronously, so the loop runs until it has happened.
  loop.runUntil([&] { return vault.convertCalls == converts + 1; });
  loop.runPending();
  EXPECT_EQ(vault.convertCalls, converts + 1);
  EXPECT_EQ(watcher.totalEvents(), 3);
  // The last change time is that of the last save, 500 units before now.
  EXPECT_EQ(watcher.lastChangeTime(), loop.now() - 500);
  EXPECT_EQ(watcher.getStatus().pendingDebounce, 0);
  EXPECT_EQ(index.search("beta").size(), 1u);

  watcher.stop();
  // A second stop does nothing more: the watch is closed once, and the status listener hears
  // "native" and "paused" only once each.
  watcher.stop();
  EXPECT_EQ(host.openWatches(), 0u);
  EXPECT_EQ(modes, (std::vector<std::string>{"native", "paused"}));
}

TEST_F(WatcherTest, IgnoredPathsAndKindMapping) {
  VaultWatcher watcher(loop, host);
  std::vector<std::string> changes;
  auto off = watcher.onChange([&](const VaultChangeEvent& e) { changes.push_back(e.event + " " + e.path); });
  finish(loop, watcher.start(vault, index));
  // Excluded folders, extensions that are not watched and events without paths are all dropped
  // before they are counted.
  save(".git/index");
  save(".obsidian/app.json");
  save("notes/a.pdf");
  host.emitWatch(WatchEvent{"modify", {}});
  EXPECT_EQ(watcher.totalEvents(), 0);
  // Kinds are matched without regard to case. An unknown kind counts as created, and both "delete"
  // and "remove" mean deleted.
  save("x.md", "Create");
  save("y.md", "any");
  save("z.md", "delete");
  save("w.md", "remove");
  EXPECT_EQ(changes, (std::vector<std::string>{"created x.md", "created y.md", "deleted z.md", "deleted w.md"}));
  // off() removes only the listener: events are still counted, giving five in total.
  off();
  save("v.md");
  EXPECT_EQ(changes.size(), 4u);
  EXPECT_EQ(watcher.totalEvents(), 5);
}

TEST_F(WatcherTest, FallsBackToPollingWhenNoFolderCanBeWatched) {
  host.failWatch = true;
  VaultWatcher watcher(loop, host);
  std::vector<std::string> errors;
  watcher.onError([&](const Error& e) { errors.push_back(e.what()); });
  finish(loop, watcher.start(vault, index));
  EXPECT_EQ(watcher.mode(), "polling");
  EXPECT_EQ(watcher.errorCount(), 1);
  // Failing to watch the one folder gives one error and switches to polling, which still counts
  // that folder as watched.
  EXPECT_EQ(errors, (std::vector<std::string>{"无法监控目录: /vault"}));
  EXPECT_EQ(watcher.getStatus().watchedDirCount, 1);

  vault.put("notes/a.md", std::string("gamma note"), 300);
  vault.put("img/a.png", std::string("png2"), 300);  // not a watched extension
  // One poll interval later, only the Markdown change counts. The index update follows after the
  // quiet period.
  loop.advance(30000);
  loop.runPending();
  EXPECT_EQ(watcher.totalEvents(), 1);
  loop.advance(500);
  loop.runUntil([&] { return index.search("gamma").size() == 1; });
  EXPECT_EQ(index.search("gamma").size(), 1u);

  // Disabling pauses the watcher and drops the watched-folder count to zero.
  watcher.updateConfig(Json{{"enabled", false}});
  EXPECT_EQ(watcher.mode(), "paused");
  EXPECT_EQ(watcher.getStatus().watchedDirCount, 0);
  EXPECT_FALSE(watcher.getConfig().enabled);
}

TEST_F(WatcherTest, PollingWatcherPassesEveryChangeToTheIndex) {
  VaultPollingWatcher watcher(loop);
  finish(loop, watcher.start(vault, index));
  EXPECT_TRUE(watcher.getStatus().isWatching);
  EXPECT_EQ(index.documentCount(), 1u);

  // A rename shows as the old path deleted and the new one created.
  vault.erase("notes/a.md");
  vault.put("notes/b.md", std::string("alpha renamed"), 400);
  vault.erase("img/a.png");
  loop.advance(30000);
  // The three changes are the two erasures and the new note.
  loop.runUntil([&] { return watcher.getStatus().totalChanges == 3; });
  loop.runPending();
  EXPECT_EQ(watcher.getStatus().totalChanges, 3);
  EXPECT_EQ(watcher.getStatus().lastChange, loop.now());
  ASSERT_EQ(index.documentCount(), 1u);
  // Only the renamed note stays indexed; the image was never indexed.
  EXPECT_EQ(index.documents()[0]->id, "notes/b.md");

  watcher.stop();
  EXPECT_FALSE(watcher.getStatus().isWatching);
  vault.put("notes/c.md", std::string("late"), 500);
  // A stopped watcher runs no more polls, however long the clock runs.
  loop.advance(60000);
  loop.runPending();
  EXPECT_EQ(watcher.getStatus().totalChanges, 3);
}

TEST_F(WatcherTest, AVaultThatCannotBeListedIsAFailedRunNotAnEmptyVault) {
  VaultPollingWatcher polling(loop);
  host.failWatch = true;
  VaultWatcher watcher(loop, host);
  finish(loop, polling.start(vault, index));
  finish(loop, watcher.start(vault, index));
  ASSERT_EQ(watcher.mode(), "polling");
  // The stored index metadata is kept so the test can show the failed runs did not rewrite it.
  const Json storedBefore = parse_json(*store->getItem(kKnowledgeMetaKey)).value();

  // Neither watcher reads the failed listing as every file deleted: no changes, no removals, and
  // the stored metadata is unchanged.
  vault.failListing = true;  // the drive is unplugged
  loop.advance(30000);
  loop.runPending();
  loop.advance(500);
  loop.runPending();
  EXPECT_EQ(polling.getStatus().totalChanges, 0);
  EXPECT_EQ(watcher.totalEvents(), 0);
  EXPECT_EQ(index.documentCount(), 1u);
  EXPECT_EQ(parse_json(*store->getItem(kKnowledgeMetaKey)).value(), storedBefore);

  // Back again, unchanged: still nothing to report.
  vault.failListing = false;
  // Once the source lists again, nothing has changed since the last good snapshot, so nothing is
  // reported.
  loop.advance(30000);
  loop.runPending();
  EXPECT_EQ(polling.getStatus().totalChanges, 0);
  EXPECT_EQ(watcher.totalEvents(), 0);
}

TEST_F(WatcherTest, WithoutAVaultNothingIsSubscribed) {
  // The source has an empty path, so neither watcher subscribes or lists.
  MemorySource none(loop, "");
  VaultWatcher watcher(loop, host);
  finish(loop, watcher.start(none, index));
  EXPECT_EQ(host.callCount("watch"), 0);
  EXPECT_EQ(watcher.mode(), "paused");
  EXPECT_EQ(none.listCalls, 0);
  VaultPollingWatcher polling(loop);
  finish(loop, polling.start(none, index));
  EXPECT_FALSE(polling.isWatching());

  // Switched off and on again after its vault went away: no subscription.
  finish(loop, watcher.start(vault, index));
  EXPECT_EQ(host.callCount("watch"), 1);
  // After detaching, switching off and on again starts nothing. The watch count stays at the one
  // from the earlier start.
  watcher.detach();
  watcher.updateConfig(Json{{"enabled", false}});
  watcher.updateConfig(Json{{"enabled", true}});
  loop.runPending();
  EXPECT_EQ(host.callCount("watch"), 1);
  EXPECT_FALSE(watcher.running());
}

TEST_F(WatcherTest, ChangesOfAStoppedWatcherDoNotReachTheIndex) {
  VaultWatcher watcher(loop, host);
  finish(loop, watcher.start(vault, index));
  vault.put("notes/a.md", std::string("late words"), 200);
  vault.put("notes/b.md", std::string("other words"), 200);
  save("notes/a.md");
  save("notes/b.md");
  // The vault goes away while the batch's first update runs.
  std::vector<std::string> converted;
  // The watcher is stopped while the first file of the batch converts, so b.md is never converted
  // and its words never reach the index.
  vault.onConvert = [&](const std::string& path) {
    converted.push_back(path);
    watcher.stop();
  };
  loop.advance(500);
  loop.runPending();
  EXPECT_EQ(converted, (std::vector<std::string>{"notes/a.md"}));
  EXPECT_TRUE(index.search("other").empty());
}

}  // namespace
}  // namespace orlinde
