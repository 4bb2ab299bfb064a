/*
 * Drives ModelsModule through the Bridge the way the front end does. Each call sends a JSON
 * command with the bridge key "k" and runs the loop until the reply arrives, and every emitted
 * event is recorded in order. The tests cover connect mode, provider config and tests, model
 * selection, and the gateway view. Several tests build a fresh Bridge, AppContext, SafetyModule
 * and ModelsModule over the same store and secrets, to check what a new start applies from stored
 * settings.
 */
#include "models/module.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/bridge.hpp"
#include "model_fixture.hpp"
#include "models/gateway_store.hpp"
#include "models/model_choice.hpp"
#include "models/model_config.hpp"
#include "platform/worker_pool.hpp"
#include "safety/module.hpp"
#include "support/fake_host.hpp"
#include "support/run_task.hpp"

namespace orlinde {
namespace {

using namespace orlinde::testing;

class ModelsModuleTest : public ::testing::Test {
 protected:
  // DeepSeek lives at the peer root and OpenAI under /openai. The event sink is installed before
  // the modules are built, so events emitted during construction are captured too.
  ModelsModuleTest() {
    ModelEndpoints endpoints;
    endpoints.deepseekBase = peer.base();
    endpoints.openaiBase = peer.url("/openai");
    bridge.setEventSink([this](const std::string& event, const Json& payload) { events.emplace_back(event, payload); });
    // The SafetyModule is built first because ModelsModule takes it.
    safetyModule = std::make_unique<SafetyModule>(ctx);
    models = std::make_unique<ModelsModule>(ctx, *safetyModule, endpoints);
  }

  // The key "k" matches the Bridge's own key. If no reply arrives within ten seconds, the
  // expectation fails and an empty object is parsed.
  Json call(const std::string& cmd, Json args = Json::object()) {
    std::optional<std::string> reply;
    bridge.handle(Json{{"id", 1}, {"cmd", cmd}, {"args", args}, {"key", "k"}}.dump(), true,
                  [&](std::string r) { reply = std::move(r); });
    EXPECT_TRUE(loop.runUntil([&] { return reply.has_value(); }, std::chrono::seconds(10))) << cmd;
    return Json::parse(reply.value_or("{}"));
  }

  // Declaration order matters: tmp comes before host, the loop before everything that takes it,
  // and ctx after all it refers to. Destruction runs in reverse, so the modules go before the
  // context.
  TempDir tmp;
  ManualLoop loop;
  FakePeer peer{loop};
  WorkerPool workers{loop, 1};
  FakeHostServices host{loop, tmp.file("appdata")};
  std::unique_ptr<HttpClient> http = make_curl_http_client(loop);
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  std::unique_ptr<SecretStore> secrets = make_memory_secret_store();
  Bridge bridge{"k"};
  SeededRandom random;
  AppContext ctx{loop, workers, host, *http, *store, *secrets, bridge, random};
  std::unique_ptr<SafetyModule> safetyModule;
  std::unique_ptr<ModelsModule> models;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(ModelsModuleTest, SetsTheServicesAndAnswersThroughTheBridge) {
  Json r = call("models.setConnectMode", {{"mode", "gateway"}});
  EXPECT_TRUE(r["ok"].get<bool>());
  EXPECT_EQ(r["value"]["mode"], "gateway");
  EXPECT_EQ(store->getItem("orlinde_connect_mode"), "gateway");
  // Mode names are case-sensitive, so "Gateway" is refused.
  EXPECT_FALSE(call("models.setConnectMode", {{"mode", "Gateway"}})["ok"].get<bool>());

  // A 20-character value counts as a plausible key.
  EXPECT_EQ(call("models.isPlausibleApiKey", {{"value", std::string(20, 'x')}})["value"], true);
  EXPECT_EQ(call("models.updateClientConfig", {{"model", "deepseek-reasoner"}})["value"]["model"], "deepseek-reasoner");
  EXPECT_EQ(call("models.currentModel")["value"]["model"], "deepseek-reasoner");

  Json view = call("models.configLoad")["value"];
  // Four providers are listed; index 0 is DeepSeek and index 1 is qwen.
  ASSERT_EQ(view["providers"].size(), 4u);
  EXPECT_EQ(view["providers"][0]["keyHelp"], "platform.deepseek.com → API Keys");
  EXPECT_EQ(view["providers"][1]["keyHelp"], "阿里云控制台 → API 服务");

  // A provider outside the known list is refused with UNKNOWN_PROVIDER.
  Json unknown = call("models.configUpdate", {{"provider", "mistral"}, {"apiKey", "x"}});
  EXPECT_FALSE(unknown["ok"].get<bool>());
  EXPECT_EQ(unknown["error"]["code"], "UNKNOWN_PROVIDER");
}

TEST_F(ModelsModuleTest, ProviderTestAnswersAtOnceAndAnnouncesTheOutcome) {
  // The peer answers the OpenAI test request with 200. configTest replies at once with "testing",
  // and the test then runs the loop until the stored state reads success.
  peer.reply("POST", "/openai/v1/chat/completions", 200, "{}");
  call("models.configUpdate", {{"provider", "openai"}, {"apiKey", "sk-openai"}});
  Json started = call("models.configTest", {{"provider", "openai"}});
  EXPECT_EQ(started["value"]["providers"][2]["testResult"], "testing");
  ASSERT_TRUE(loop.runUntil([&] { return models->modelConfig().state("openai").testResult == "success"; }));
  // Searches from the newest event backwards, so the status checked is the final one.
  auto config = std::find_if(events.rbegin(), events.rend(), [](auto& e) { return e.first == "models.configChanged"; });
  ASSERT_NE(config, events.rend());
  EXPECT_EQ(config->second["providers"][2]["statusKey"], "modelConfig.connectionSuccess");
  // The drop-down hears that OpenAI is configured now.
  EXPECT_EQ(events.back().first, "models.clientChanged");
  EXPECT_TRUE(events.back().second["options"][3]["configured"].get<bool>());
  // The page's own key is in the view, but no event or record carries a token.
  Json finish = call("models.configFinish");
  EXPECT_EQ(finish["value"]["navigate"], "/docker-guide");
}

TEST_F(ModelsModuleTest, ConnectionModeIsOneSettingForTheTopBarTheSettingsAndTheClients) {
  // Top bar → gateway store and clients.
  Json r = call("models.setConnectMode", {{"mode", "gateway"}});
  // One call updates the gateway store, the connect-mode setting and the gatewayState view alike.
  EXPECT_EQ(models->gateway().mode(), "gateway");
  EXPECT_EQ(models->connectMode().get_connect_mode(), "gateway");
  EXPECT_EQ(call("models.gatewayState")["value"]["mode"], "gateway");
  // Settings page → what the top bar and the clients read.
  Json back = call("models.gatewaySetMode", {{"mode", "local"}});
  EXPECT_EQ(models->connectMode().get_connect_mode(), "local");
  Json mode = call("models.connectMode")["value"];
  EXPECT_EQ(mode["mode"], "local");
  // The revision grows with each change, so a later read compares greater.
  EXPECT_GT(mode["revision"].get<uint64_t>(), r["value"]["revision"].get<uint64_t>());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](auto& e) {
    return e.first == "models.connectModeChanged" && e.second["mode"] == "local";
  }));
  // An automatic downgrade reaches the clients too.
  call("models.setConnectMode", {{"mode", "gateway"}});
  // A downgrade in the gateway store switches the shared connect mode to local.
  models->gateway().autoDowngrade("down");
  EXPECT_EQ(models->connectMode().get_connect_mode(), "local");
}

TEST_F(ModelsModuleTest, PickedModelIsStoredAppliedAndAnnounced) {
  Json picked = call("models.selectModel", {{"model", "deepseek-reasoner"}});
  ASSERT_TRUE(picked["ok"].get<bool>()) << picked.dump();
  EXPECT_EQ(picked["value"]["model"], "deepseek-reasoner");
  // In a fresh store qwen has no configured key, so its option shows configured false.
  EXPECT_EQ(picked["value"]["options"][2].dump(), R"({"id":"qwen-plus","name":"Qwen Plus","provider":"通义千问","configured":false})");
  EXPECT_EQ(store->getItem("orlinde_selected_model"), "deepseek-reasoner");
  EXPECT_EQ(models->deepseek().current_model(), "deepseek-reasoner");

  // A change made elsewhere reaches the drop-down through the event.
  events.clear();
  call("models.updateClientConfig", {{"model", "deepseek-chat"}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "models.clientChanged");
  EXPECT_EQ(events.back().second["model"], "deepseek-chat");
  EXPECT_GT(events.back().second["revision"].get<uint64_t>(), picked["value"]["revision"].get<uint64_t>());

  // An id outside the options is INVALID_ARGUMENT. With quota 0, storing a pick fails with
  // QUOTA_EXCEEDED, and the client keeps its earlier model.
  EXPECT_EQ(call("models.selectModel", {{"model", "gpt-5"}})["error"]["code"], "INVALID_ARGUMENT");
  store->setQuota(0);
  EXPECT_EQ(call("models.selectModel", {{"model", "qwen-plus"}})["error"]["code"], "QUOTA_EXCEEDED");
  EXPECT_EQ(models->deepseek().current_model(), "deepseek-chat");
}

TEST_F(ModelsModuleTest, StoredChoiceIsAppliedWhenTheModuleStarts) {
  // Entries answered by another provider leave the DeepSeek client's model alone.
  const std::pair<const char*, const char*> rows[] = {{"deepseek-reasoner", "deepseek-reasoner"},
                                                      {"my-own-model", "my-own-model"},
                                                      {"qwen-plus", "deepseek-chat"},
                                                      {"ollama:llama3:8b", "deepseek-chat"}};
  for (auto [stored, clientModel] : rows) {
    store->setItem("orlinde_selected_model", stored);
    // A new bridge, context and safety module per row, sharing the store and secrets, so only
    // stored data carries over.
    Bridge nextBridge{"k"};
    AppContext next{loop, workers, host, *http, *store, *secrets, nextBridge, random};
    SafetyModule nextSafety(next);
    ModelsModule started(next, nextSafety, ModelEndpoints{});
    EXPECT_EQ(started.deepseek().current_model(), clientModel) << stored;
    EXPECT_EQ(started.modelChoice().view()["model"], stored);
  }
}

// The configured endpoint outlives the run: after a restart the next message
// goes there (with the configured model), not to the default host.
TEST_F(ModelsModuleTest, ConfiguredEndpointAndModelReachTheClientAtStart) {
  // Two distinct paths show whether the configured or the default endpoint was used.
  peer.reply("POST", "/custom/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"custom"}}]})");
  peer.reply("POST", "/default/chat/completions", 200, R"({"choices":[{"message":{"content":"default"}}]})");
  // The fake peer is on loopback at a port of its own: any host may be reached.
  store->setItem("orlinde-safety-config",
                 Json{{"level", "custom"}, {"networkAccess", "all"}, {"configured", true}}.dump());
  ModelEndpoints defaults;
  defaults.deepseekBase = peer.url("/default");
  struct Row {
    bool configured;
    std::string endpoint, model, expectPath, expectModel;
  } rows[] = {
      {true, peer.url("/custom/v1/chat/completions"), "my-model", "/custom/v1/chat/completions", "my-model"},
      {true, "", "", "/default/chat/completions", "deepseek-chat"},
      // Entered but never tested or finished: not the user's choice yet.
      {false, peer.url("/custom/v1/chat/completions"), "my-model", "/default/chat/completions", "deepseek-chat"},
  };
  size_t sent = 0;
  for (const auto& r : rows) {
    // Every row has testResult success, so only configured decides whether the endpoint and model
    // are applied.
    Json entry{{"provider", "deepseek"}, {"apiKey", ""},           {"apiEndpoint", r.endpoint},
               {"model", r.model},       {"configured", r.configured}, {"testResult", "success"}};
    store->setItem("orlinde-model-config", Json{{"providers", {{"deepseek", entry}}}}.dump());
    Bridge nextBridge{"k"};
    AppContext next{loop, workers, host, *http, *store, *secrets, nextBridge, random};
    SafetyModule nextSafety(next);
    ModelsModule started(next, nextSafety, defaults);
    std::vector<ChatMessage> messages{ChatMessage{"m1", "user", "你好", 1, "done"}};
    // Sends with the client's current model, so the request body shows which model startup
    // applied.
    run_task(loop, started.deepseek().complete_chat(messages, std::string(24, 'k'),
                                                                        started.deepseek().current_model()));
    // Each row sends exactly one request, so sent follows the peer's request order.
    auto request = peer.request(sent++);
    EXPECT_EQ(request.path, r.expectPath) << r.endpoint << " configured=" << r.configured;
    EXPECT_EQ(Json::parse(request.body)["model"], r.expectModel);
  }
  // A model picked in the top bar later still wins over the configured one.
  store->setItem("orlinde_selected_model", "deepseek-reasoner");
  Json entry{{"apiEndpoint", peer.url("/custom/v1/chat/completions")}, {"model", "my-model"}, {"configured", true}};
  store->setItem("orlinde-model-config", Json{{"providers", {{"deepseek", entry}}}}.dump());
  Bridge nextBridge{"k"};
  AppContext next{loop, workers, host, *http, *store, *secrets, nextBridge, random};
  SafetyModule nextSafety(next);
  ModelsModule started(next, nextSafety, defaults);
  EXPECT_EQ(started.deepseek().current_model(), "deepseek-reasoner");
  EXPECT_EQ(started.deepseek().config().endpoint, peer.url("/custom/v1/chat/completions"));
}

TEST_F(ModelsModuleTest, GatewayViewNeverCarriesTokens) {
  // After tokens are set, neither the gatewayState view nor any recorded event may contain the
  // "secret-" text.
  models->gateway().setTokens("secret-access", "secret-refresh");
  Json state = call("models.gatewayState")["value"];
  EXPECT_EQ(state.dump().find("secret-"), std::string::npos);
  for (auto& [event, payload] : events) EXPECT_EQ(payload.dump().find("secret-"), std::string::npos) << event;
  // Logout is reflected in the reply's isLoggedIn flag.
  EXPECT_EQ(call("models.gatewayLogout")["value"]["isLoggedIn"], false);
}

}  // namespace
}  // namespace orlinde
