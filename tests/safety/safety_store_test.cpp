/*
 * Tests SafetyStore, which writes the safety record into a LocalStore and tells its subscribers,
 * together with a SafetyService that judges path and URL access from that same stored record. Each
 * test gets a fresh in-memory LocalStore and a SafetyService built over it, so a test can read
 * back the raw stored JSON and check that the policy's decisions follow each write. The tests
 * expect every write to replace the whole record and a refused write to leave the stored text, the
 * cached config and the policy as they were. Observers must run only once the new record is in
 * force. CommandFixture drives the same operations through a Bridge with the safety commands
 * registered, and checks each reply and the safety.changed event.
 */
#include "safety/safety_store.hpp"

#include <gtest/gtest.h>

#include "app/local_store.hpp"
#include "bridge/bridge.hpp"
#include "platform/manual_loop.hpp"
#include "safety/commands.hpp"
#include "safety/safety_service.hpp"

namespace orlinde {
namespace {

// Project folder used as a path prefix. Under the default record its files are reachable, and
// after setLevel("strict") the first test expects them to be refused.
constexpr const char* kProject = "/Users/brenlo/Company/project/";

// No record exists until something writes one, so the service starts on its default level; the
// CustomOptions test shows that default is "standard".
struct StoreFixture : ::testing::Test {
  std::unique_ptr<LocalStore> local = LocalStore::inMemory();
  // The policy reads the same LocalStore that SafetyStore writes, which is how a write reaches the
  // access checks. The first string is the root that fileAccess "app" admits, as /app/logs/x.log
  // passes under the strict record.
  SafetyService policy{*local, "/app", "/Users/brenlo"};

  // Dereferences both optionals, so call it only after a write has stored valid JSON.
  Json stored() { return *parse_json(*local->getItem(kSafetyConfigKey)); }
};

// The cache is warmed before the write, so the later checks pass only if setLevel makes the policy
// drop its cached config.
TEST_F(StoreFixture, SetLevelWritesWholeRecordAndNextCheckSeesIt) {
  SafetyStore store(*local, policy);
  // Warm the cache with the default level first.
  policy.check_url_access("https://api.deepseek.com/");
  policy.check_path_access(std::string(kProject) + "a.md");

  // strict brings its own access fields (app files, local network) and sets configured. The full
  // dump shows the whole record is written, with the project directory carried along.
  store.setLevel("strict");
  EXPECT_EQ(stored().dump(), R"({"level":"strict","fileAccess":"app","networkAccess":"local","configured":true,)"
                             R"("projectDirectory":"/Users/brenlo/Company/project/"})");
  EXPECT_THROW(policy.check_path_access(std::string(kProject) + "a.md"), SafetyDeniedError);
  EXPECT_THROW(policy.check_url_access("https://api.deepseek.com/"), SafetyDeniedError);
  // Under networkAccess "local" a loopback URL still passes, and under fileAccess "app" a path
  // below /app still passes.
  policy.check_url_access("http://localhost/x");
  policy.check_path_access("/app/logs/x.log");

  // custom is the level that keeps the access fields already stored, so the all/api pair set just
  // before survives and /etc/hosts becomes readable.
  store.setCustomOptions("all", "api");
  store.setLevel("custom");  // keeps both access fields
  EXPECT_EQ(store.config().fileAccess, "all");
  EXPECT_EQ(store.config().networkAccess, "api");
  policy.check_path_access("/etc/hosts");
}

// setCustomOptions changes only the two access fields: level stays at its default and configured
// stays false until confirmCustom sets it.
TEST_F(StoreFixture, CustomOptionsAndConfirmTouchOnlyTheirFields) {
  SafetyStore store(*local, policy);
  store.setCustomOptions("app", "all");
  EXPECT_EQ(store.config().level, "standard");
  EXPECT_FALSE(store.isConfigured());
  store.confirmCustom();
  EXPECT_TRUE(store.isConfigured());
  EXPECT_EQ(stored()["fileAccess"], "app");
  EXPECT_EQ(stored()["configured"], true);
}

// The reset puts back the default level, access fields and configured flag, but copies
// projectDirectory from the record it replaces.
TEST_F(StoreFixture, ResetWritesTheDefaultsButKeepsTheProjectFolder) {
  local->setItem(kSafetyConfigKey, R"({"level":"basic","fileAccess":"all","networkAccess":"all","configured":true,)"
                                   R"("projectDirectory":"/srv/work/"})");
  SafetyStore store(*local, policy);
  EXPECT_EQ(store.config().level, "basic");
  store.resetSafetyConfig();
  EXPECT_EQ(stored().dump(), R"({"level":"standard","fileAccess":"project","networkAccess":"api","configured":false,)"
                             R"("projectDirectory":"/srv/work/"})");
}

// The guide's confirmation lands as one change: no check ever runs under a
// record on its way from the old level to the chosen one.
TEST_F(StoreFixture, ConfirmChoiceIsOneWrite) {
  // Every row starts from this strict record. Each change must therefore move level and fields
  // away from it, and must keep /srv/old/ unless a folder is given.
  const std::string strict =
      R"({"level":"strict","fileAccess":"app","networkAccess":"local","configured":true,"projectDirectory":"/srv/old/"})";
  // An empty access field means none was given, and the level's preset supplies it. A preset also
  // overrides given fields, as the basic row shows. A folder is normalised as setProjectDirectory
  // does it: "./" is dropped and a trailing slash added.
  struct Row {
    const char* level;
    const char* fileAccess;
    const char* networkAccess;
    std::optional<std::string> folder;
    const char* record;
  } rows[] = {
      {"standard", "", "", std::nullopt,
       R"({"level":"standard","fileAccess":"project","networkAccess":"api","configured":true,"projectDirectory":"/srv/old/"})"},
      {"basic", "app", "local", std::nullopt,  // a preset brings its own access fields
       R"({"level":"basic","fileAccess":"all","networkAccess":"all","configured":true,"projectDirectory":"/srv/old/"})"},
      {"custom", "all", "all", std::nullopt,
       R"({"level":"custom","fileAccess":"all","networkAccess":"all","configured":true,"projectDirectory":"/srv/old/"})"},
      {"custom", "project", "local", "/srv/new/./p",
       R"({"level":"custom","fileAccess":"project","networkAccess":"local","configured":true,"projectDirectory":"/srv/new/p/"})"},
      {"standard", "", "", "/home/u/work",
       R"({"level":"standard","fileAccess":"project","networkAccess":"api","configured":true,"projectDirectory":"/home/u/work/"})"},
  };
  for (const auto& r : rows) {
    local->setItem(kSafetyConfigKey, strict);
    // A new SafetyService for each row, so no cache left by an earlier row can hide a stale read.
    SafetyService fresh{*local, "/app", "/Users/brenlo"};
    SafetyStore store(*local, fresh);
    std::vector<Json> seen;  // what the policy judges by at each change
    // The subscriber samples the policy's view when it is notified. Exactly one sample, equal to
    // the final record, shows there was a single write and no in-between state.
    store.subscribe([&](const SafetyConfig&) { seen.push_back(to_json(fresh.load_safety_config())); });
    store.confirmChoice(r.level, r.fileAccess, r.networkAccess, r.folder);
    EXPECT_EQ(stored().dump(), r.record) << r.level;
    ASSERT_EQ(seen.size(), 1u) << r.level;
    EXPECT_EQ(seen[0].dump(), r.record) << r.level;
  }
}

// Two refusals: a relative folder is rejected before any write, and a write too large for the
// quota raises StoreFullError. Neither changes the stored text, the cached level or the policy.
TEST_F(StoreFixture, ARefusedConfirmChangesNothing) {
  SafetyStore store(*local, policy);
  store.setLevel("strict");
  const std::string before = *local->getItem(kSafetyConfigKey);
  EXPECT_THROW(store.confirmChoice("custom", "all", "all", std::string("relative/dir")), InvalidProjectDirectoryError);
  // The quota leaves only 10 bytes of room, less than the longer folder name needs, so the write
  // itself fails.
  local->setQuota(local->usedBytes() + 10);
  EXPECT_THROW(store.confirmChoice("basic", "", "", std::string("/srv/a-folder-whose-name-is-much-longer-than-the-quota-allows/")), StoreFullError);
  EXPECT_EQ(*local->getItem(kSafetyConfigKey), before);
  EXPECT_EQ(store.config().level, "strict");
  EXPECT_THROW(policy.check_path_access("/etc/hosts"), SafetyDeniedError);
}

// The folder is normalised to /srv/data/proj/ and replaces the default project prefix for access
// checks. Empty, root, "/.." and relative inputs are refused and leave the folder as it was.
TEST_F(StoreFixture, ProjectDirectoryIsASetting) {
  SafetyStore store(*local, policy);
  store.setProjectDirectory("/srv/data/./proj");
  EXPECT_EQ(stored()["projectDirectory"], "/srv/data/proj/");
  policy.check_path_access("/srv/data/proj/a.md");
  EXPECT_THROW(policy.check_path_access(std::string(kProject) + "a.md"), SafetyDeniedError);
  for (const char* bad : {"", "/", "/..", "relative/dir"})
    EXPECT_THROW(store.setProjectDirectory(bad), InvalidProjectDirectoryError) << bad;
  EXPECT_EQ(store.config().projectDirectory, "/srv/data/proj/");
}

// A quota refusal leaves nothing half-done: no record, the default level, no notification, and
// /etc/hosts still denied as under the default.
TEST_F(StoreFixture, RefusedWriteChangesNothing) {
  SafetyStore store(*local, policy);
  int told = 0;
  store.subscribe([&](const SafetyConfig&) { ++told; });
  local->setQuota(local->usedBytes() + 10);
  EXPECT_THROW(store.setLevel("basic"), StoreFullError);
  EXPECT_EQ(store.config().level, "standard");
  EXPECT_FALSE(local->getItem(kSafetyConfigKey));
  EXPECT_EQ(told, 0);
  EXPECT_THROW(policy.check_path_access("/etc/hosts"), SafetyDeniedError);
}

// The first observer throws, yet the second still runs for both changes. Each time it already sees
// the policy on the new record: basic gives all, strict gives app.
TEST_F(StoreFixture, ObserversHearEachChangeAfterTheCacheIsDropped) {
  SafetyStore store(*local, policy);
  std::vector<std::string> seen;
  store.subscribe([&](const SafetyConfig&) { throw std::runtime_error("boom"); });
  store.subscribe([&](const SafetyConfig& c) {
    // The policy already judges by the new record.
    seen.push_back(c.level + ":" + policy.load_safety_config().fileAccess);
  });
  store.setLevel("basic");
  store.setLevel("strict");
  EXPECT_EQ(seen, (std::vector<std::string>{"basic:all", "strict:app"}));
}

// reload picks up a record written straight into LocalStore and notifies once; a second reload of
// the same record is silent. The seed has no projectDirectory, and the later write keeps its
// configured flag.
TEST_F(StoreFixture, ReloadPicksUpTheOnboardingSeed) {
  SafetyStore store(*local, policy);
  std::vector<bool> told;
  store.subscribe([&](const SafetyConfig& c) { told.push_back(c.configured); });
  local->setItem(kSafetyConfigKey,
                 R"({"configured":true,"level":"standard","fileAccess":"project","networkAccess":"api"})");
  store.reload();
  store.reload();  // unchanged: nobody is told twice
  EXPECT_TRUE(store.isConfigured());
  EXPECT_EQ(told, (std::vector<bool>{true}));
  store.setCustomOptions("project", "local");
  EXPECT_EQ(stored()["configured"], true);  // the seed's flag survives the next write
}

// The commands through the real bridge, as the page calls them.
struct CommandFixture : StoreFixture {
  ManualLoop loop;
  Bridge bridge{"k"};
  // Built over the base fixture's local and policy, which already exist because base-class members
  // are constructed first.
  SafetyStore store{*local, policy};
  std::vector<std::pair<std::string, Json>> events;

  // The commands and the event sink are set up before any call, and events keeps each announcement
  // in order.
  CommandFixture() {
    register_safety_commands(bridge, store);
    bridge.setEventSink([this](const std::string& e, const Json& p) { events.emplace_back(e, p); });
  }
  // The key matches the Bridge's "k". runPending runs only the work already queued, so a command
  // that needs more turns would leave reply empty and fail the check.
  Json call(const std::string& cmd, Json args = Json::object()) {
    Json msg = {{"id", 1}, {"cmd", cmd}, {"args", args}, {"key", "k"}};
    std::optional<std::string> reply;
    bridge.handle(msg.dump(), true, [&](std::string r) { reply = std::move(r); });
    loop.runPending();
    EXPECT_TRUE(reply) << cmd;
    return reply ? *parse_json(*reply) : Json();
  }
};

// Each of the five changing calls announces once. safety.config only reads, so the count is 5
// before confirmChoice and 6 after it.
TEST_F(CommandFixture, ChangesAnswerWithTheRecordAndAnnounceIt) {
  Json r = call("safety.setLevel", {{"level", "strict"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["value"]["networkAccess"], "local");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "safety.changed");
  EXPECT_EQ(events[0].second, r["value"]);

  r = call("safety.setCustomOptions", {{"fileAccess", "project"}, {"networkAccess", "all"}});
  EXPECT_EQ(r["value"]["networkAccess"], "all");
  EXPECT_EQ(call("safety.confirmCustom")["value"]["configured"], true);
  EXPECT_EQ(call("safety.resetSafetyConfig")["value"]["configured"], false);
  EXPECT_EQ(call("safety.setProjectDirectory", {{"projectDirectory", "/srv/p"}})["value"]["projectDirectory"],
            "/srv/p/");
  EXPECT_EQ(call("safety.config")["value"], to_json(store.config()));
  EXPECT_EQ(events.size(), 5u);
  r = call("safety.confirmChoice", {{"level", "custom"}, {"fileAccess", "app"}, {"networkAccess", "local"},
                                    {"projectDirectory", "/srv/q"}});
  EXPECT_EQ(r["value"].dump(), R"({"level":"custom","fileAccess":"app","networkAccess":"local","configured":true,)"
                               R"("projectDirectory":"/srv/q/"})");
  EXPECT_EQ(events.size(), 6u);
}

// Unknown or non-string levels, unknown or missing access fields and an invalid folder are refused
// with INVALID_ARGUMENT or INVALID_PROJECT_DIRECTORY; confirmChoice with "custom" needs both
// access fields. None of these calls stores a record or emits an event.
TEST_F(CommandFixture, ValuesNoLevelKnowsAreRefused) {
  struct Case {
    const char* cmd;
    Json args;
    const char* code;
  } cases[] = {
      {"safety.setLevel", {{"level", "open"}}, "INVALID_ARGUMENT"},
      {"safety.setLevel", {{"level", 3}}, "INVALID_ARGUMENT"},
      {"safety.setCustomOptions", {{"fileAccess", "everything"}, {"networkAccess", "api"}}, "INVALID_ARGUMENT"},
      {"safety.setCustomOptions", {{"fileAccess", "all"}}, "INVALID_ARGUMENT"},
      {"safety.setProjectDirectory", {{"projectDirectory", "/"}}, "INVALID_PROJECT_DIRECTORY"},
      {"safety.confirmChoice", {{"level", "custom"}, {"fileAccess", "all"}}, "INVALID_ARGUMENT"},
      {"safety.confirmChoice", {{"level", "custom"}, {"fileAccess", "all"}, {"networkAccess", "any"}}, "INVALID_ARGUMENT"},
      {"safety.confirmChoice", {{"level", "lax"}}, "INVALID_ARGUMENT"},
      {"safety.confirmChoice", {{"level", "standard"}, {"projectDirectory", "/"}}, "INVALID_PROJECT_DIRECTORY"},
  };
  for (const auto& c : cases) {
    Json r = call(c.cmd, c.args);
    EXPECT_EQ(r["ok"], false) << c.cmd << c.args.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << c.cmd << c.args.dump();
  }
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(local->getItem(kSafetyConfigKey));
}

}  // namespace
}  // namespace orlinde
