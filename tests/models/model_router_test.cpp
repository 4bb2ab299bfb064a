/*
 * Checks how a chosen model entry becomes a route and where its request goes. A table-driven test
 * feeds route_model stub RoutingFacts and records which provider keys it looks up. RouterTest
 * wires the DeepSeek client, LocalModels, ModelRouter and ModelChoice to one fake peer, with each
 * provider under its own path. It then selects entries, streams them and inspects what the peer
 * received. The last tests cover the loopback model server: its model list follows the server's
 * availability, and only loopback addresses are accepted.
 */
#include "models/model_router.hpp"

#include <gtest/gtest.h>

#include <map>

#include "model_fixture.hpp"
#include "models/local_models.hpp"
#include "models/model_choice.hpp"

namespace orlinde {
namespace {

using namespace orlinde::testing;

// Each row lists the connect mode, the chosen entry, the keys the secret store holds and the
// tested flags, followed by the expected route. A DeepSeek route takes its endpoint and model from
// facts, so choosing "deepseek-chat" still yields "deepseek-reasoner".
TEST(ModelRouting, EachEntryGoesToItsOwnProviderWithItsOwnKeyAndModel) {
  struct Row {
    const char* mode;
    const char* choice;
    std::map<std::string, std::string> keys;  // what the secret store holds
    // Passed as the tested flag of the stored qwen and openai entries.
    bool qwenTested, openaiTested;
    const char* openaiClearKey;
    RouteKind kind;
    const char* provider;
    const char* endpoint;
    const char* model;
    const char* key;  // "-" for none
    // The provider names passed to facts.key, joined in call order; "" means no key was looked up.
    const char* keysRead;
  };
  const Row rows[] = {
      {"local", "deepseek-chat", {{"deepseek", "sk-d"}}, true, true, "", RouteKind::DeepSeek, "deepseek",
       "https://ds/chat/completions", "deepseek-reasoner", "sk-d", "deepseek"},
      {"local", "deepseek-reasoner", {}, true, true, "", RouteKind::Unconfigured, "deepseek", "", "", "-", "deepseek"},
      {"local", "my-own-model", {{"deepseek", "sk-d"}}, false, false, "", RouteKind::DeepSeek, "deepseek",
       "https://ds/chat/completions", "deepseek-reasoner", "sk-d", "deepseek"},
      {"local", "qwen-plus", {{"qwen", "sk-q"}, {"deepseek", "sk-d"}}, true, false, "", RouteKind::Provider, "qwen",
       "https://qw/compatible-mode/v1/chat/completions", "qwen-max", "sk-q", "qwen"},
      // A key that never passed a test is not configured, and is not even read.
      {"local", "qwen-plus", {{"qwen", "sk-q"}}, false, false, "", RouteKind::Unconfigured, "qwen", "", "", "-", ""},
      {"local", "gpt-4o-mini", {{"openai", "sk-o"}}, false, true, "", RouteKind::Provider, "openai",
       "https://oa/v1/chat/completions", "gpt-4o-mini", "sk-o", "openai"},
      // A clear key not moved yet still answers.
      {"local", "gpt-4o-mini", {}, false, true, "sk-clear", RouteKind::Provider, "openai",
       "https://oa/v1/chat/completions", "gpt-4o-mini", "sk-clear", "openai"},
      {"local", "gpt-4o-mini", {{"qwen", "sk-q"}}, true, true, "", RouteKind::Unconfigured, "openai", "", "", "-",
       "openai"},
      {"local", "ollama:llama3:8b", {}, false, false, "", RouteKind::Local, "ollama",
       "http://127.0.0.1:11434/v1/chat/completions", "llama3:8b", "-", ""},
      // Gateway mode: everything goes to the gateway, as long as the chat has its key.
      {"gateway", "qwen-plus", {{"deepseek", "sk-d"}}, false, false, "", RouteKind::Gateway, "gateway", "", "",
       "sk-d", "deepseek"},
      {"gateway", "ollama:llama3:8b", {}, false, false, "", RouteKind::Unconfigured, "deepseek", "", "", "-",
       "deepseek"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + " " + row.choice);
    std::string read;
    RoutingFacts facts;
    facts.connectMode = row.mode;
    facts.deepseekEndpoint = "https://ds/chat/completions";
    facts.deepseekModel = "deepseek-reasoner";
    // Appends each lookup to read, so the test checks which providers were queried and in what
    // order. A provider without a key yields nullopt.
    facts.key = [&](const std::string& p) -> std::optional<std::string> {
      read += p;
      auto it = row.keys.find(p);
      return it == row.keys.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // Only qwen and openai have stored entries. openaiClearKey goes in the last field, which is
    // how the row with no stored keys still answers with "sk-clear".
    facts.stored = [&](const std::string& p) -> std::optional<StoredProvider> {
      if (p == "qwen") return StoredProvider{"https://qw/compatible-mode/v1/chat/completions", "qwen-max", row.qwenTested, ""};
      if (p == "openai") return StoredProvider{"https://oa/v1/chat/completions", "gpt-4o-mini", row.openaiTested, row.openaiClearKey};
      return std::nullopt;
    };
    facts.localEndpoint = "http://127.0.0.1:11434/v1/chat/completions";
    ModelRoute r = route_model(row.choice, facts);
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(r.provider, row.provider);
    EXPECT_EQ(r.endpoint, row.endpoint);
    EXPECT_EQ(r.model, row.model);
    // An absent key becomes "-", matching the table's marker for none.
    EXPECT_EQ(r.apiKey.value_or("-"), row.key);
    // For example, in gateway mode qwen-plus reads only "deepseek" and carries sk-d, because the
    // gateway uses the chat's key.
    EXPECT_EQ(read, row.keysRead);
    if (row.kind == RouteKind::Unconfigured) {
      // The message is built from the route's provider label. gpt-4o-mini with only a qwen key
      // reports OpenAI, even though qwen has a key.
      EXPECT_EQ(unconfigured_route_message(r), "请先在模型配置中填写 " + provider_label(row.provider) + " 的 API Key");
    }
  }
}

// Puts qwen, openai and the local server under subpaths of the single fake peer. client() has to
// run before the router and the choice are built, because they take *client_ and *mode, which
// client() creates.
class RouterTest : public ModelFixture {
 protected:
  RouterTest() {
    endpoints.dashscopeBase = peer.url("/qwen");
    endpoints.openaiBase = peer.url("/openai");
    endpoints.localModelServer = peer.url("/ollama");
    client();
    // LocalModels gets a checked fetch. It also gets a callback that admits its base to the safety
    // service and a callback counted in localChanges.
    local = std::make_unique<LocalModels>(LocalModels::Deps{
        loop, fetch(), *store, endpoints.localModelServer,
        [this](const std::string& base) { safety.admitLocalModelServer(base); }, [this] { ++localChanges; }});
    router = std::make_unique<ModelRouter>(ModelRouter::Deps{*store, *secrets, *client_, *mode, *local, endpoints});
    choice = std::make_unique<ModelChoice>(ModelChoice::Deps{*store, *client_, *router, *local, [] {}});
  }
  FetchFn fetch() {
    SafetyService* s = &safety;
    HttpClient* h = http.get();
    return [s, h](HttpRequest r) { return checked_fetch(*s, *h, std::move(r)); };
  }
  // When the route is not ready, nothing is streamed and an untouched trace with zero calls comes
  // back. Otherwise it streams the conversation and waits for either terminal callback.
  StreamTrace send(const std::string& id) {
    choice->select(id);
    ModelRoute route = choice->route();
    StreamTrace trace;
    if (!route.ready()) return trace;
    router->stream_chat(route, conversation(), trace.callbacks());
    EXPECT_TRUE(runUntil([&] { return trace.ended(); })) << id;
    return trace;
  }

  std::unique_ptr<LocalModels> local;
  std::unique_ptr<ModelRouter> router;
  std::unique_ptr<ModelChoice> choice;
  int localChanges = 0;
};

TEST_F(RouterTest, RequestsReachTheirOwnPeerAndUnconfiguredEntriesSendNothing) {
  // Each path streams a delta naming that path, so the finished text shows which path served the
  // request.
  for (const char* path : {"/chat/completions", "/qwen/compatible-mode/v1/chat/completions",
                           "/openai/v1/chat/completions", "/ollama/v1/chat/completions"}) {
    peer.streamPieces(path, {sse_delta(std::string("回答 ") + path), "data: [DONE]\n\n"});
  }
  // The openai key is stored but its entry has configured false, so the OpenAI entry stays
  // unconfigured. Qwen is configured with an empty endpoint, so its request goes to the dashscope
  // base path.
  secrets->set("orlinde_api_key", "sk-deepseek");
  secrets->set("orlinde-model-config/qwen", "sk-qwen");
  secrets->set("orlinde-model-config/openai", "sk-openai-untested");
  store->setItem("orlinde-model-config",
                 R"({"providers":{"qwen":{"provider":"qwen","apiKey":"","apiEndpoint":"","model":"qwen-max",)"
                 R"("configured":true},"openai":{"provider":"openai","apiKey":"","configured":false}}})");

  // Not configured: explained, nothing sent.
  EXPECT_FALSE(choice->route().local());
  choice->select("gpt-4o-mini");
  EXPECT_EQ(unconfigured_route_message(choice->route()), "请先在模型配置中填写 OpenAI 的 API Key");
  // In the options view, index 3 is OpenAI (not configured) and index 2 is qwen (configured).
  EXPECT_FALSE(choice->view()["options"][3]["configured"].get<bool>());
  EXPECT_TRUE(choice->view()["options"][2]["configured"].get<bool>());
  EXPECT_EQ(send("gpt-4o-mini").calls, 0);
  // No request reached the peer, so the unconfigured entry sent nothing.
  EXPECT_EQ(peer.count(), 0u);

  struct Expect {
    const char* id;
    const char* path;
    const char* auth;
    const char* model;
  };
  const Expect expected[] = {
      {"qwen-plus", "/qwen/compatible-mode/v1/chat/completions", "Bearer sk-qwen", "qwen-max"},
      {"deepseek-reasoner", "/chat/completions", "Bearer sk-deepseek", "deepseek-reasoner"},
      {"ollama:llama3:8b", "/ollama/v1/chat/completions", "", "llama3:8b"},
  };
  // Each expected entry sends exactly one request, so n follows the peer's request order.
  size_t n = 0;
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.id);
    StreamTrace trace = send(e.id);
    EXPECT_EQ(trace.done, std::string("回答 ") + e.path);
    SeenRequest seen = peer.request(n++);
    EXPECT_EQ(seen.path, e.path);
    // The local entry sends no Authorization header, so the header reads as empty.
    EXPECT_EQ(seen.header("Authorization"), e.auth);
    Json body = Json::parse(seen.body);
    EXPECT_EQ(body["model"], e.model);
    EXPECT_TRUE(body["stream"].get<bool>());
    EXPECT_EQ(body["messages"].size(), 2u);
  }
  // The DeepSeek client's own model follows DeepSeek picks only.
  EXPECT_EQ(client().current_model(), "deepseek-reasoner");
  // The stored selection is the last pick, even though that pick did not change the DeepSeek
  // client's model.
  EXPECT_EQ(store->getItem("orlinde_selected_model"), "ollama:llama3:8b");
  EXPECT_TRUE(choice->view()["local"].get<bool>());
}

// At both restricted levels, the admitted local server answers while qwen, pointed at another
// loopback peer, fails with a network error. cloud.count() being zero shows the refusal happened
// before anything was sent. peer.count() is two because there is one local request per level.
TEST_F(RouterTest, TheLocalServerIsAdmittedAtEveryNetworkLevelAndNothingElseIs) {
  peer.streamPieces("/ollama/v1/chat/completions", {sse_delta("本地"), "data: [DONE]\n\n"});
  // The cloud provider on another port of this machine: not the local server.
  FakePeer cloud(loop);
  cloud.streamPieces("/v1/chat/completions", {sse_delta("云端"), "data: [DONE]\n\n"});
  secrets->set("orlinde-model-config/qwen", "sk-qwen");
  store->setItem("orlinde-model-config", Json{{"providers", {{"qwen", {{"configured", true},
                                                                        {"apiEndpoint", cloud.url("/v1/chat/completions")}}}}}}
                                              .dump());
  // Inside the loop, cloud names the stream trace; after the loop it names the peer again.
  for (const char* level : {"local", "api"}) {
    SCOPED_TRACE(level);
    setNetworkAccess(level);
    EXPECT_EQ(send("ollama:qwen2").done, "本地");
    StreamTrace cloud = send("qwen-plus");
    ASSERT_TRUE(cloud.error);
    // rfind with position 0 checks that the error starts with the network-error prefix.
    EXPECT_EQ(cloud.error->rfind("网络错误: ", 0), 0u) << *cloud.error;
  }
  EXPECT_EQ(peer.count(), 2u);
  EXPECT_EQ(cloud.count(), 0u);
}

TEST_F(RouterTest, ModelsOfTheLocalServerComeAndGoWithIt) {
  auto ollama = std::make_unique<FakePeer>(loop);
  // The list mixes valid names with an empty name, an entry without "name" and a bare number. Only
  // the two named entries are kept.
  ollama->reply("GET", "/api/tags", 200,
                R"({"models":[{"name":"llama3:8b","size":1},{"name":""},{"nom":"x"},7,{"name":"qwen2:7b"}]})");
  // Stores the new base, as checked below, and the loop runs until a check finds the server
  // reachable.
  local->setAddress(ollama->base());
  ASSERT_TRUE(runUntil([&] { return local->reachable(); }));
  EXPECT_EQ(local->models(), (std::vector<std::string>{"llama3:8b", "qwen2:7b"}));
  Json view = choice->view();
  ASSERT_EQ(view["localModels"].size(), 2u);
  // Local entries get the "ollama:" prefix in their id; the name stays bare.
  EXPECT_EQ(view["localModels"][0]["id"], "ollama:llama3:8b");
  EXPECT_EQ(view["localModels"][0]["name"], "llama3:8b");
  EXPECT_EQ(store->getItem(kLocalModelServerKey), ollama->base());

  // Stopped: the next check finds nothing and raises nothing.
  ollama.reset();
  Outcome o;
  start(o, [&]() -> Task<void> { co_await local->check(); });
  ASSERT_TRUE(runUntil([&] { return o.done; }));
  EXPECT_FALSE(o.error);
  EXPECT_FALSE(local->reachable());
  EXPECT_TRUE(local->models().empty());
  EXPECT_TRUE(choice->view()["localModels"].empty());

  // An address off this machine is refused and changes nothing.
  int before = localChanges;
  // A non-loopback address throws and leaves the change counter untouched.
  EXPECT_THROW(local->setAddress("http://192.168.1.20:11434"), Error);
  EXPECT_EQ(localChanges, before);
  // An empty address removes the stored key, and the base falls back to the configured default.
  local->setAddress("");
  EXPECT_FALSE(store->getItem(kLocalModelServerKey));
  EXPECT_EQ(local->base(), endpoints.localModelServer);
}

// Accepted inputs are normalised: surrounding spaces are trimmed, scheme and host are lower-cased,
// and a lone trailing slash is dropped. Rejected are: any path beyond "/", https, hosts that only
// start with a loopback address, octets with leading zeros, user info, ports 0, above 65535 or
// empty, ::2, private addresses, a trailing dot, query, fragment and empty input.
TEST(LocalModelServer, OnlyLoopbackAddressesAreTaken) {
  const std::pair<const char*, const char*> rows[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"  HTTP://LocalHost:8080/ ", "http://localhost:8080"},
      {"http://[::1]:11434", "http://[::1]:11434"},
      {"http://127.3.2.1", "http://127.3.2.1"},
      {"http://127.0.0.1:11434/api", ""},
      {"https://127.0.0.1:11434", ""},
      {"http://127.0.0.1.evil.example:11434", ""},
      {"http://127.0.0.01:11434", ""},
      {"http://user@127.0.0.1:11434", ""},
      {"http://127.0.0.1:0", ""},
      {"http://127.0.0.1:65536", ""},
      {"http://127.0.0.1:", ""},
      {"http://[::2]:11434", ""},
      {"http://10.0.0.5:11434", ""},
      {"http://localhost.:11434", ""},
      {"http://127.0.0.1:11434?x=1", ""},
      {"http://127.0.0.1:11434#x", ""},
      {"", ""},
  };
  for (auto [in, out] : rows) {
    EXPECT_EQ(loopback_server_base(in).value_or(""), out) << in;
  }
  // Returns nothing for invalid JSON or a non-array "models". A name containing a control
  // character is dropped, so one of the two entries remains.
  EXPECT_FALSE(parse_local_model_list("not json"));
  EXPECT_FALSE(parse_local_model_list(R"({"models":{}})"));
  EXPECT_EQ(parse_local_model_list(R"({"models":[{"name":"a\u0001b"},{"name":"ok"}]})")->size(), 1u);
}

}  // namespace
}  // namespace orlinde
