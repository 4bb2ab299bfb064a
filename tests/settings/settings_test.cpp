// The settings services wired as the program wires them (safety, models,
// knowledge, chats), on a manual loop with an in-memory store, a real vault
// folder and a fake DeepSeek on loopback.
#include "settings/module.hpp"

#include <gtest/gtest.h>

#include "agents/chat_module.hpp"
#include "agents/knowledge_switch.hpp"
#include "app/local_store.hpp"
#include "app/secret_store.hpp"
#include "bridge/bridge.hpp"
#include "knowledge/knowledge_search.hpp"
#include "knowledge/module.hpp"
#include "knowledge/rag.hpp"
#include "knowledge/vault_config.hpp"
#include "models/connect_mode.hpp"
#include "models/deepseek_client.hpp"
#include "models/fake_peer.hpp"
#include "models/model_config.hpp"
#include "models/module.hpp"
#include "platform/random.hpp"
#include "platform/worker_pool.hpp"
#include "safety/module.hpp"
#include "safety/safety_store.hpp"
#include "knowledge/polling_watcher.hpp"
#include "settings/api_key_settings.hpp"
#include "settings/knowledge_settings.hpp"
#include "settings/update_settings.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

// The container tab's neutral answer: no engine, no image.
class NoEngine : public ContainerStatusSource {
 public:
  // Both answers are fixed, so the container view comes out absent.
  Task<bool> is_container_built() override { co_return false; }
  Task<std::optional<ContainerInfo>> get_container_info() override { co_return std::nullopt; }
};

// Wires the modules over a shared loop, store, secrets and bridge. stop and start rebuild the
// modules but keep the store and secrets, so restart behaves like a new run on the same stored
// data.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    // Seeded before the modules start, so SafetyModule reads a custom record with file and network
    // access set to all from its first check.
    store->setItem("orlinde-safety-config", Json{{"level", "custom"}, {"fileAccess", "all"}, {"networkAccess", "all"}, {"configured", true}}.dump());
    // Under vault there are two notes with text, a whitespace-only note and a .docx that is not a
    // zip. The connect test expects 3 markdown files, 2 indexed, 1 skipped and the .docx failed.
    // plain holds no .md file, for the no-notes case.
    tmp.write("vault/notes/a.md", "# 电站检修\ntransformer maintenance log");
    tmp.write("vault/notes/b.md", "transformer notes");
    tmp.write("vault/empty.md", "   ");
    tmp.write("vault/broken.docx", "not a zip");
    tmp.write("plain/readme.txt", "no notes here");
    start();
  }
  ~SettingsTest() override { stop(); }

  // Each module takes references to those built before it: safety, then models, knowledge, chat
  // and settings. A new Bridge and AppContext are made on each start, while the loop, store and
  // secrets carry over.
  void start() {
    bridge = std::make_unique<Bridge>("k");
    ctx = std::make_unique<AppContext>(AppContext{loop, workers, host, *http, *store, *secrets, *bridge, random});
    safety = std::make_unique<SafetyModule>(*ctx);
    ModelEndpoints endpoints;
    // DeepSeek's base URL points at the loopback peer, so model calls reach the fake.
    endpoints.deepseekBase = peer.base();
    models = std::make_unique<ModelsModule>(*ctx, *safety, endpoints);
    knowledge = std::make_unique<KnowledgeModule>(*ctx, *safety);
    chat = std::make_unique<ChatModule>(*ctx, *models, *knowledge);
    // The locale hook reads the fixture's field each time it is called, so a test can change the
    // locale later; containers supplies the fixed NoEngine answers.
    settings = std::make_unique<SettingsModule>(*ctx, *models, *knowledge, *chat,
                                                SettingsModule::Hooks{[this] { return locale; }, containers});
    bridge->setEventSink([this](const std::string& event, const Json& payload) { events.emplace_back(event, payload); });
  }
  // Resets in the reverse order of construction, so no module outlives one it refers to.
  void stop() {
    settings.reset();
    chat.reset();
    knowledge.reset();
    models.reset();
    safety.reset();
  }
  // A new run on the same store.
  void restart() {
    stop();
    start();
  }

  // Runs the loop until a reply arrives, because these commands may await work across several
  // turns. It expects ok and returns only the value.
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    std::string reply;
    bridge->handle(Json{{"id", 1}, {"cmd", cmd}, {"args", args}, {"key", "k"}}.dump(), true,
                  [&](std::string r) { reply = std::move(r); });
    EXPECT_TRUE(loop.runUntil([&] { return !reply.empty(); })) << cmd;
    Json j = parse_json(reply).value();
    EXPECT_TRUE(j["ok"]) << cmd << ": " << j.dump();
    return j["value"];
  }
  Json vaultView() { return settings->knowledge().view(); }
  // Bounded wait for index builds, the watcher and HTTP round trips.
  bool waitFor(const std::function<bool()>& done) {
    return loop.runUntil(done, std::chrono::seconds(20));
  }
  // The fixture never clears events itself; tests clear it when they want a fresh count.
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& [e, p] : events) n += e == event;
    return n;
  }

  testing::TempDir tmp;
  ManualLoop loop;
  WorkerPool workers{loop, 1};
  testing::FakeHostServices host{loop, tmp.file("appdata")};
  // A real HTTP client on the loop, which talks to peer over loopback.
  std::unique_ptr<HttpClient> http = make_curl_http_client(loop);
  testing::FakePeer peer{loop};
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  std::unique_ptr<SecretStore> secrets = make_memory_secret_store();
  SeededRandom random;
  NoEngine containers;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<AppContext> ctx;
  std::string locale = "zh-CN";
  std::unique_ptr<SafetyModule> safety;
  std::unique_ptr<ModelsModule> models;
  std::unique_ptr<KnowledgeModule> knowledge;
  std::unique_ptr<ChatModule> chat;
  std::unique_ptr<SettingsModule> settings;
  std::vector<std::pair<std::string, Json>> events;
};

// Spaces around the path are trimmed. A folder with no .md file is an error shown in the view, and
// nothing is stored or bound.
TEST_F(SettingsTest, AFolderWithoutNotesIsReportedAndNothingIsStored) {
  Json v = call("settings.vaultConnect", {{"path", "  " + tmp.file("plain") + "  "}});
  EXPECT_EQ(v["state"], "error");
  EXPECT_EQ(v["error"], "Vault 中没有 .md 文件");
  EXPECT_EQ(load_stored_vault_path(*store), "");
  EXPECT_EQ(knowledge->vault().vaultPath(), "");
  // Blank paths do nothing.
  EXPECT_EQ(call("settings.vaultConnect", {{"path", "\u3000 "}})["state"], "error");
  // The next opening of the page starts afresh.
  v = call("settings.vaultOpen");
  EXPECT_EQ(v["state"], "idle");
  EXPECT_EQ(v["path"], "");
}

// Connect stores the path without its trailing slash, binds this index as the chats' current one
// and enables their switch, but builds no index until asked. Stats arrive later, so the test waits
// for them.
TEST_F(SettingsTest, ConnectBindsTheOneIndexAndTheChatsSwitchAtOnce) {
  EXPECT_FALSE(chat->knowledgeSwitch().available());
  Json v = call("settings.vaultConnect", {{"path", tmp.file("vault") + "/"}});
  EXPECT_EQ(v["state"], "connected");
  EXPECT_EQ(v["path"], tmp.file("vault"));
  EXPECT_EQ(load_stored_vault_path(*store), tmp.file("vault"));
  // No stored index: not indexed, and nothing was built behind the user's back.
  EXPECT_EQ(v["index"]["status"], "not_indexed");
  EXPECT_FALSE(knowledge->index().isIndexing());
  // The chats' switch is usable now, over the same index, and was told so.
  EXPECT_TRUE(chat->knowledgeSwitch().available());
  EXPECT_EQ(current_knowledge_index(), &knowledge->index());
  EXPECT_GE(count("agents.knowledgeSwitchChanged"), 1);
  ASSERT_TRUE(waitFor([&] { return !vaultView()["stats"].is_null(); }));
  // 3 counts only the .md files, the blank one included; the .docx is not among them.
  EXPECT_EQ(vaultView()["stats"]["markdownFiles"], 3);
  // The tree comes on its own, and the view says when it changed.
  EXPECT_FALSE(vaultView().contains("tree"));
  // The view carries only the revision; the tree comes from settings.vaultTree, which reports the
  // same revision.
  const Json revision = vaultView()["treeRevision"];
  EXPECT_EQ(call("settings.vaultTree")["tree"][0]["name"], "notes");
  EXPECT_EQ(call("settings.vaultTree")["revision"], revision);

  call("settings.vaultReindex");
  ASSERT_TRUE(waitFor([&] { return vaultView()["index"]["status"] == "indexed"; }));
  Json index = vaultView()["index"];
  EXPECT_EQ(index["count"], 4);
  // The summary: two notes indexed, the blank one skipped, the damaged
  // document failed with its reason.
  EXPECT_EQ(index["lastBuild"]["indexed"], 2);
  EXPECT_EQ(index["lastBuild"]["skipped"], 1);
  ASSERT_EQ(index["lastBuild"]["failed"].size(), 1u);
  EXPECT_EQ(index["lastBuild"]["failed"][0]["path"], "broken.docx");
  EXPECT_FALSE(index["lastBuild"]["failed"][0]["reason"].get<std::string>().empty());

  // The query is trimmed and matched without regard to case: " Transformer " finds both notes and
  // marks the lowercase word in the snippet.
  Json hits = call("settings.vaultSearch", {{"query", " Transformer "}});
  ASSERT_EQ(hits.size(), 2u);
  bool marked = false;
  for (const auto& part : hits[0]["snippetParts"]) marked = marked || (part["hit"] && part["text"] == "transformer");
  EXPECT_TRUE(marked) << hits[0].dump();
  // scoreText has exactly three digits after its decimal point.
  EXPECT_EQ(hits[0]["scoreText"].get<std::string>().find('.') + 4, hits[0]["scoreText"].get<std::string>().size());
  // The chats search the same index.
  EXPECT_FALSE(current_rag_pipeline()->buildContext("transformer").sources.empty());
}

// Disconnect clears the stored path, the index view, the watcher's figures and the global RAG
// pipeline, so a restart finds nothing to bind.
TEST_F(SettingsTest, DisconnectUnbindsRetrievalStopsTheWatcherAndSurvivesARestart) {
  call("settings.vaultConnect", {{"path", tmp.file("vault")}});
  call("settings.vaultReindex");
  ASSERT_TRUE(waitFor([&] { return vaultView()["index"]["status"] == "indexed"; }));
  Json v = call("settings.vaultToggleWatcher");
  EXPECT_EQ(v["watcher"]["state"], "running");

  v = call("settings.vaultDisconnect");
  EXPECT_EQ(v["state"], "idle");
  EXPECT_EQ(v["path"], "");
  EXPECT_EQ(v["index"]["status"], "idle");
  EXPECT_EQ(v["watcher"], (Json{{"state", "stopped"}, {"lastChange", 0}, {"totalChanges", 0}}));
  EXPECT_FALSE(knowledge->polling().isWatching());
  EXPECT_EQ(load_stored_vault_path(*store), "");
  EXPECT_EQ(current_rag_pipeline(), nullptr);
  EXPECT_FALSE(chat->knowledgeSwitch().available());
  EXPECT_TRUE(call("settings.vaultSearch", {{"query", "transformer"}}).empty());

  restart();
  v = call("settings.vaultOpen");
  EXPECT_EQ(v["state"], "idle");
  EXPECT_FALSE(chat->knowledgeSwitch().available());
}

// A stored path is bound when the modules start, before any page opens. vaultOpen then reconnects
// without blocking the reply, so the test waits for connected.
TEST_F(SettingsTest, AStoredVaultIsBoundAtStartAndReconnectedWhenThePageOpens) {
  call("settings.vaultConnect", {{"path", tmp.file("vault")}});
  call("settings.vaultReindex");
  ASSERT_TRUE(waitFor([&] { return vaultView()["index"]["status"] == "indexed"; }));
  restart();
  // Before any page opens, the chats can use the stored index.
  EXPECT_TRUE(chat->knowledgeSwitch().available());
  EXPECT_FALSE(current_rag_pipeline()->buildContext("transformer").sources.empty());
  call("settings.vaultOpen");
  ASSERT_TRUE(waitFor([&] { return vaultView()["state"] == "connected"; }));
  EXPECT_EQ(vaultView()["index"]["status"], "indexed");
  EXPECT_EQ(vaultView()["index"]["count"], 4);
}

// 400 extra notes make 404 files in all. 402 are indexed, because the blank note is skipped and
// broken.docx fails.
TEST_F(SettingsTest, ARebuildReportsProgressAtMostEvery100MsAndCanBeCancelled) {
  for (int i = 0; i < 400; ++i) tmp.write("vault/many/n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  call("settings.vaultConnect", {{"path", tmp.file("vault")}});
  events.clear();
  // The virtual clock stands still through the whole rebuild: 404 files
  // reported one by one reach the page as its start and its end only.
  call("settings.vaultReindex");
  ASSERT_TRUE(waitFor([&] { return vaultView()["index"]["status"] == "indexed"; }));
  std::vector<Json> shown;
  for (const auto& [e, p] : events)
    if (e == "settings.vaultChanged") shown.push_back(p["index"]);
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown.front()["status"], "indexing");
  EXPECT_TRUE(shown.front()["progress"].is_object());
  // Counts the events that carry a progress object; with the clock standing still, only the first
  // one may.
  int running = 0;
  for (const auto& v : shown) running += v["progress"].is_object();
  EXPECT_EQ(running, 1);
  EXPECT_EQ(shown.back()["lastBuild"]["done"], 404);
  EXPECT_EQ(shown.back()["lastBuild"]["indexed"], 402);

  // A cancelled rebuild keeps the index as it was.
  settings->knowledge().reindex();
  EXPECT_EQ(vaultView()["index"]["status"], "indexing");
  // The cancel keeps the earlier index of 404 entries and marks the last build as cancelled.
  Json v = call("settings.vaultCancelReindex");
  EXPECT_EQ(v["index"]["status"], "indexed");
  EXPECT_EQ(v["index"]["count"], 404);
  EXPECT_TRUE(v["index"]["lastBuild"]["cancelled"]);
  EXPECT_FALSE(knowledge->index().isIndexing());
}

// 9000 clamps to 500 and 3 to 10. A vaultPath in the arguments is ignored, so the stored path
// stays the connected folder.
TEST_F(SettingsTest, ConfigIsClampedAndOnlyKnownMembersAreTaken) {
  call("settings.vaultConnect", {{"path", tmp.file("vault")}});
  Json v = call("settings.vaultSetConfig", {{"maxSearchResults", 9000}, {"enableConversion", false}, {"vaultPath", "/etc"}});
  EXPECT_EQ(v["config"]["maxSearchResults"], 500);
  EXPECT_EQ(v["config"]["enableConversion"], false);
  EXPECT_EQ(load_stored_vault_path(*store), tmp.file("vault"));
  v = call("settings.vaultSetConfig", {{"maxSearchResults", 3}});
  EXPECT_EQ(v["config"]["maxSearchResults"], 10);
}

// Stopping the watcher must keep lastChange and totalChanges as they were while it ran.
TEST_F(SettingsTest, AStoppedWatcherKeepsItsLastFigures) {
  call("settings.vaultConnect", {{"path", tmp.file("vault")}});
  call("settings.vaultReindex");
  ASSERT_TRUE(waitFor([&] { return vaultView()["index"]["status"] == "indexed"; }));
  call("settings.vaultToggleWatcher");
  tmp.write("vault/notes/c.md", "a new note");
  // The comparison every 30 s, then the display refresh every 5 s.
  for (int i = 0; i < 20 && vaultView()["watcher"]["totalChanges"] == 0; ++i) {
    // Steps of 5 s, up to 20 of them (100 virtual seconds), until the watcher reports a change.
    loop.advance(5000);
    // The condition never holds, so this just runs ready work for up to 50 ms and lets the timers
    // fired by advance finish.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(50));
  }
  ASSERT_GT(vaultView()["watcher"]["totalChanges"].get<int>(), 0);
  Json running = vaultView()["watcher"];
  EXPECT_GT(running["lastChange"].get<int64_t>(), 0);
  Json stopped = call("settings.vaultToggleWatcher")["watcher"];
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["lastChange"], running["lastChange"]);
  EXPECT_EQ(stopped["totalChanges"], running["totalChanges"]);
}

// A 19-character key is refused without being saved, and the invalid status returns to idle after
// 2 s. A key with ASCII and ideographic spaces around it is trimmed to sk- plus 20 characters and
// saved.
TEST_F(SettingsTest, KeySaveRefusesAnImplausibleKeyAndDeleteReachesTheStatusBarsSource) {
  const std::string nineteen(19, 'k');
  Json v = call("settings.apiKeySave", {{"key", nineteen}});
  EXPECT_EQ(v["status"], "invalid");
  EXPECT_FALSE(read_secret_item(*store, *secrets, kApiKeyKey).has_value());
  loop.advance(2000);
  EXPECT_EQ(settings->apiKey().view()["status"], "idle");

  v = call("settings.apiKeySave", {{"key", "  sk-" + std::string(20, 'a') + "\u3000"}});
  EXPECT_EQ(v["status"], "saved");
  EXPECT_EQ(v["key"], "sk-" + std::string(20, 'a'));
  EXPECT_EQ(read_secret_item(*store, *secrets, kApiKeyKey), "sk-" + std::string(20, 'a'));
  // The model page follows the same secret.
  EXPECT_EQ(models->modelConfig().state("deepseek").config.apiKey, "sk-" + std::string(20, 'a'));

  // Cleared so the count below sees only what the delete caused.
  events.clear();
  v = call("settings.apiKeyDelete");
  EXPECT_EQ(v["key"], "");
  EXPECT_EQ(v["status"], "idle");
  EXPECT_FALSE(read_secret_item(*store, *secrets, kApiKeyKey).has_value());
  EXPECT_EQ(models->modelConfig().state("deepseek").config.apiKey, "");
  EXPECT_GE(count("models.configChanged"), 1);
}

// In gateway mode the key test still posts to the DeepSeek endpoint, here the peer, with the key
// as a bearer token and a tiny request (max_tokens 10, message "Hi").
TEST_F(SettingsTest, KeyTestReachesDeepSeekEvenInGatewayMode) {
  models->connectMode().set_connect_mode("gateway");
  peer.reply("POST", "/chat/completions", 200, R"({"choices":[{"message":{"role":"assistant","content":"Hello"}}]})");
  // Too short: nothing is sent.
  call("settings.apiKeyTest", {{"key", std::string(19, 'k')}});
  // A too-short key never enters testing and sends nothing, so request 0 below belongs to the
  // valid key.
  EXPECT_EQ(settings->apiKey().view()["status"], "idle");

  call("settings.apiKeyTest", {{"key", "sk-" + std::string(20, 'b')}});
  ASSERT_TRUE(waitFor([&] { return settings->apiKey().view()["status"] != "testing"; }));
  EXPECT_EQ(settings->apiKey().view()["status"], "success");
  auto seen = peer.request(0);
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-" + std::string(20, 'b'));
  Json body = Json::parse(seen.body);
  EXPECT_EQ(body["model"], "deepseek-chat");
  EXPECT_EQ(body["max_tokens"], 10);
  EXPECT_EQ(body["messages"][0]["content"], "Hi");
  // success goes back to idle after 3 s.
  loop.advance(3000);
  EXPECT_EQ(settings->apiKey().view()["status"], "idle");

  // With the client's endpoint pointed at a route that answers 401, the next test ends in failed.
  peer.reply("POST", "/refused", 401, R"({"error":{"message":"bad key"}})");
  ClientConfigUpdate refused;
  refused.endpoint = peer.url("/refused");
  models->deepseek().update_client_config(refused);
  call("settings.apiKeyTest", {{"key", "sk-" + std::string(20, 'c')}});
  ASSERT_TRUE(waitFor([&] { return settings->apiKey().view()["status"] != "testing"; }));
  EXPECT_EQ(settings->apiKey().view()["status"], "failed");
}

// Install is a separate step after check. A successful install records its version as the floor
// and restarts, and after that the same version is refused.
TEST_F(SettingsTest, UpdateInTwoStepsWithTheFloor) {
  // Nothing found: "current" for a moment, no install.
  Json v = call("settings.updateCheck");
  EXPECT_EQ(v["state"], "current");
  loop.advance(3000);
  EXPECT_EQ(settings->update().view()["state"], "idle");
  // With nothing found, install does nothing and the host's installer is never called.
  EXPECT_EQ(call("settings.updateInstall")["state"], "idle");
  EXPECT_EQ(host.callCount("download_and_install"), 0);

  // Found: shown, not installed until asked.
  host.availableUpdate = UpdateInfo{"0.1.0", "0.2.0", "", "", Json()};
  v = call("settings.updateCheck");
  EXPECT_EQ(v["state"], "found");
  EXPECT_EQ(v["version"], "0.2.0");
  EXPECT_EQ(host.callCount("download_and_install"), 0);

  // A failed install shows its reason; the program goes on, nothing is floored.
  host.onInstall = [](const UpdateInfo&) { throw Error("签名无效", "SIGNATURE_INVALID"); };
  // A throwing installer ends in failed with the error's message, no restart and no floor written.
  call("settings.updateInstall");
  ASSERT_TRUE(waitFor([&] { return settings->update().view()["state"] == "failed"; }));
  EXPECT_EQ(settings->update().view()["reason"], "签名无效");
  EXPECT_EQ(host.callCount("restart"), 0);
  EXPECT_FALSE(store->getItem(kUpdateFloorKey).has_value());

  host.onInstall = {};
  call("settings.updateCheck");
  call("settings.updateInstall");
  // The install is finished once restart has been called; the floor is already written by then.
  ASSERT_TRUE(waitFor([&] { return host.callCount("restart") == 1; }));
  EXPECT_EQ(store->getItem(kUpdateFloorKey), "0.2.0");

  // The same manifest again (or an older one) is refused.
  v = call("settings.updateCheck");
  EXPECT_EQ(v["state"], "failed");
  EXPECT_EQ(v["refused"], (Json{{"version", "0.2.0"}, {"floor", "0.2.0"}}));
  EXPECT_EQ(call("settings.updateInstall")["state"], "failed");
  // Still 2: the failed install and the successful one. The refused install calls nothing.
  EXPECT_EQ(host.callCount("download_and_install"), 2);

  // A failed relaunch is shown too.
  host.availableUpdate = UpdateInfo{"0.1.0", "0.3.0", "", "", Json()};
  // 0.3.0 passes the floor, but restart throws, and its message becomes the reason for the
  // failure.
  host.onRestart = [] { throw Error("无法重新启动", "RESTART_FAILED"); };
  call("settings.updateCheck");
  call("settings.updateInstall");
  ASSERT_TRUE(waitFor([&] { return settings->update().view()["state"] == "failed"; }));
  EXPECT_EQ(settings->update().view()["reason"], "无法重新启动");
}

// With no container engine the view is absent. A model record in the older shape, without
// primaryProvider, reads as not configured.
TEST_F(SettingsTest, ContainerAndProviderLinesAreNeutralWithoutTheirServices) {
  EXPECT_EQ(call("settings.containerView"), (Json{{"state", "absent"}, {"container", nullptr}}));
  store->setItem(kModelConfigKey, R"({"configured": true, "provider": "deepseek", "model": "deepseek-chat"})");
  EXPECT_EQ(call("settings.providerView")["nameKey"], "modelConfig.statusNotConfigured");
}

}  // namespace
}  // namespace orlinde
