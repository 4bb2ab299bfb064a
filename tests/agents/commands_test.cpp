/*
 * Drives the agents commands through the bridge as a page would, with in-memory local and secret
 * stores, and checks the replies together with the change events the bridge's sink records. Each
 * call sends one framed request and runs the manual loop until its reply arrives.
 */
#include "agents/commands.hpp"

#include <gtest/gtest.h>

#include "agents/module.hpp"
#include "app/local_store.hpp"
#include "app/secret_store.hpp"
#include "bridge/bridge.hpp"
#include "platform/http_client.hpp"
#include "platform/manual_loop.hpp"
#include "platform/random.hpp"
#include "platform/worker_pool.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

using namespace orlinde::testing;

// The page's side of the agents commands: what a call answers and which
// change events it sends.
class AgentsCommandsTest : public ::testing::Test {
 protected:
  AgentsCommandsTest() {
    // The sink is set before the module exists, so no event the module sends is missed.
    bridge.setEventSink([this](const std::string& e, const Json& p) { events.emplace_back(e, p); });
    agents = std::make_unique<AgentsModule>(ctx);
  }

  // The request carries key "k", matching the bridge's key; a reply missing after 10 seconds fails
  // the test and parses as an empty object, so the checks on it fail instead of crashing.
  Json call(const std::string& cmd, Json args = Json::object()) {
    std::optional<std::string> reply;
    bridge.handle(Json{{"id", 1}, {"cmd", cmd}, {"args", args}, {"key", "k"}}.dump(), true,
                  [&](std::string r) { reply = std::move(r); });
    EXPECT_TRUE(loop.runUntil([&] { return reply.has_value(); }, std::chrono::seconds(10))) << cmd;
    return Json::parse(reply.value_or("{}"));
  }

  TempDir tmp;
  ManualLoop loop;
  WorkerPool workers{loop, 1};
  FakeHostServices host{loop, tmp.file("appdata")};
  std::unique_ptr<HttpClient> http = make_curl_http_client(loop);
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  std::unique_ptr<SecretStore> secrets = make_memory_secret_store();
  Bridge bridge{"k"};
  SeededRandom random;
  // Everything the context refers to is declared before it, and the module, built in the
  // constructor body, comes after all of them.
  AppContext ctx{loop, workers, host, *http, *store, *secrets, bridge, random};
  std::unique_ptr<AgentsModule> agents;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(AgentsCommandsTest, RolesSaveWithTheEditorsRule) {
  // Saving an empty role stores a non-empty text for cc, as the exact stored string shows.
  Json saved = call("agents.saveRole", {{"agentId", "cc"}, {"role", ""}});
  ASSERT_TRUE(saved["ok"].get<bool>()) << saved.dump();
  EXPECT_EQ(*store->getItem("orlinde-agent-roles"), R"({"cc":"架构师，负责技术分析和安全审计"})");
  call("agents.saveRole", {{"agentId", "hermes"}, {"role", "侦探"}});
  Json view = call("agents.rolesLoad")["value"];
  // The roles view carries both the saved role and the default for the same member.
  EXPECT_EQ(view["members"][3]["role"], "侦探");
  EXPECT_EQ(view["members"][3]["defaultRole"], "研究员，负责搜索和数据分析");
  EXPECT_EQ(events.back().first, "agents.rolesChanged");
  // An unknown agent id and a missing role are both refused as invalid arguments.
  EXPECT_EQ(call("agents.saveRole", {{"agentId", "stranger"}, {"role", "x"}})["error"]["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(call("agents.saveRole", {{"agentId", "cc"}})["error"]["code"], "INVALID_ARGUMENT");
}

TEST_F(AgentsCommandsTest, CreateAndDeleteAnnounceTheOfficeAndReportRefusals) {
  Json created = call("agents.customCreate", {{"name", " Ada "}, {"icon", "🤖"}});
  ASSERT_TRUE(created["ok"].get<bool>()) << created.dump();
  std::string id = created["value"]["agent"]["id"];
  EXPECT_EQ(created["value"]["agent"]["name"], "Ada");
  auto office = std::find_if(events.begin(), events.end(), [](auto& e) { return e.first == "agents.officeChanged"; });
  ASSERT_NE(office, events.end());
  EXPECT_EQ(office->second["side"][1]["id"], id);

  // A bad field comes back with the field's path in the reply's error.
  Json bad = call("agents.customCreate", {{"name", "Bob"}, {"icon", "🤖"}, {"permissions", {{"fileAccess", "root"}, {"networkAccess", "all"}}}});
  EXPECT_EQ(bad["error"]["code"], "INVALID_AGENT_FIELD");
  EXPECT_EQ(bad["error"]["field"], "permissions.fileAccess");

  // A zero quota makes every write fail, so the delete is refused and both side desks remain; the
  // default quota lets the same delete through.
  store->setQuota(0);
  Json refused = call("agents.officeDeleteAgent", {{"id", id}});
  EXPECT_EQ(refused["error"]["code"], "QUOTA_EXCEEDED");
  EXPECT_EQ(call("agents.officeLoad")["value"]["side"].size(), 2u);
  store->setQuota(LocalStore::kDefaultQuotaBytes);
  Json after = call("agents.officeDeleteAgent", {{"id", id}});
  EXPECT_EQ(after["value"]["side"].size(), 1u);
}

TEST_F(AgentsCommandsTest, KeyPresenceNeedsANonEmptyKey) {
  EXPECT_EQ(call("agents.apiKeyPresent")["value"]["present"], false);
  // A stored but empty key still counts as absent.
  write_secret_item(*store, *secrets, "orlinde_api_key", "");
  EXPECT_EQ(call("agents.apiKeyPresent")["value"]["present"], false);
  write_secret_item(*store, *secrets, "orlinde_api_key", "sk-abc");
  EXPECT_EQ(call("agents.apiKeyPresent")["value"]["present"], true);
  EXPECT_EQ(call("agents.roster")["value"]["members"].size(), 8u);
  EXPECT_EQ(call("agents.tasksLoad")["value"]["agents"].size(), 5u);
}

}  // namespace
}  // namespace orlinde
