/*
 * Drives the vault commands end to end through the bridge, as the app would. The fixture wires an
 * in-memory store, a memory secret store, a fake host and an HTTP client that always throws into
 * one app context, registers the vault commands on it and records every event the bridge emits.
 * call() serialises a request carrying the bridge's key, hands it to the bridge, runs the manual
 * loop until a reply string arrives and parses it. The single test takes one vault through an
 * invalid connect, a valid connect, a config change and a disconnect, checking the stored path
 * after each step.
 */
#include "knowledge/vault_commands.hpp"

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/local_store.hpp"
#include "app/secret_store.hpp"
#include "bridge/bridge.hpp"
#include "knowledge/vault.hpp"
#include "platform/random.hpp"
#include "platform/worker_pool.hpp"
#include "safety/safety_service.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

class NoHttp : public HttpClient {
 public:
  // Every request fails at once, so these tests use no network.
  Task<HttpResponse> send(HttpRequest) override { throw HttpError("offline"); }
};

class VaultCommandsTest : public ::testing::Test {
 protected:
  VaultCommandsTest() {
    // File access is opened to all paths before any command runs, so the temp folder passes the
    // safety check.
    store->setItem("orlinde-safety-config", R"({"fileAccess":"all"})");
    register_vault_commands(ctx, safety, vault);
    bridge.setEventSink([this](const std::string& event, const Json& payload) { events.push_back({event, payload}); });
  }

  Json call(const std::string& cmd, Json args = Json::object()) {
    std::string reply;
    Json msg{{"id", 1}, {"cmd", cmd}, {"args", args}, {"key", "k"}};
    // The key field matches the one the bridge was built with. The reply callback fills the
    // string, and an empty string means no answer yet.
    bridge.handle(msg.dump(), true, [&](std::string r) { reply = std::move(r); });
    // runUntil returns false if the loop runs out of work before a reply, which fails the test
    // here.
    EXPECT_TRUE(loop.runUntil([&] { return !reply.empty(); }));
    return Json::parse(reply);
  }

  testing::TempDir tmp;
  ManualLoop loop;
  WorkerPool workers{loop, 1};
  testing::FakeHostServices host{loop, tmp.file("appdata")};
  NoHttp http;
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  std::unique_ptr<SecretStore> secrets = make_memory_secret_store();
  Bridge bridge{"k"};
  SeededRandom random;
  // Members are built in declaration order, so everything the context refers to already exists.
  AppContext ctx{loop, workers, host, http, *store, *secrets, bridge, random};
  SafetyService safety{*store, tmp.file("appdata"), "/home/nobody"};
  // The vault starts with no path; vault.connect gives it one.
  ObsidianVault vault{safety, host, *store, ""};
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(VaultCommandsTest, ConnectRemembersOnlyAValidVault) {
  tmp.write("vault/readme.txt", "t");
  Json reply = call("vault.connect", {{"path", tmp.file("vault")}});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  // A folder without Markdown still gets an ok reply, but its validation fails, it has no stats
  // and nothing is stored.
  EXPECT_EQ(reply["value"]["validation"]["message"], "Vault 中没有 .md 文件");
  EXPECT_FALSE(reply["value"].contains("stats"));
  EXPECT_EQ(call("vault.storedPath")["value"]["vaultPath"], "");

  tmp.write("vault/notes/a.md", "# A");
  // The trailing slash is dropped: the stored and active path is the folder without it.
  reply = call("vault.connect", {{"path", tmp.file("vault") + "/"}});
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  EXPECT_TRUE(reply["value"]["validation"]["valid"]);
  EXPECT_EQ(reply["value"]["stats"]["markdownFiles"], 1);
  EXPECT_EQ(reply["value"]["tree"][0]["name"], "notes");
  EXPECT_EQ(reply["value"]["config"]["vaultPath"], tmp.file("vault"));
  EXPECT_EQ(vault.vaultPath(), tmp.file("vault"));
  EXPECT_EQ(call("vault.storedPath")["value"]["vaultPath"], tmp.file("vault"));
  // Only the valid connect emitted an event; the earlier, invalid one did not.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "vault.changed");

  // Changing a setting leaves the remembered vault path as it was.
  reply = call("vault.setConfig", {{"config", {{"maxSearchResults", 20}}}});
  EXPECT_EQ(reply["value"]["maxSearchResults"], 20);
  EXPECT_EQ(call("vault.storedPath")["value"]["vaultPath"], tmp.file("vault"));

  call("vault.disconnect");
  EXPECT_EQ(call("vault.storedPath")["value"]["vaultPath"], "");
  // A connect without a path is rejected as INVALID_ARGUMENT.
  EXPECT_EQ(call("vault.connect", Json::object())["error"]["code"], "INVALID_ARGUMENT");
}

}  // namespace
}  // namespace orlinde
