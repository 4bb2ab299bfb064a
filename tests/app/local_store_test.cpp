/*
 * Exercises the key-value store end to end. Values survive reopening, and a byte quota refuses a
 * write while keeping the earlier value. Streamed and background writes either land whole or
 * change nothing, and record collections are kept in position order outside the quota. A value
 * written by setItem survives SIGKILL, a damaged file is moved aside, and other open failures
 * leave the file alone. The last tests cover the JSON helpers layered over the store and first-run
 * seeding, with background work driven by hand through a ManualLoop.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "app/first_run.hpp"
#include "app/local_store.hpp"
#include "app/store_json.hpp"
#include "platform/fs_ops.hpp"
#include "platform/manual_loop.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

using testing::TempDir;

TEST(LocalStore, GetSetRemoveSurviveReopen) {
  TempDir dir;
  std::string path = dir.file("store.db");
  {
    auto store = LocalStore::open(path).store;
    EXPECT_FALSE(store->getItem("orlinde-profile"));
    store->setItem("orlinde-profile", "{\"a\":1}");
    store->setItem("orlinde_api_key", "");
    store->setItem("orlinde-profile", "{\"a\":2}");
    store->removeItem("orlinde-absent");  // no error
  }
  auto store = LocalStore::open(path).store;
  EXPECT_EQ(store->getItem("orlinde-profile"), "{\"a\":2}");
  EXPECT_EQ(store->getItem("orlinde_api_key"), "");  // empty is a value, not absence
  store->removeItem("orlinde-profile");
  EXPECT_FALSE(store->getItem("orlinde-profile"));
  // Every group permission bit must be clear on the database file.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::group_all,
            std::filesystem::perms::none);
}

TEST(LocalStore, QuotaRefusesWriteAndKeepsEarlierValue) {
  // The quota is 100 bytes, and usage is key length plus value length, as the sum checked in a
  // later test shows. The first write therefore uses 22 + 50 = 72.
  auto store = LocalStore::inMemory(100);
  store->setItem("orlinde-knowledge-docs", std::string(50, 'a'));
  // 22 + 200 = 222 would exceed 100, so the write throws and the 50-byte value stays.
  EXPECT_THROW(store->setItem("orlinde-knowledge-docs", std::string(200, 'b')), StoreFullError);
  EXPECT_EQ(store->getItem("orlinde-knowledge-docs"), std::string(50, 'a'));
  // Replacing a value counts only the difference; removing frees room.
  store->setItem("orlinde-knowledge-docs", std::string(70, 'c'));
  // Growing the value to 70 raises usage by 20 to 92, so adding 13 + 40 = 53 would reach 145.
  // After the removal the same write needs only 53.
  EXPECT_THROW(store->setItem("orlinde-other", std::string(40, 'd')), StoreFullError);
  store->removeItem("orlinde-knowledge-docs");
  store->setItem("orlinde-other", std::string(40, 'd'));
  // The best-effort form reports a refusal as false.
  EXPECT_FALSE(try_write_json(*store, "orlinde-big", Json(std::string(500, 'x'))));
  EXPECT_TRUE(store->getItem("orlinde-other"));
}

TEST(LocalStore, StreamedWriteRoundTripsAndFailuresKeepTheEarlierValue) {
  TempDir dir;
  auto store = LocalStore::open(dir.file("store.db"), 8 << 20).store;
  // Three megabytes in uneven pieces, crossing the writer's buffer edges.
  std::string big;
  // Builds at least 3 MiB of varying-length numbers with a newline after every 13th. This way the
  // 70001-byte pieces and the 65537-byte reads never line up with each other.
  for (uint64_t i = 0; big.size() < (3 << 20); ++i) big += std::to_string(i * 7919) + (i % 13 ? "," : "\n");
  auto produceBig = [&](const LocalStore::Sink& sink) {
    for (size_t at = 0; at < big.size(); at += 70001) sink(std::string_view(big).substr(at, 70001));
  };
  store->setItemStreamed("orlinde-knowledge-docs", big.size(), produceBig);
  EXPECT_EQ(store->getItem("orlinde-knowledge-docs"), big);
  std::string pieces;
  // The reader fills up to the buffer size and returns 0 at the end. For an absent key, readItem
  // returns false without calling the callback.
  EXPECT_TRUE(store->readItem("orlinde-knowledge-docs", [&](const LocalStore::PieceReader& read) {
    char buffer[65537];
    while (const size_t n = read(buffer, sizeof buffer)) pieces.append(buffer, n);
  }));
  EXPECT_EQ(pieces, big);
  EXPECT_FALSE(store->readItem("orlinde-absent", [](const LocalStore::PieceReader&) { FAIL(); }));
  // Recorded so each failing case can also show that the quota accounting did not move.
  const uint64_t used = store->usedBytes();

  struct Case {
    const char* what;
    uint64_t announced;
    std::function<void(const LocalStore::Sink&)> produce;
    bool full;
  };
  // The first three cases may fail with any exception. The last announces 9 MiB against the 8 MiB
  // quota and produces nothing, so the announced size alone must bring StoreFullError.
  const std::vector<Case> cases = {
      {"producer throws", 10, [](const LocalStore::Sink& sink) { sink("12345"); throw std::runtime_error("x"); }, false},
      {"shorter than announced", 10, [](const LocalStore::Sink& sink) { sink("12345"); }, false},
      {"longer than announced", 3, [](const LocalStore::Sink& sink) { sink("12345"); }, false},
      {"over the quota", 9 << 20, [](const LocalStore::Sink&) {}, true},
  };
  for (const Case& c : cases) {
    if (c.full) {
      EXPECT_THROW(store->setItemStreamed("orlinde-knowledge-docs", c.announced, c.produce), StoreFullError) << c.what;
    } else {
      EXPECT_ANY_THROW(store->setItemStreamed("orlinde-knowledge-docs", c.announced, c.produce)) << c.what;
    }
    EXPECT_EQ(store->getItem("orlinde-knowledge-docs"), big) << c.what;
    EXPECT_EQ(store->usedBytes(), used) << c.what;
  }
  // A zero-length streamed write stores an empty value, not an absence.
  store->setItemStreamed("orlinde-knowledge-docs", 0, [](const LocalStore::Sink&) {});
  EXPECT_EQ(store->getItem("orlinde-knowledge-docs"), "");
}

TEST(LocalStore, BackgroundWriteLeavesTheLoopFreeAndFinishesBeforeTheStoreCloses) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  ManualLoop loop;
  auto store = LocalStore::open(path, 8 << 20).store;
  store->setItem("orlinde-knowledge-docs", "old");
  const std::string big(3 << 20, 'k');
  // Builds a producer that sends 1000 bytes, then waits for resume or five seconds, then sends the
  // rest.
  auto produce = [&big](std::atomic<bool>* resume) {
    return [&big, resume](const LocalStore::Sink& sink) {
      sink(std::string_view(big).substr(0, 1000));
      // Holds the write open until the loop has shown it is not waiting (or,
      // should the write run on the loop, until the test gives up on it).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (resume && !resume->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      sink(std::string_view(big).substr(1000));
    };
  };

  std::atomic<bool> resume{false};
  auto write = spawn(store->setItemInBackground(
      loop, "orlinde-knowledge-docs", [&big] { return uint64_t(big.size()); }, produce(&resume)));
  EXPECT_FALSE(write.done());
  // The loop is free: it reads the earlier value while the new one is written.
  EXPECT_EQ(store->getItem("orlinde-knowledge-docs"), "old");
  // Releases the producer, and the setItem that follows is issued while the background write may
  // still be open.
  resume = true;
  // A write of the loop's own waits its turn instead of failing.
  store->setItem("orlinde-profile", "{}");
  ASSERT_TRUE(loop.runUntil([&] { return write.done(); }));
  EXPECT_FALSE(write.error());
  EXPECT_EQ(store->getItem("orlinde-knowledge-docs"), big);
  // 22 + 3 MiB for the docs, plus 15 for the profile key and 2 for "{}".
  EXPECT_EQ(store->usedBytes(), std::string("orlinde-knowledge-docs").size() + big.size() +
                                    std::string("orlinde-profile").size() + 2);

  // Over the quota: refused, the earlier value stays.
  auto full = spawn(store->setItemInBackground(
      loop, "orlinde-knowledge-docs", [] { return uint64_t(9) << 20; }, [](const LocalStore::Sink&) {}));
  ASSERT_TRUE(loop.runUntil([&] { return full.done(); }));
  ASSERT_TRUE(full.error());
  // The refusal is carried in error() rather than thrown at the call, so it is rethrown here to
  // check its type.
  EXPECT_THROW(std::rethrow_exception(full.error()), StoreFullError);
  EXPECT_EQ(store->getItem("orlinde-knowledge-docs"), big);

  // Closing the store while a value is on its way finishes the value.
  std::string slow = big;
  slow[0] = 's';
  auto last = spawn(store->setItemInBackground(
      loop, "orlinde-knowledge-docs", [&slow] { return uint64_t(slow.size()); },
      [&slow](const LocalStore::Sink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sink(slow);
      }));
  // Drops the store while the producer is still in its 50 ms sleep, and reopening shows that the
  // pending value landed on disk.
  store.reset();
  loop.runPending();
  EXPECT_EQ(LocalStore::open(path).store->getItem("orlinde-knowledge-docs"), slow);
}

TEST(LocalStore, RecordsAreWrittenOneAtATimeKeptInPositionOrderAndOutsideTheQuota) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  ManualLoop loop;
  // Renders each record as id@position=value in the order readRecords gives, so the expected
  // vectors check order as well as content.
  auto read = [](LocalStore& store, const std::string& collection) {
    std::vector<std::string> out;
    store.readRecords(collection, [&](std::string_view id, int64_t position, std::string_view value) {
      out.push_back(std::string(id) + "@" + std::to_string(position) + "=" + std::string(value));
    });
    return out;
  };
  {
    auto store = LocalStore::open(path, 1000).store;
    store->putRecord("docs", "b", 2, "bee");
    store->putRecord("docs", "a", 1, "ay");
    store->putRecord("other", "a", 0, "x");
    // Putting an existing id replaces both its value and its position.
    store->putRecord("docs", "b", 3, "bee2");  // replaced, moved to its new position
    EXPECT_EQ(read(*store, "docs"), (std::vector<std::string>{"a@1=ay", "b@3=bee2"}));
    store->removeRecord("docs", "a");
    store->removeRecord("docs", "never");

    // A collection larger than the quota: it is not the settings' room.
    store->putRecord("docs", "c", 4, std::string(2000, 'c'));
    // 2000 bytes of records under a 1000-byte quota are accepted and usedBytes stays 0, while item
    // k=v counts 1 + 1 = 2.
    EXPECT_EQ(store->usedBytes(), 0u);
    store->setItem("k", "v");
    EXPECT_EQ(store->usedBytes(), 2u);
    std::vector<std::string> keys;
    store->readRecordKeys("docs", [&](std::string_view id, int64_t position) {
      keys.push_back(std::string(id) + "@" + std::to_string(position));
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"b@3", "c@4"}));
    std::vector<std::string> later;
    // The start position is inclusive, so only c@4 is returned, shown here by its value length.
    store->readRecordsFrom("docs", 4, [&](std::string_view id, int64_t position, std::string_view value) {
      later.push_back(std::string(id) + "@" + std::to_string(position) + ":" + std::to_string(value.size()));
    });
    EXPECT_EQ(later, (std::vector<std::string>{"c@4:2000"}));

    // A producer that fails leaves the collection as it was.
    EXPECT_THROW(store->replaceRecords("docs",
                                       [](const LocalStore::RecordSink& sink) {
                                         sink("p", 0, "ok");
                                         throw StoreError("stop");
                                       }),
                 StoreError);
    // Still b and c: the record sent before the throw was discarded along with the rest.
    EXPECT_EQ(read(*store, "docs").size(), 2u);

    store->replaceRecords("docs", [](const LocalStore::RecordSink& sink) {
      sink("z", 0, "last");
      sink("y", 1, "");
    });
    EXPECT_EQ(read(*store, "docs"), (std::vector<std::string>{"z@0=last", "y@1="}));
    // An empty value however it is passed (a view without data too), and the
    // records below a position removed from one collection only.
    store->putRecord("docs", "x", 2, std::string_view());
    // Positions below 1 are dropped, so z@0 goes, and the "other" collection is untouched.
    store->removeRecordsBefore("docs", 1);
    EXPECT_EQ(read(*store, "docs"), (std::vector<std::string>{"y@1=", "x@2="}));
    EXPECT_EQ(read(*store, "other"), (std::vector<std::string>{"a@0=x"}));

    auto background = spawn(store->replaceRecordsInBackground(loop, "docs", [](const LocalStore::RecordSink& sink) {
      for (int i = 0; i < 3; ++i) sink("n" + std::to_string(i), i, "v" + std::to_string(i));
    }));
    ASSERT_TRUE(loop.runUntil([&] { return background.done(); }));
    EXPECT_FALSE(background.error());
    // A background replace touches records only, so usage stays at the 2 bytes of k.
    EXPECT_EQ(store->usedBytes(), 2u);
  }
  auto reopened = LocalStore::open(path).store;
  EXPECT_EQ(read(*reopened, "docs"), (std::vector<std::string>{"n0@0=v0", "n1@1=v1", "n2@2=v2"}));
  EXPECT_EQ(reopened->usedBytes(), 2u);
}

TEST(LocalStore, ValueReturnedBySetItemSurvivesKill9) {
  TempDir dir;
  std::string path = dir.file("store.db");
  // The child kills itself with SIGKILL right after setItem, so no destructor or exit handler runs
  // before the parent reopens the file.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = LocalStore::open(path).store;
    store->setItem("orlinde-group-chat", "[1,2,3]");
    ::kill(::getpid(), SIGKILL);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Confirms the child died by the signal and did not reach _exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  auto store = LocalStore::open(path).store;
  EXPECT_EQ(store->getItem("orlinde-group-chat"), "[1,2,3]");
}

TEST(LocalStore, DamagedFileIsMovedAsideNotDeleted) {
  TempDir dir;
  std::string path = dir.file("store.db");
  std::string garbage(4096, '\x5a');
  fs::write_file(path, garbage);
  // open reports where the damaged file went. Its bytes are unchanged there, and a fresh store
  // works at the original path.
  auto opened = LocalStore::open(path);
  ASSERT_TRUE(opened.movedAsideTo);
  EXPECT_EQ(fs::read_file(*opened.movedAsideTo), garbage);
  opened.store->setItem("orlinde-profile", "{}");
  EXPECT_EQ(opened.store->getItem("orlinde-profile"), "{}");
}

TEST(LocalStore, ACorruptDatabaseIsMovedAsideToo) {
  TempDir dir;
  std::string path = dir.file("store.db");
  LocalStore::open(path).store->setItem("orlinde-profile", std::string(1000, 'p'));
  std::string bytes = fs::read_file(path);
  ASSERT_GT(bytes.size(), 65536u);
  bytes.replace(65536, std::string::npos, std::string(bytes.size() - 65536, '\x5a'));  // every page past the schema
  fs::write_file(path, bytes);
  // Damage past the first 64 KiB is handled the same way: the file is moved aside byte for byte
  // and the store starts empty.
  auto opened = LocalStore::open(path);
  ASSERT_TRUE(opened.movedAsideTo);
  EXPECT_EQ(fs::read_file(*opened.movedAsideTo), bytes);
  EXPECT_EQ(opened.store->getItem("orlinde-profile"), std::nullopt);
}

// A file SQLite cannot open for a reason other than damage is left alone:
// start-up fails with the reason instead of starting the user on an empty store.
TEST(LocalStore, AnOpenFailureThatIsNoDamageTouchesNothing) {
  TempDir dir;
  std::string path = dir.file("store.db");
  // The store path is a directory holding an entry, and both must still exist afterwards.
  std::filesystem::create_directories(path + "/kept");  // cannot be opened as a file
  try {
    LocalStore::open(path);
    ADD_FAILURE() << "opened a directory as the store";
  } catch (const StoreError& e) {
    // The error message must name the path.
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_directory(path + "/kept"));
  for (auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "store.db");  // nothing moved aside, nothing created beside it
}

TEST(StoreJson, WritesTheUserCaresAboutRaiseTheStoresError) {
  auto store = LocalStore::inMemory();
  write_json(*store, "orlinde-profile", Json{{"name", "a"}});
  // Leaves 4 bytes of room, so growing the profile or adding either new key exceeds it.
  store->setQuota(store->usedBytes() + 4);
  EXPECT_THROW(write_json(*store, "orlinde-profile", Json{{"name", "a longer name"}}), StoreFullError);
  EXPECT_THROW(set_item(*store, "orlinde_connect_mode", "gateway"), StoreFullError);
  EXPECT_THROW(set_marker(*store, "orlinde-onboarding-completed"), StoreFullError);
  // The try_ forms report the same refusals as false instead of throwing.
  EXPECT_FALSE(try_write_json(*store, "orlinde-profile", Json{{"name", "a longer name"}}));
  EXPECT_FALSE(try_set_item(*store, "orlinde_connect_mode", "gateway"));
  EXPECT_EQ(store->getItem("orlinde-profile"), R"({"name":"a"})");
  // Onboarding is not marked finished when a seed could not be written.
  EXPECT_THROW(mark_onboarding_complete(*store), StoreFullError);
  EXPECT_FALSE(store->getItem("orlinde-onboarding-completed"));
}

TEST(StoreJson, ReadWithDefaultsOverlayAndMarkers) {
  auto store = LocalStore::inMemory();
  Json defaults = Json{{"enabled", true}, {"maxSearchResults", 10}};
  struct Case {
    std::optional<std::string> stored;
    Json expected;
  } cases[] = {
      {std::nullopt, defaults},
      {"not json", defaults},
      {"[1,2]", defaults},
      {"null", defaults},
      {R"({"maxSearchResults":5,"future":"kept"})", Json{{"enabled", true}, {"maxSearchResults", 5}, {"future", "kept"}}},
  };
  for (const auto& c : cases) {
    // read_record returns the defaults when the key is absent or its text is not a JSON object.
    // Otherwise it overlays the stored fields on the defaults and keeps unknown keys.
    if (c.stored) store->setItem("orlinde-vault-config", *c.stored); else store->removeItem("orlinde-vault-config");
    EXPECT_EQ(read_record(*store, "orlinde-vault-config", defaults), c.expected) << c.stored.value_or("<absent>");
  }
  store->setItem("orlinde-group-chat", "{broken");
  EXPECT_EQ(read_json(*store, "orlinde-group-chat", Json::array()), Json::array());
  EXPECT_EQ(store->getItem("orlinde-group-chat"), "{broken");  // bad text stays until the next write

  // None of these texts counts as set, while the value set_marker writes does.
  for (const char* text : {"True", "TRUE", "1", "true ", ""}) {
    store->setItem("orlinde-onboarding-completed", text);
    EXPECT_FALSE(marker_set(*store, "orlinde-onboarding-completed")) << text;
  }
  set_marker(*store, "orlinde-onboarding-completed");
  EXPECT_TRUE(marker_set(*store, "orlinde-onboarding-completed"));
}

TEST(FirstRun, SkipAllSeedsOnlyAbsentDefaults) {
  auto store = LocalStore::inMemory();
  store->setItem("orlinde-model-config", R"({"configured":true,"provider":"openai"})");
  store->setItem("orlinde-docker-checked", "no");
  // The existing model config stays as it was, but orlinde-docker-checked, which held "no", ends
  // as "true".
  skip_all(*store);
  EXPECT_EQ(store->getItem("orlinde-onboarding-completed"), "true");
  EXPECT_EQ(store->getItem("orlinde-onboarding-skipped"), "true");
  EXPECT_EQ(store->getItem("orlinde-safety-config"),
            R"({"configured":true,"level":"standard","fileAccess":"project","networkAccess":"api"})");
  EXPECT_EQ(store->getItem("orlinde-autotasks-completed"), "true");
  EXPECT_EQ(store->getItem("orlinde-model-config"), R"({"configured":true,"provider":"openai"})");
  EXPECT_EQ(store->getItem("orlinde-docker-checked"), "true");
}

}  // namespace
}  // namespace orlinde
