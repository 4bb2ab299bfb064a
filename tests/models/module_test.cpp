#include "models/module.hpp"

#include <gtest/gtest.h>

#include "bridge/bridge.hpp"
#include "model_fixture.hpp"
#include "models/gateway_store.hpp"
#include "models/model_config.hpp"
#include "platform/worker_pool.hpp"
#include "safety/module.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

using namespace orlinde::testing;

class ModelsModuleTest : public ::testing::Test {
 protected:
  ModelsModuleTest() {
    ModelEndpoints endpoints;
    endpoints.deepseekBase = peer.base();
    endpoints.openaiBase = peer.url("/openai");
    bridge.setEventSink([this](const std::string& event, const Json& payload) { events.emplace_back(event, payload); });
    safetyModule = std::make_unique<SafetyModule>(ctx);
    models = std::make_unique<ModelsModule>(ctx, *safetyModule, endpoints);
  }

  Json call(const std::string& cmd, Json args = Json::object()) {
    std::optional<std::string> reply;
    bridge.handle(Json{{"id", 1}, {"cmd", cmd}, {"args", args}, {"key", "k"}}.dump(), true,
                  [&](std::string r) { reply = std::move(r); });
    EXPECT_TRUE(loop.runUntil([&] { return reply.has_value(); }, std::chrono::seconds(10))) << cmd;
    return Json::parse(reply.value_or("{}"));
  }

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
  EXPECT_FALSE(call("models.setConnectMode", {{"mode", "Gateway"}})["ok"].get<bool>());

  EXPECT_EQ(call("models.isPlausibleApiKey", {{"value", std::string(20, 'x')}})["value"], true);
  EXPECT_EQ(call("models.updateClientConfig", {{"model", "deepseek-reasoner"}})["value"]["model"], "deepseek-reasoner");
  EXPECT_EQ(call("models.currentModel")["value"]["model"], "deepseek-reasoner");

  Json view = call("models.configLoad")["value"];
  ASSERT_EQ(view["providers"].size(), 4u);
  EXPECT_EQ(view["providers"][0]["keyHelp"], "platform.deepseek.com → API Keys");
  EXPECT_EQ(view["providers"][1]["keyHelp"], "阿里云控制台 → API 服务");

  Json unknown = call("models.configUpdate", {{"provider", "mistral"}, {"apiKey", "x"}});
  EXPECT_FALSE(unknown["ok"].get<bool>());
  EXPECT_EQ(unknown["error"]["code"], "UNKNOWN_PROVIDER");
}

TEST_F(ModelsModuleTest, ProviderTestAnswersAtOnceAndAnnouncesTheOutcome) {
  peer.reply("POST", "/openai/v1/chat/completions", 200, "{}");
  call("models.configUpdate", {{"provider", "openai"}, {"apiKey", "sk-openai"}});
  Json started = call("models.configTest", {{"provider", "openai"}});
  EXPECT_EQ(started["value"]["providers"][2]["testResult"], "testing");
  ASSERT_TRUE(loop.runUntil([&] { return models->modelConfig().state("openai").testResult == "success"; }));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "models.configChanged");
  EXPECT_EQ(events.back().second["providers"][2]["statusKey"], "modelConfig.connectionSuccess");
  // The page's own key is in the view, but no event or record carries a token.
  Json finish = call("models.configFinish");
  EXPECT_EQ(finish["value"]["navigate"], "/docker-guide");
}

TEST_F(ModelsModuleTest, GatewayViewNeverCarriesTokens) {
  models->gateway().setTokens("secret-access", "secret-refresh");
  Json state = call("models.gatewayState")["value"];
  EXPECT_EQ(state.dump().find("secret-"), std::string::npos);
  for (auto& [event, payload] : events) EXPECT_EQ(payload.dump().find("secret-"), std::string::npos) << event;
  EXPECT_EQ(call("models.gatewayLogout")["value"]["isLoggedIn"], false);
}

}  // namespace
}  // namespace orlinde
