/*
 * Tests the assembled Application against a real GLib main context and a temporary data folder.
 * App makes a fresh context the thread default before building the Application, and pops it only
 * after destroying the Application. call() sends one bridge message, using the bridge's own key
 * unless another is given, then iterates the context until a reply arrives or 20 seconds pass. The
 * tests cover the checked-in grant snapshot, origin and key refusals for every granted command,
 * bootstrap and onboarding state, locale reporting, and the one-instance-per-folder rule.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/application.hpp"
#include "platform/fs_ops.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

struct App {
  testing::TempDir dir;
  GLibLoop loop{g_main_context_new()};
  std::unique_ptr<Application> app;
  App() {
    g_main_context_push_thread_default(loop.context());
    app = std::make_unique<Application>(loop, Application::Options{dir.path(), {}, "X11; Linux x86_64"});
  }
  ~App() {
    // The Application is destroyed while its context is still the thread default, so its teardown
    // runs against the same context it was built on.
    app.reset();
    g_main_context_pop_thread_default(loop.context());
  }
  Json call(const std::string& cmd, const Json& args = Json::object(), const Json& key = Json(), bool own = true) {
    // A null key argument means "use the bridge's own key"; a test sends a wrong key by passing
    // Json(42) or another run's key.
    Json msg = Json{{"id", 1}, {"cmd", cmd}, {"args", args}, {"key", key.is_null() ? Json(app->bridge().invokeKey()) : key}};
    std::optional<std::string> reply;
    app->bridge().handle(msg.dump(), own, [&](std::string r) { reply = std::move(r); });
    // Each iteration is non-blocking, so the loop spins until the reply callback fires or the
    // deadline passes. On a timeout the EXPECT fails and an empty Json is returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reply && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(loop.context(), FALSE);
    EXPECT_TRUE(reply) << cmd;
    return reply ? Json::parse(*reply) : Json();
  }
};

// Any widening of what the page may call shows up as a diff of this file.
TEST(Application, GrantMatchesTheCheckedInSnapshot) {
  App a;
  std::ostringstream current;
  for (const auto& cmd : a.app->bridge().grant()) current << cmd << "\n";
  std::string path = std::string(ORLINDE_SOURCE_DIR) + "/tests/composition/grant.snapshot";
  std::ifstream in(path);
  std::stringstream expected;
  expected << in.rdbuf();
  // With the update variable set, the snapshot file is overwritten with the current grant. The
  // comparison still uses the content read before the write, so this run can still fail.
  if (std::getenv("ORLINDE_UPDATE_SNAPSHOTS")) std::ofstream(path) << current.str();
  EXPECT_EQ(current.str(), expected.str()) << "run with ORLINDE_UPDATE_SNAPSHOTS=1 to accept the new grant";
}

TEST(Application, EveryCommandRefusesForeignOriginsAndWrongKeys) {
  App a;
  std::string otherRun = make_invoke_key();
  for (const auto& cmd : a.app->bridge().grant()) {
    // Each granted command is tried three ways: from a foreign origin with the right key, then
    // from its own origin with another run's key, and with a non-string key.
    EXPECT_EQ(a.call(cmd, Json::object(), Json(), false)["error"]["code"], "ORIGIN_NOT_ALLOWED") << cmd;
    EXPECT_EQ(a.call(cmd, Json::object(), otherRun)["error"]["code"], "INVALID_INVOKE_KEY") << cmd;
    EXPECT_EQ(a.call(cmd, Json::object(), Json(42))["error"]["code"], "INVALID_INVOKE_KEY") << cmd;
  }
}

TEST(Application, FreshProfileBootstrapAndSkipOnboarding) {
  App a;
  Json boot = a.call("app.bootstrap");
  ASSERT_TRUE(boot["ok"]) << boot.dump();
  EXPECT_TRUE(boot["value"]["onboardingMarker"].is_null());
  EXPECT_EQ(boot["value"]["locale"], "zh-CN");
  EXPECT_EQ(boot["value"]["deviceId"].get<std::string>().size(), 36u);
  Json skip = a.call("onboarding.skipAll");
  EXPECT_EQ(skip["value"]["onboardingMarker"], "true");
  // The skip is checked both in the reply and directly in the store, and the store's database file
  // must exist in the data folder afterwards.
  EXPECT_EQ(a.app->store().getItem("orlinde-onboarding-skipped"), "true");
  EXPECT_TRUE(fs::exists(a.dir.file("localstore.sqlite3")));
}

// A page reloaded after switching the language must start in that language.
TEST(Application, BootstrapReportsTheCurrentLocale) {
  App a;
  ASSERT_TRUE(a.call("i18n.setLocale", {{"locale", "en"}})["ok"]);
  EXPECT_EQ(a.call("app.bootstrap")["value"]["locale"], "en");
}

// Two hosts on one data folder would each write their own view of the store
// whole and lose the other's changes: the second refuses to start.
TEST(Application, SecondInstanceOnOneDataFolderRefusesToStart) {
  App first;
  ASSERT_TRUE(first.call("onboarding.skipAll")["ok"]);
  GLibLoop loop{g_main_context_new()};
  g_main_context_push_thread_default(loop.context());
  try {
    // Built while the first Application still holds the folder, so the constructor is expected to
    // throw InstanceRunningError whose text contains the folder path.
    Application second(loop, Application::Options{first.dir.path(), {}, "X11; Linux x86_64"});
    ADD_FAILURE() << "two instances on one folder";
  } catch (const InstanceRunningError& e) {
    EXPECT_NE(std::string(e.what()).find(first.dir.path()), std::string::npos) << e.what();
  }
  // The refused start must leave the first instance's stored data as it was.
  EXPECT_EQ(first.app->store().getItem("orlinde-onboarding-skipped"), "true");
  // Once the first has gone, the folder is free again.
  first.app.reset();
  // Once the first Application is destroyed, a new one on the same folder is constructed and
  // destroyed without throwing.
  EXPECT_NO_THROW(Application(loop, Application::Options{first.dir.path(), {}, "X11; Linux x86_64"}));
  g_main_context_pop_thread_default(loop.context());
}

}  // namespace
}  // namespace orlinde
