/*
 * Runs ModelConfigService against a FakePeer. It covers loading and migrating the stored model
 * configuration and the connection test for each provider. It also covers the order and shape of
 * the saved record, handing the deepseek entry to the client at finish, and how secret-store and
 * quota failures are reported. The fixture points three provider bases at prefixes of one peer and
 * builds the service lazily. A test can therefore put records in the store or swap secrets first,
 * and reset service_ to load everything afresh. FlakySecrets wraps a memory secret store to fail
 * chosen reads or all writes. base64 and hex let one test search the database files for encoded
 * keys.
 */
#include "models/model_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/store_json.hpp"
#include "model_fixture.hpp"
#include "models/gateway_store.hpp"

namespace orlinde {
namespace {

using namespace orlinde::testing;

class ModelConfigTest : public ModelFixture {
 protected:
  ModelConfigTest() {
    // Three bases share one peer, told apart by prefix. deepseek is left as the fixture set it,
    // and the tests expect its endpoint at peer.base() + "/chat/completions".
    endpoints.dashscopeBase = peer.url("/qwen");
    endpoints.openaiBase = peer.url("/openai");
    endpoints.anthropicBase = peer.url("/anthropic");
  }
  ModelConfigService& service() {
    // The service is built on first use, not in the constructor. Records or secrets set before the
    // first call are what it loads, and resetting service_ makes the next call build and load
    // again.
    if (!service_) {
      service_ = std::make_unique<ModelConfigService>(
          ModelConfigService::Deps{loop, *http, *store, *secrets, client(), endpoints, [this] { ++changes; }});
    }
    return *service_;
  }
  // Runs one connection test to completion. A test that ends as "failed" is not an error here;
  // only a thrown one fails the ASSERT.
  void test(const std::string& id) {
    Outcome o;
    start(o, [&]() -> Task<void> { co_await service().test_provider_connection(id); });
    ASSERT_TRUE(runUntil([&] { return o.done; }));
    ASSERT_FALSE(o.error);
  }
  // Reads the saved record, with Json() as the fallback.
  Json stored() { return read_json(*store, "orlinde-model-config", Json()); }

  std::unique_ptr<ModelConfigService> service_;
  int changes = 0;
};

TEST_F(ModelConfigTest, LoadFallsBackToDefaultsAndTheStoredApiKey) {
  // This older flat record names only deepseek, and its key sits in clear under a separate
  // setting.
  store->setItem("orlinde-model-config", R"({"configured":true,"provider":"deepseek","model":"deepseek-chat"})");
  store->setItem("orlinde_api_key", "sk-from-settings-0000000");
  auto& s = service();
  EXPECT_EQ(s.state("deepseek").config.apiKey, "sk-from-settings-0000000");
  EXPECT_EQ(s.state("deepseek").config.apiEndpoint, peer.base() + "/chat/completions");
  EXPECT_EQ(s.state("qwen").config.model, "qwen-plus");
  EXPECT_EQ(s.state("anthropic").config.model, "claude-sonnet-4-20250514");
  // openai has no entry in the record, so it is unconfigured.
  EXPECT_FALSE(s.state("openai").config.configured);
  // The clear copy moved into the secret store.
  EXPECT_FALSE(store->getItem("orlinde_api_key"));
  EXPECT_EQ(secrets->get("orlinde_api_key"), "sk-from-settings-0000000");

  // In this newer record, openai's empty apiEndpoint is filled with the default at load. Its
  // "testing" result is reset to idle, while qwen's "failed" is kept.
  store->setItem("orlinde-model-config",
                 R"({"primaryProvider":"openai","providers":{"openai":{"provider":"openai","apiKey":"",)"
                 R"("apiEndpoint":"","model":"gpt-4o","configured":true,"testResult":"testing"},)"
                 R"("qwen":{"testResult":"failed"}},"configured":true})");
  s.load_model_config();
  EXPECT_EQ(s.state("openai").config.apiEndpoint, peer.url("/openai") + "/v1/chat/completions");
  EXPECT_EQ(s.state("openai").config.model, "gpt-4o");
  EXPECT_TRUE(s.state("openai").config.configured);
  EXPECT_EQ(s.state("openai").testResult, "idle");
  EXPECT_EQ(s.state("qwen").testResult, "failed");

  store->setItem("orlinde-model-config", "{broken");
  s.load_model_config();
  // An unparsable record resets providers to defaults instead of keeping the previous load.
  EXPECT_FALSE(s.state("openai").config.configured);
}

TEST_F(ModelConfigTest, TestRequestsHaveEachProvidersShape) {
  peer.reply("POST", "/anthropic/v1/messages", 200, "{}");
  peer.reply("POST", "/qwen/compatible-mode/v1/chat/completions", 200, "{}");
  // The optionals are key, endpoint and model; nullopt leaves that field as it was.
  service().updateProvider("anthropic", std::string("ant-key"), std::nullopt, std::nullopt);
  service().updateProvider("qwen", std::string("qw-key"), std::nullopt, std::string("qwen-max"));
  test("anthropic");
  test("qwen");
  // Request 0 is the anthropic test: the key goes in x-api-key with a version header and no
  // Authorization. Request 1 is qwen, with a Bearer token. Both bodies fix key order and send
  // max_tokens 10 with one "hi" message.
  auto ant = peer.request(0);
  EXPECT_EQ(ant.path, "/anthropic/v1/messages");
  EXPECT_EQ(ant.header("x-api-key"), "ant-key");
  EXPECT_EQ(ant.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(ant.headers.count("Authorization"));
  EXPECT_EQ(ant.body, R"({"model":"claude-sonnet-4-20250514","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})");
  auto qw = peer.request(1);
  EXPECT_EQ(qw.header("Authorization"), "Bearer qw-key");
  EXPECT_EQ(qw.header("Content-Type"), "application/json");
  EXPECT_EQ(qw.body, R"({"model":"qwen-max","messages":[{"role":"user","content":"hi"}],"max_tokens":10,"temperature":0})");
}

TEST_F(ModelConfigTest, AProviderTestRedirectedElsewhereCarriesNoKeyThere) {
  // A second peer on another port receives the redirects; both peers post to the same loop.
  FakePeer elsewhere(loop);
  elsewhere.reply("POST", "/landing", 200, "{}");
  const std::string landing = elsewhere.url("/landing");
  for (const char* path : {"/anthropic/v1/messages", "/qwen/compatible-mode/v1/chat/completions"}) {
    peer.server().Post(path, [landing](const httplib::Request&, httplib::Response& res) {
      // 307 keeps the POST method and body, so the landing request differs from the first only in
      // which headers followed it.
      res.set_redirect(landing, 307);
    });
  }
  service().updateProvider("anthropic", std::string("ant-key"), std::nullopt, std::nullopt);
  service().updateProvider("qwen", std::string("qw-key"), std::nullopt, std::nullopt);
  test("anthropic");
  test("qwen");
  EXPECT_EQ(peer.request(0).header("x-api-key"), "ant-key");
  EXPECT_EQ(peer.request(1).header("Authorization"), "Bearer qw-key");
  for (size_t i : {0u, 1u}) {
    auto landed = elsewhere.request(i);
    EXPECT_EQ(landed.path, "/landing");
    // Neither request that followed the redirect may carry the key to the other port.
    EXPECT_FALSE(landed.headers.count("x-api-key")) << i;
    EXPECT_FALSE(landed.headers.count("Authorization")) << i;
  }
  // Following the redirect to a 200 counts as success.
  EXPECT_EQ(service().state("anthropic").testResult, "success");
}

TEST_F(ModelConfigTest, OutcomesOfTestsAndCardOrderForThePrimaryProvider) {
  peer.reply("POST", "/openai/v1/chat/completions", 401, R"({"error":"bad key"})");
  peer.reply("POST", "/qwen/compatible-mode/v1/chat/completions", 200, "{}");
  peer.reply("POST", "/chat/completions", 200, "{}");
  auto& s = service();

  s.updateProvider("openai", std::string("   "), std::nullopt, std::nullopt);
  test("openai");
  // A blank key is never tested, so no request reaches the peer. Card 2, which is openai, cannot
  // start a test.
  EXPECT_EQ(peer.count(), 0u);
  EXPECT_FALSE(s.view()["providers"][2]["canTest"].get<bool>());

  s.updateProvider("openai", std::string("sk-wrong"), std::nullopt, std::nullopt);
  test("openai");
  EXPECT_EQ(s.state("openai").testResult, "failed");
  // A 401 marks the test failed, keeps openai unconfigured, and nothing is saved yet.
  EXPECT_FALSE(s.state("openai").config.configured);
  EXPECT_FALSE(store->getItem("orlinde-model-config"));

  s.updateProvider("qwen", std::string("qw"), std::nullopt, std::nullopt);
  test("qwen");
  // The first passing test saves the record and makes that provider primary.
  EXPECT_EQ(stored()["primaryProvider"], "qwen");
  EXPECT_EQ(stored()["configured"], true);
  // The failed openai test was not saved as configured, but its state was.
  EXPECT_EQ(stored()["providers"]["openai"]["testResult"], "failed");

  s.updateProvider("deepseek", std::string("ds"), std::nullopt, std::nullopt);
  test("deepseek");
  Json rec = stored();
  EXPECT_EQ(rec["primaryProvider"], "deepseek");
  std::vector<std::string> keys, ids;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  for (auto& [k, v] : rec["providers"].items()) ids.push_back(k);
  // Record keys and provider ids come in a fixed order: deepseek, qwen, openai, anthropic. The
  // card indexes in view() follow the same order.
  EXPECT_EQ(keys, (std::vector<std::string>{"primaryProvider", "providers", "configured"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"deepseek", "qwen", "openai", "anthropic"}));
  std::vector<std::string> entryKeys;
  for (auto& [k, v] : rec["providers"]["qwen"].items()) entryKeys.push_back(k);
  EXPECT_EQ(entryKeys,
            (std::vector<std::string>{"provider", "apiKey", "apiEndpoint", "model", "configured", "testResult"}));
  // The saved record holds no key text for deepseek.
  EXPECT_EQ(rec["providers"]["deepseek"]["apiKey"], "");

  // A configured provider whose later test fails: failure text, success dot.
  peer.reply("POST", "/qwen-down", 500, "");
  // Only the endpoint changes, to a route that answers 500.
  s.updateProvider("qwen", std::nullopt, peer.url("/qwen-down"), std::nullopt);
  test("qwen");
  // Card 1 is qwen. Its text follows the latest test, which failed, while its dot follows
  // configured, which gives success.
  Json card = s.view()["providers"][1];
  EXPECT_EQ(card["statusKey"], "modelConfig.connectionFailed");
  EXPECT_EQ(card["dotClass"], "status-dot-success");
  EXPECT_TRUE(card["configured"].get<bool>());
}

TEST_F(ModelConfigTest, ATestWithNoAnswerFailsAfterTheHeaderLimit) {
  peer.server().Post("/openai/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    // The handler holds, so no reply header ever arrives.
    peer.hold();
    res.status = 200;
  });
  service().updateProvider("openai", std::string("sk"), std::nullopt, std::nullopt);
  Outcome o;
  start(o, [&]() -> Task<void> { co_await service().test_provider_connection("openai"); });
  ASSERT_TRUE(runUntil([&] { return peer.count() == 1; }));
  // While the test waits, card 2 shows testing and cannot start another test.
  EXPECT_EQ(service().view()["providers"][2]["statusKey"], "modelConfig.statusTesting");
  EXPECT_FALSE(service().view()["providers"][2]["canTest"].get<bool>());
  // The view of the test's start is older than that of its end, so a page
  // that gets them in the wrong order can keep the newer.
  const auto testing = service().view()["revision"].get<uint64_t>();
  // Reading view() twice with no change in between returns the same revision.
  EXPECT_EQ(service().view()["revision"].get<uint64_t>(), testing);
  // The test fails at exactly 30000 ms of loop time, not one millisecond earlier.
  loop.advance(29999);
  EXPECT_FALSE(o.done);
  loop.advance(1);
  ASSERT_TRUE(o.done);
  EXPECT_EQ(service().state("openai").testResult, "failed");
  // The end of the test has a later revision than its start.
  EXPECT_GT(service().view()["revision"].get<uint64_t>(), testing);

  // An endpoint that is not a URL also ends as failed rather than throwing.
  service().updateProvider("openai", std::nullopt, std::string("not a url"), std::nullopt);
  test("openai");
  EXPECT_EQ(service().state("openai").testResult, "failed");
}

TEST_F(ModelConfigTest, FinishingHandsTheDeepSeekEntryToTheClient) {
  peer.reply("POST", "/openai/v1/chat/completions", 200, "{}");
  peer.reply("POST", "/custom", 200, "{}");
  auto& s = service();
  // With no tested provider, finishing returns nullopt and writes no record.
  EXPECT_EQ(s.finish_model_config(), std::nullopt);
  EXPECT_FALSE(store->getItem("orlinde-model-config"));

  s.updateProvider("openai", std::string("sk-openai"), std::nullopt, std::nullopt);
  test("openai");
  std::string endpointBefore = client().config().endpoint;
  EXPECT_EQ(s.finish_model_config(), "/docker-guide");
  EXPECT_EQ(stored()["primaryProvider"], "openai");
  EXPECT_FALSE(secrets->get("orlinde_api_key"));
  // A primary other than deepseek is saved, but the client's endpoint and the orlinde_api_key
  // secret stay as they were.
  EXPECT_EQ(client().config().endpoint, endpointBefore);

  s.updateProvider("deepseek", std::string("sk-deepseek-key-123456"), peer.url("/custom"), std::string("deepseek-reasoner"));
  test("deepseek");
  EXPECT_EQ(s.finish_model_config(), "/docker-guide");
  // With deepseek tested, finishing hands its endpoint, model and key to the client, and writes
  // the key under orlinde_api_key.
  EXPECT_EQ(client().config().endpoint, peer.url("/custom"));
  EXPECT_EQ(client().current_model(), "deepseek-reasoner");
  EXPECT_EQ(secrets->get("orlinde_api_key"), "sk-deepseek-key-123456");

  // Cleared endpoint: stored as "", shown and used as the default.
  s.updateProvider("deepseek", std::nullopt, std::string(""), std::nullopt);
  // The return value is ignored here; the checks are on what was stored and applied.
  s.finish_model_config();
  EXPECT_EQ(stored()["providers"]["deepseek"]["apiEndpoint"], "");
  EXPECT_EQ(client().config().endpoint, peer.base() + "/chat/completions");
  s.load_model_config();
  // A reload shows the default again while the stored endpoint stays "", and the key still loads
  // from secrets.
  EXPECT_EQ(s.state("deepseek").config.apiEndpoint, peer.base() + "/chat/completions");
  EXPECT_EQ(s.state("deepseek").config.apiKey, "sk-deepseek-key-123456");
}

// Secrets over a memory store, with reads and writes that can be made to fail
// as a keyring does when its service errs or times out.
class FlakySecrets : public SecretStore {
 public:
  std::optional<std::string> get(const std::string& name) override {
    // A read of any name in failGet throws the text of a keyring timeout; other names go to inner.
    if (failGet.count(name)) throw SecretStoreError("Timeout was reached");
    return inner->get(name);
  }
  void set(const std::string& name, const std::string& value) override {
    // While failSet is on, every write throws before inner is reached.
    if (failSet) throw SecretStoreError("The name is not activatable");
    inner->set(name, value);
  }
  // Removal is never made to fail.
  void remove(const std::string& name) override { inner->remove(name); }
  bool protectedStorage() const override { return true; }

  std::unique_ptr<SecretStore> inner = make_memory_secret_store();
  std::set<std::string> failGet;
  bool failSet = false;
};

// The tests that swap in FlakySecrets report protected storage throughout.
TEST_F(ModelConfigTest, AConnectionThatCannotBeSavedIsNoSuccess) {
  peer.reply("POST", "/qwen/compatible-mode/v1/chat/completions", 200, "{}");
  peer.reply("POST", "/openai/v1/chat/completions", 200, "{}");
  // Secrets is replaced before service() first runs, and a reference is kept so the test can
  // switch failures on and off later.
  auto flaky = std::make_unique<FlakySecrets>();
  FlakySecrets& keys = *flaky;
  secrets = std::move(flaky);
  auto& s = service();

  // The store is full: the record is not written, so the card does not say "连接成功".
  store->setQuota(store->usedBytes() + 10);
  s.updateProvider("qwen", std::string("qw-key"), std::nullopt, std::nullopt);
  test("qwen");
  EXPECT_EQ(s.state("qwen").testResult, "failed");
  EXPECT_FALSE(s.state("qwen").config.configured);
  // A passing connection whose record could not be saved shows as failed, and saveError carries
  // StoreFullError's text.
  EXPECT_EQ(s.view()["providers"][1]["statusKey"], "modelConfig.connectionFailed");
  EXPECT_EQ(s.view()["saveError"], StoreFullError().what());
  // The page shows it from the code, in its own language.
  EXPECT_EQ(s.view()["saveErrorInfo"]["code"], "QUOTA_EXCEEDED");
  EXPECT_FALSE(store->getItem("orlinde-model-config"));

  // The secret store fails: the card leaves "testing" all the same.
  store->setQuota(LocalStore::kDefaultQuotaBytes);
  // With every secret write failing, the key cannot be kept. A passing connection again counts as
  // failed, and the store's message becomes saveError.
  keys.failSet = true;
  s.updateProvider("openai", std::string("sk-openai"), std::nullopt, std::nullopt);
  test("openai");
  EXPECT_EQ(s.state("openai").testResult, "failed");
  EXPECT_EQ(s.view()["saveError"], "The name is not activatable");
  keys.failSet = false;

  test("qwen");
  // Once writes work, retesting qwen succeeds and clears saveError and its info.
  EXPECT_EQ(s.state("qwen").testResult, "success");
  EXPECT_EQ(s.view()["saveError"], "");
  EXPECT_TRUE(s.view()["saveErrorInfo"].is_null());
  // This snapshot is compared after the failed finish below.
  const Json saved = stored();

  // Finishing with a full store raises (the page stays) and keeps the old record.
  s.updateProvider("qwen", std::nullopt, std::nullopt, std::string("qwen-max-with-a-longer-name"));
  store->setQuota(store->usedBytes() + 5);
  // Five spare bytes cannot hold the longer model name, so finishing throws and the earlier record
  // is left as it was.
  EXPECT_THROW(s.finish_model_config(), StoreFullError);
  EXPECT_EQ(stored(), saved);
  EXPECT_EQ(s.view()["saveError"], StoreFullError().what());
}

// A key the secret store could not read is not an absent key: no save deletes it.
TEST_F(ModelConfigTest, AnUnreadableKeyIsReportedAndSurvivesSaves) {
  peer.reply("POST", "/openai/v1/chat/completions", 200, "{}");
  auto flaky = std::make_unique<FlakySecrets>();
  FlakySecrets& keys = *flaky;
  // The keys are planted in inner directly. Reads then fail for qwen's name, for deepseek's name
  // and for the shared orlinde_api_key.
  keys.inner->set("orlinde-model-config/qwen", "qw-saved");
  keys.inner->set("orlinde_api_key", "sk-deepseek-saved-000000");
  keys.failGet = {"orlinde-model-config/qwen", "orlinde-model-config/deepseek", "orlinde_api_key"};
  secrets = std::move(flaky);
  store->setItem("orlinde-model-config",
                 R"({"providers":{"qwen":{"configured":true},"deepseek":{"configured":true}}})");
  auto& s = service();
  // An unreadable key loads as empty with keyUnreadable set. The read error reaches the view along
  // with its code.
  EXPECT_TRUE(s.state("qwen").keyUnreadable);
  EXPECT_EQ(s.state("qwen").config.apiKey, "");
  EXPECT_TRUE(s.state("deepseek").keyUnreadable);
  EXPECT_EQ(s.view()["keyError"], "Timeout was reached");
  EXPECT_EQ(s.view()["keyErrorInfo"]["code"], "SECRET_STORE_ERROR");

  s.updateProvider("openai", std::string("sk-openai"), std::nullopt, std::nullopt);
  test("openai");
  EXPECT_EQ(s.state("openai").testResult, "success");
  EXPECT_EQ(s.finish_model_config(), "/docker-guide");
  // Saving after another provider's test leaves the unread keys in place instead of overwriting
  // them as empty.
  EXPECT_EQ(keys.inner->get("orlinde-model-config/qwen"), "qw-saved");
  EXPECT_EQ(keys.inner->get("orlinde_api_key"), "sk-deepseek-saved-000000");

  // A key typed anew replaces it.
  s.updateProvider("qwen", std::string("qw-new"), std::nullopt, std::nullopt);
  s.save_model_config();
  EXPECT_EQ(keys.inner->get("orlinde-model-config/qwen"), "qw-new");
  // A key typed anew is written and clears the unreadable flag.
  EXPECT_FALSE(s.state("qwen").keyUnreadable);
}

// Clear keys of an older record move to the secret store; while it refuses
// them, the record keeps them, and no save made meanwhile drops one.
TEST_F(ModelConfigTest, ClearKeysMoveOnlyWhenTheSecretStoreTakesThem) {
  peer.reply("POST", "/openai/v1/chat/completions", 200, "{}");
  // This older record keeps clear keys for qwen and anthropic.
  const std::string old =
      R"({"primaryProvider":"qwen","providers":{"qwen":{"provider":"qwen","apiKey":"qw-clear",)"
      R"("apiEndpoint":"","model":"qwen-max","configured":true,"testResult":"success"},)"
      R"("anthropic":{"provider":"anthropic","apiKey":"ant-clear","configured":true}},"configured":true})";
  store->setItem("orlinde-model-config", old);
  auto flaky = std::make_unique<FlakySecrets>();
  FlakySecrets& keys = *flaky;
  // Every secret write fails, so neither clear key can move.
  keys.failSet = true;
  secrets = std::move(flaky);

  // Nothing could move: the record is left exactly as it was, the keys still work.
  auto& s = service();
  // The record is the same string it was before, byte for byte.
  EXPECT_EQ(store->getItem("orlinde-model-config"), old);
  EXPECT_EQ(s.state("qwen").config.apiKey, "qw-clear");
  EXPECT_EQ(s.view()["keyError"], "The name is not activatable");
  EXPECT_EQ(read_stored_provider(*store, endpoints, "qwen")->clearKey, "qw-clear");
  // An explicit save throws the secret store's error and leaves the record untouched.
  EXPECT_THROW(s.save_model_config(), SecretStoreError);
  EXPECT_EQ(store->getItem("orlinde-model-config"), old);

  // The secret store can be written but not read for qwen: a save of another
  // provider keeps qwen's clear key in the record.
  keys.failSet = false;
  // Writes now work, but reads of qwen's name fail. A fresh service is built over the same record.
  keys.failGet = {"orlinde-model-config/qwen"};
  service_.reset();
  service().updateProvider("openai", std::string("sk-openai"), std::nullopt, std::nullopt);
  test("openai");
  EXPECT_EQ(service().state("openai").testResult, "success");
  // qwen keeps its clear key in the record. anthropic's key moved, so the record now holds "" for
  // it.
  EXPECT_EQ(stored()["providers"]["qwen"]["apiKey"], "qw-clear");
  EXPECT_EQ(stored()["providers"]["anthropic"]["apiKey"], "");
  EXPECT_EQ(keys.inner->get("orlinde-model-config/anthropic"), "ant-clear");

  // Once it answers, the key moves and the record keeps no clear copy.
  keys.failGet.clear();
  service_.reset();
  // With reads working, a fresh load moves qwen's key into secrets and keeps its other fields.
  EXPECT_EQ(service().state("qwen").config.apiKey, "qw-clear");
  EXPECT_EQ(keys.inner->get("orlinde-model-config/qwen"), "qw-clear");
  EXPECT_EQ(store->getItem("orlinde-model-config")->find("-clear"), std::string::npos);
  EXPECT_EQ(stored()["providers"]["qwen"]["model"], "qwen-max");
}

TEST(ProviderStatus, TextAndDotFollowTheirOwnOrders) {
  struct Row {
    const char* testResult;
    bool configured;
    const char* key;
    const char* text;
    const char* dot;
  };
  // Text follows test results first: success, failed, testing, then configured, untested with a
  // key, and not configured without one. The dot ranks configured above failed, so a configured
  // provider whose test failed still shows a success dot.
  const Row rows[] = {
      {"success", false, "k", "modelConfig.connectionSuccess", "status-dot-success"},
      {"failed", true, "k", "modelConfig.connectionFailed", "status-dot-success"},
      {"failed", false, "k", "modelConfig.connectionFailed", "status-dot-error"},
      {"testing", false, "k", "modelConfig.statusTesting", "status-dot-testing"},
      {"idle", true, "k", "modelConfig.statusConfigured", "status-dot-success"},
      {"idle", false, "k", "modelConfig.statusUntested", "status-dot-idle"},
      {"idle", false, "", "modelConfig.statusNotConfigured", "status-dot-idle"},
  };
  for (const auto& r : rows) {
    ProviderState s;
    s.testResult = r.testResult;
    s.config.configured = r.configured;
    s.config.apiKey = r.key;
    EXPECT_EQ(provider_status_key(s), r.text) << r.testResult << r.configured << r.key;
    EXPECT_EQ(provider_dot_class(s), r.dot) << r.testResult << r.configured << r.key;
  }
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits counts the pending bits in val beyond the next 6-bit group. It starts at -6, so a group
  // is emitted only once a byte has arrived. For example, "M" (77) makes bits 2, emits (77>>2)&63
  // = 19, "T", and leaves bits at -4.
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(t[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // The leftover bits are shifted left to fill one more group. For "M", ((77<<8)>>4)&63 = 16 gives
  // "Q", and padding makes "TQ==".
  if (bits > -6) out.push_back(t[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// Lower-case hex, two digits per byte with the high nibble first; "A" (0x41) becomes "41".
std::string hex(const std::string& in) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : in) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST_F(ModelConfigTest, NoKeyReachesTheStoreFileOrItsWal) {
  char tmpl[] = "/tmp/orlinde-models-XXXXXX";
  // mkdtemp fills the X's to make a new directory, so each run gets its own store file. This
  // file-backed store replaces the fixture's store.
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/store.db";
  store = LocalStore::open(path).store;
  setNetworkAccess("all");
  peer.reply("POST", "/chat/completions", 200, "{}");
  peer.reply("POST", "/v1/chat/completions", 200, R"({"access_token":"x"})");
  const std::string key = "sk-4f1c9e2b7a6d4e0f9c8b";
  service().updateProvider("deepseek", key, std::nullopt, std::nullopt);
  test("deepseek");
  ASSERT_EQ(service().finish_model_config(), "/docker-guide");

  // This GatewayStore has no change callback; it writes gateway tokens through the same
  // file-backed store.
  GatewayStore gw(loop, *store, *secrets, *gateway);
  gw.setTokens("gw-access-token-5e8d", "gw-refresh-token-9a1b");

  for (const std::string& file : {path, path + "-wal"}) {
    std::ifstream in(file, std::ios::binary);
    // A file that does not exist reads as an empty string, so a missing -wal file passes its
    // checks.
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (const std::string& secret : {key, std::string("gw-access-token-5e8d"), std::string("gw-refresh-token-9a1b")}) {
      for (const std::string& form : {secret, base64(secret), hex(secret)}) {
        // Each secret is searched as plain text, base64 and hex, so an encoded copy in the file
        // also fails the test.
        EXPECT_EQ(bytes.find(form), std::string::npos) << file << " holds " << form;
      }
    }
  }
  EXPECT_EQ(secrets->get("orlinde_api_key"), key);
  // The store is closed before its directory is removed.
  store.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(ModelConfigTest, AClearKeyFromAnOlderRecordMovesToTheSecretStore) {
  store->setItem("orlinde-model-config",
                 R"({"primaryProvider":"anthropic","providers":{"anthropic":{"provider":"anthropic",)"
                 R"("apiKey":"sk-legacy","configured":true,"extra":1}},"configured":true})");
  // The older clear key still loads and counts as configured.
  EXPECT_EQ(service().state("anthropic").config.apiKey, "sk-legacy");
  EXPECT_TRUE(service().state("anthropic").config.configured);
  EXPECT_EQ(secrets->get("orlinde-model-config/anthropic"), "sk-legacy");
  EXPECT_EQ(store->getItem("orlinde-model-config")->find("sk-legacy"), std::string::npos);
  // The key moves to the per-provider secret name and leaves the record, while the unknown field
  // "extra" is kept.
  EXPECT_EQ(stored()["providers"]["anthropic"]["extra"], 1);
}

TEST_F(ModelConfigTest, UnprotectedStorageIsAnnouncedOnce) {
  // The default secrets are protected, so no notice is shown.
  EXPECT_FALSE(service().view()["showUnprotectedNotice"].get<bool>());
  secrets = make_memory_secret_store(false);
  service_.reset();
  // Resetting both the service and the client makes them rebuild over the unprotected store.
  client_.reset();
  EXPECT_TRUE(service().view()["showUnprotectedNotice"].get<bool>());
  EXPECT_FALSE(service().view()["secretsProtected"].get<bool>());
  service().acknowledgeUnprotectedNotice();
  // After acknowledgement, the notice is no longer shown.
  EXPECT_FALSE(service().view()["showUnprotectedNotice"].get<bool>());
}

}  // namespace
}  // namespace orlinde
