/*
 * Drives the knowledge module end to end through the bridge, the way the app's front end would.
 * Each test sends a JSON command carrying the bridge key, runs the manual loop until a reply
 * arrives, and then checks the parsed reply and the events the bridge emitted. The fixture writes
 * a small vault of two Markdown notes and one text file, stores the vault's path, and builds the
 * safety module before the knowledge module, which takes a reference to it. The tests cover
 * indexing and search, watcher modes, switching and dropping vaults, failed rebuilds, restarts
 * over a stored index, and conversions that must not queue behind the shared workers.
 */
#include "knowledge/module.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/local_store.hpp"
#include "app/secret_store.hpp"
#include "bridge/bridge.hpp"
#include "knowledge/knowledge_search.hpp"
#include "knowledge/rag.hpp"
#include "knowledge/vault.hpp"
#include "knowledge/vault_config.hpp"
#include "knowledge/watcher.hpp"
#include "platform/fs_ops.hpp"
#include "platform/random.hpp"
#include "platform/worker_pool.hpp"
#include "safety/module.hpp"
#include "safety/safety_store.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

class NoHttp : public HttpClient {
 public:
  // Every request throws, so nothing in these tests can reach the network.
  Task<HttpResponse> send(HttpRequest) override { throw HttpError("offline"); }
};

class KnowledgeModuleTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not in this list's order, so ctx must stay declared
  // after every member it references.
  KnowledgeModuleTest()
      : workers(loop, 1),
        host(loop, tmp.file("appdata")),
        store(LocalStore::inMemory()),
        secrets(make_memory_secret_store()),
        bridge("k"),
        ctx{loop, workers, host, http, *store, *secrets, bridge, random} {
    // Only the two .md notes count toward the index (fileCount 2 below), although c.txt also holds
    // "transformer".
    tmp.write("vault/notes/a.md", "# 电站检修\ntransformer maintenance log");
    tmp.write("vault/01-CC专用/b.md", "transformer private notes");
    tmp.write("vault/c.txt", "transformer");
    // The vault path is stored before the modules are built, so the knowledge module starts with a
    // connected vault.
    store_vault_path(*store, tmp.file("vault"));
    safety = std::make_unique<SafetyModule>(ctx);
    safety->store().setLevel("basic");
    module = std::make_unique<KnowledgeModule>(ctx, *safety);
    // Events are kept in arrival order; tests read the first, the last or the sequence of them.
    bridge.setEventSink([this](const std::string& event, const Json& payload) { events.emplace_back(event, payload); });
  }
  // The knowledge module holds a reference to the safety module, so it is destroyed first.
  ~KnowledgeModuleTest() override {
    module.reset();
    safety.reset();
  }

  // Every request uses id 1 and key "k", the key the bridge was built with; value() on the parsed
  // reply makes a malformed reply fail the test.
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    std::string reply;
    bridge.handle(Json{{"id", 1}, {"cmd", cmd}, {"args", args}, {"key", "k"}}.dump(), true,
                  [&](std::string r) { reply = std::move(r); });
    EXPECT_TRUE(loop.runUntil([&] { return !reply.empty(); })) << cmd;
    return parse_json(reply).value();
  }

  // Declared first, so the temporary directory is destroyed last and outlives everything that uses
  // files in it.
  testing::TempDir tmp;
  ManualLoop loop;
  WorkerPool workers;
  testing::FakeHostServices host;
  NoHttp http;
  std::unique_ptr<LocalStore> store;
  std::unique_ptr<SecretStore> secrets;
  Bridge bridge;
  SeededRandom random;
  AppContext ctx;
  std::unique_ptr<SafetyModule> safety;
  std::unique_ptr<KnowledgeModule> module;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(KnowledgeModuleTest, IndexesTheConnectedVaultAndSearchesThroughTheBridge) {
  EXPECT_EQ(call("knowledge.status")["value"]["status"], "idle");

  Json status = call("knowledge.initialize");
  ASSERT_TRUE(status["ok"].get<bool>()) << status.dump();
  EXPECT_EQ(status["value"]["status"], "indexed");
  EXPECT_EQ(status["value"]["fileCount"], 2);
  EXPECT_EQ(current_knowledge_index(), &module->index());

  Json hits = call("knowledge.search", {{"query", "transformer"}, {"maxResults", 10}});
  ASSERT_EQ(hits["value"].size(), 2u);
  // For agent "hermes" the note under 01-CC专用 is excluded, leaving notes/a.md, whose title comes
  // from its leading "# " heading.
  Json forHermes = call("knowledge.search", {{"query", "transformer"}, {"agentId", "hermes"}});
  ASSERT_EQ(forHermes["value"].size(), 1u);
  EXPECT_EQ(forHermes["value"][0]["filePath"], "notes/a.md");
  EXPECT_EQ(forHermes["value"][0]["title"], "电站检修");
  EXPECT_EQ(forHermes["value"][0]["agentId"], "hermes");

  // A string maxResults is refused with INVALID_ARGUMENT rather than converted.
  Json bad = call("knowledge.search", {{"query", "x"}, {"maxResults", "ten"}});
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_EQ(bad["error"]["code"], "INVALID_ARGUMENT");

  // A note written after indexing is found only after reindex, raising the count from 2 to 3.
  tmp.write("vault/notes/new.md", "fresh words");
  Json rebuilt = call("knowledge.reindex");
  EXPECT_EQ(rebuilt["value"]["fileCount"], 3);
  EXPECT_EQ(call("knowledge.search", {{"query", "fresh"}})["value"].size(), 1u);
  // The reply carries only the final status, so the intermediate "indexing" state is visible only
  // in the event log.
  bool sawIndexing = false;
  for (const auto& [event, payload] : events)
    if (event == "knowledge.statusChanged" && payload["status"] == "indexing") sawIndexing = true;
  EXPECT_TRUE(sawIndexing);

  Json context = call("knowledge.ragContext", {{"query", "transformer"}});
  EXPECT_TRUE(context["value"]["hasKnowledge"].get<bool>());
}

TEST_F(KnowledgeModuleTest, WatcherCommandsReportModeChanges) {
  call("knowledge.initialize");
  Json started = call("knowledge.watcherStart");
  EXPECT_EQ(started["value"]["mode"], "native");
  EXPECT_EQ(started["value"]["watchedDirCount"], 1);
  Json stopped = call("knowledge.watcherStop");
  EXPECT_EQ(stopped["value"]["mode"], "paused");
  std::vector<std::string> modes;
  // Start and stop each emit one watcherStatus event, in that order.
  for (const auto& [event, payload] : events)
    if (event == "knowledge.watcherStatus") modes.push_back(payload["mode"]);
  EXPECT_EQ(modes, (std::vector<std::string>{"native", "paused"}));

  EXPECT_EQ(call("knowledge.pollingStart")["value"]["isWatching"], true);
  EXPECT_EQ(call("knowledge.pollingStop")["value"]["isWatching"], false);
  Json unbound = call("knowledge.unbind");
  EXPECT_EQ(unbound["value"]["status"], "idle");
}

TEST_F(KnowledgeModuleTest, ConnectingAnotherVaultMovesTheWatcherAndServesNothingUntilRebuilt) {
  call("knowledge.initialize");
  ASSERT_EQ(call("knowledge.watcherStart")["value"]["mode"], "native");
  tmp.write("other/b/one.md", "# 另一个\nbeta only here");

  Json connected = call("vault.connect", {{"path", tmp.file("other")}});
  ASSERT_TRUE(connected["value"]["validation"]["valid"].get<bool>()) << connected.dump();
  // Runs the work the connect posted, such as moving the watcher, before the counts are checked.
  loop.runPending();
  // Subscribed again, at the new folder only.
  EXPECT_EQ(host.callCount("watch"), 2);
  EXPECT_EQ(host.openWatches(), 1u);
  EXPECT_EQ(call("knowledge.watcherStatus")["value"]["mode"], "native");
  // The old vault's index is not served: zero files, no hits, and initialize alone does not
  // rebuild; only reindex does.
  Json status = call("knowledge.status")["value"];
  EXPECT_EQ(status["status"], "not_indexed");
  EXPECT_EQ(status["fileCount"], 0);
  EXPECT_TRUE(call("knowledge.search", {{"query", "transformer"}})["value"].empty());
  EXPECT_EQ(call("knowledge.initialize")["value"]["status"], "not_indexed");

  Json rebuilt = call("knowledge.reindex")["value"];
  EXPECT_EQ(rebuilt["status"], "indexed");
  EXPECT_EQ(rebuilt["fileCount"], 1);
  EXPECT_EQ(call("knowledge.search", {{"query", "beta"}})["value"][0]["filePath"], "b/one.md");

  // Disconnected: the watcher stops and nothing can start it at "/".
  call("vault.disconnect");
  loop.runPending();
  EXPECT_EQ(host.openWatches(), 0u);
  EXPECT_EQ(call("knowledge.status")["value"]["status"], "idle");
  // Once no vault is connected, each of these commands is refused with NO_VAULT.
  for (const char* cmd : {"knowledge.watcherStart", "knowledge.pollingStart", "knowledge.initialize"}) {
    Json refused = call(cmd);
    EXPECT_FALSE(refused["ok"].get<bool>()) << cmd;
    EXPECT_EQ(refused["error"]["code"], "NO_VAULT") << cmd;
  }
  // Re-enabling through the config is refused too; after pending work runs the watch count is
  // still 2, so no new subscription was made.
  Json reenabled = call("knowledge.watcherUpdateConfig", {{"enabled", true}});
  EXPECT_EQ(reenabled["error"]["code"], "NO_VAULT");
  loop.runPending();
  EXPECT_EQ(host.callCount("watch"), 2);
}

TEST_F(KnowledgeModuleTest, AFailedRebuildReturnsTheStatusToIdleWithTheError) {
  call("knowledge.initialize");
  // With the folder gone, listing the vault fails partway through a rebuild that has already
  // announced "indexing".
  std::filesystem::remove_all(tmp.file("vault"));  // the drive is gone
  events.clear();
  Json failed = call("knowledge.reindex");
  EXPECT_FALSE(failed["ok"].get<bool>());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().second["status"], "indexing");
  EXPECT_EQ(events.back().first, "knowledge.statusChanged");
  EXPECT_EQ(events.back().second["status"], "idle");
  EXPECT_TRUE(events.back().second["error"].contains("message"));
  // Nothing was removed.
  EXPECT_EQ(call("knowledge.search", {{"query", "transformer"}, {"maxResults", 10}})["value"].size(), 2u);
}

// A restart with a stored index binds it at once (the chats' knowledge switch
// needs no visit to the settings first); a damaged one is rebuilt.
TEST_F(KnowledgeModuleTest, ARestartBindsTheStoredIndexAndRebuildsADamagedOne) {
  // Drops the fixture's module; each Run below is a fresh app start over a store that lives on
  // disk.
  module.reset();
  fs::make_dir(tmp.file("data"), true);
  auto disk = LocalStore::open(tmp.file("data/store.db")).store;
  store_vault_path(*disk, tmp.file("vault"));
  // One app start: its own bridge, context and modules, sharing the fixture's loop, workers and
  // host but using the given store. The bridge is declared before ctx, which refers to it, and
  // safety before knowledge.
  struct Run {
    Bridge bridge{"k"};
    AppContext ctx;
    SafetyModule safety;
    KnowledgeModule knowledge;
    std::vector<std::string> statuses;
    Run(const AppContext& base, LocalStore& s)
        : ctx{base.loop, base.workers, base.host, base.http, s, base.secrets, bridge, base.random},
          safety(ctx),
          knowledge(ctx, safety) {
      bridge.setEventSink([this](const std::string& event, const Json& payload) {
        if (event == "knowledge.statusChanged") statuses.push_back(payload["status"]);
      });
    }
    Json call(ManualLoop& loop, const std::string& cmd) {
      std::string reply;
      bridge.handle(Json{{"id", 1}, {"cmd", cmd}, {"args", Json::object()}, {"key", "k"}}.dump(), true,
                    [&](std::string r) { reply = std::move(r); });
      EXPECT_TRUE(loop.runUntil([&] { return !reply.empty(); })) << cmd;
      return parse_json(reply).value();
    }
  };
  {
    Run first(ctx, *disk);
    first.safety.store().setLevel("basic");
    loop.runPending();
    // An empty store gives nothing to bind at start-up.
    EXPECT_EQ(current_rag_pipeline(), nullptr);  // nothing stored yet: nothing bound
    ASSERT_EQ(first.call(loop, "knowledge.initialize")["value"]["status"], "indexed");
  }
  // Destroying the run clears the global pipeline binding.
  EXPECT_EQ(current_rag_pipeline(), nullptr);
  // Three restarts: undamaged, with the index file overwritten, and with the meta entry made
  // invalid JSON. Each must end bound to the new module's index with status "indexed", so the
  // damaged cases are rebuilt.
  for (const char* damage : {"none", "index file", "meta"}) {
    SCOPED_TRACE(damage);
    if (std::string(damage) == "index file") std::ofstream(tmp.file("data/knowledge-index.bin")) << "damaged";
    if (std::string(damage) == "meta") disk->setItem(kKnowledgeMetaKey, "{not json");
    Run next(ctx, *disk);
    next.safety.store().setLevel("basic");
    // Waits until the global binding points at this run's index rather than at a stale one.
    ASSERT_TRUE(loop.runUntil([&] { return current_knowledge_index() == &next.knowledge.index(); }));
    ASSERT_NE(current_rag_pipeline(), nullptr);
    EXPECT_TRUE(current_rag_pipeline()->buildContext("transformer").hasKnowledge);
    EXPECT_EQ(next.statuses.back(), "indexed");
    EXPECT_EQ(next.call(loop, "knowledge.status")["value"]["status"], "indexed");
  }
}

TEST_F(KnowledgeModuleTest, ConversionsDoNotWaitForTheSharedWorkers) {
  tmp.write("vault/report.docx", "not really a zip");
  // Shared so the flag stays alive inside the worker task for as long as it spins.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Occupies the pool's only thread until the end of the test.
  workers.submit([release] {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  bool done = false;
  // The callback ignores any error: only completion within five seconds is checked, which the
  // blocked pool would prevent if conversion ran on it.
  spawn(module->vault().convertToMarkdown("report.docx"), [&](std::exception_ptr) { done = true; });
  EXPECT_TRUE(loop.runUntil([&] { return done; }, std::chrono::seconds(5)));
  *release = true;
}

}  // namespace
}  // namespace orlinde
