/*
 * Builds a SafetyModule over an AppContext made of fakes. It checks that the module grants its
 * seven bridge commands and wires its store and policy to the host's appdata folder and the
 * default project folder.
 */
#include "safety/module.hpp"

#include <gtest/gtest.h>

#include "app/local_store.hpp"
#include "app/secret_store.hpp"
#include "bridge/bridge.hpp"
#include "platform/random.hpp"
#include "platform/worker_pool.hpp"
#include "safety/safety_service.hpp"
#include "safety/safety_store.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

class NoHttp : public HttpClient {
 public:
  // Every send throws, so nothing in the module can reach the network.
  Task<HttpResponse> send(HttpRequest) override { throw HttpError("offline"); }
};

TEST(SafetyModule, CreatesTheServicesAndRegistersTheCommands) {
  testing::TempDir tmp;
  ManualLoop loop;
  WorkerPool workers(loop, 1);
  testing::FakeHostServices host(loop, tmp.file("appdata"));
  NoHttp http;
  auto store = LocalStore::inMemory();
  auto secrets = make_memory_secret_store();
  Bridge bridge("k");
  SeededRandom random;
  AppContext ctx{loop, workers, host, http, *store, *secrets, bridge, random};

  SafetyModule module(ctx);
  for (const char* cmd : {"safety.config", "safety.setLevel", "safety.setCustomOptions", "safety.confirmCustom",
                          "safety.resetSafetyConfig", "safety.setProjectDirectory", "safety.confirmChoice"})
    EXPECT_TRUE(bridge.granted(cmd)) << cmd;

  // Level "app" admits the host's application data folder.
  module.store().setLevel("strict");
  module.policy().check_path_access(tmp.file("appdata/logs/a.log"));
  EXPECT_THROW(module.policy().check_path_access(tmp.file("elsewhere")), SafetyDeniedError);
  // Seventeen characters is the length of "/Company/project/", so only the tail of the folder is
  // compared.
  EXPECT_EQ(module.policy().projectDirectory().substr(module.policy().projectDirectory().size() - 17), "/Company/project/");
}

}  // namespace
}  // namespace orlinde
