/*
 * Tests the custom-agent service over an in-memory store with a fixed clock and seeded random ids.
 * It covers creation and trimming, field validation at the boundary, quota refusals, syncing with
 * a registry, recovery from damaged stored lists, the placeholder adapter and the office view.
 * make() builds a new service over the same store, random source and change counter, so one test
 * can check what a later run reads back and how many changes were announced.
 */
#include "agents/custom_agents.hpp"

#include <gtest/gtest.h>

#include <map>

#include "agents/office.hpp"
#include "app/local_store.hpp"
#include "platform/manual_loop.hpp"
#include "platform/random.hpp"
#include "support/run_task.hpp"

namespace orlinde {
namespace {

// Keyed by adapter id, so registering an id again replaces its entry and the map always shows what
// is currently registered.
class RecordingRegistry : public AgentRegistry {
 public:
  void registerAgent(std::shared_ptr<AgentAdapter> a) override { agents[a->id()] = std::move(a); }
  void unregister(const std::string& id) override { agents.erase(id); }
  std::vector<std::shared_ptr<AgentAdapter>> getAllAgents() const override {
    std::vector<std::shared_ptr<AgentAdapter>> out;
    for (auto& [id, a] : agents) out.push_back(a);
    return out;
  }
  std::map<std::string, std::shared_ptr<AgentAdapter>> agents;
};

const std::string kCoder = "\U0001F9D1\u200D\U0001F4BB";  // 🧑‍💻, the first icon

// Only name and icon are set; every other field keeps its default.
CustomAgentFields fields(std::string name, std::string icon = kCoder) {
  CustomAgentFields f;
  f.name = std::move(name);
  f.icon = std::move(icon);
  return f;
}

class CustomAgentsTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  SeededRandom random{7};
  // Fixed clock value that shows up in ids, createdAt and the key under which a damaged list is
  // set aside.
  int64_t clock = 1700000000000;
  int changes = 0;
  std::unique_ptr<CustomAgentsService> make() {
    return std::make_unique<CustomAgentsService>(*store, random, [this] { return clock; }, [this] { ++changes; });
  }
};

TEST_F(CustomAgentsTest, CreatedRecordIsTrimmedAndStoredInFieldOrder) {
  auto svc = make();
  // Ideographic space, no-break space and newline are trimmed as well as ASCII spaces.
  auto f = fields("\u3000 Ada \u00A0\n");
  f.description = "  helps  ";
  // A blank folder path is dropped, so the stored record has no knowledgeBasePath member at all.
  f.knowledgeBasePath = "   ";
  f.permissions = {"project", "inherit"};
  auto a = svc->createAgent(f);
  EXPECT_EQ(a.name, "Ada");
  // An id is custom_, the clock value, an underscore and at most 7 further characters.
  EXPECT_TRUE(a.id.starts_with("custom_1700000000000_")) << a.id;
  EXPECT_LE(a.id.size(), std::string("custom_1700000000000_").size() + 7);
  // The exact text pins the member order: name, description, icon, permissions, then id and
  // createdAt.
  EXPECT_EQ(*store->getItem(kCustomAgentsKey),
            R"([{"name":"Ada","description":"helps","icon":"🧑‍💻",)"
            R"("permissions":{"fileAccess":"project","networkAccess":"inherit"},"id":")" +
                a.id + R"(","createdAt":1700000000000}])");
  EXPECT_EQ(changes, 1);

  // A folder is kept, and two agents of one name are two records.
  auto g = fields("Ada", "\U0001F419");
  g.knowledgeBasePath = " notes ";
  auto b = svc->createAgent(g);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(to_json(b)["knowledgeBasePath"], "notes");
  ASSERT_EQ(svc->agents().size(), 2u);

  // A new run reads the same list back.
  auto again = make();
  ASSERT_EQ(again->agents().size(), 2u);
  EXPECT_EQ(to_json(again->agents()[0]), to_json(a));
  EXPECT_EQ(again->getAgent(b.id)->knowledgeBasePath, "notes");
}

TEST_F(CustomAgentsTest, FieldsAreCheckedAtTheBoundary) {
  // Limits are counted in UTF-16 units after trimming: 15 robot emoji are 30 units and pass, 16
  // are 32 and fail, and 30 x with outer spaces passes once trimmed.
  std::string thirty(30, 'x'), emoji15;
  for (int i = 0; i < 15; ++i) emoji15 += "\U0001F916";  // two UTF-16 units each
  struct Row {
    const char* trace;
    Json args;
    const char* field;  // null: accepted
  } rows[] = {
      {"plain", {{"name", "Ada"}, {"icon", kCoder}}, nullptr},
      {"spaces only", {{"name", " \t\u2028 "}, {"icon", kCoder}}, "name"},
      {"missing name", {{"icon", kCoder}}, "name"},
      {"30 characters", {{"name", thirty}, {"icon", kCoder}}, nullptr},
      {"31 characters", {{"name", thirty + "y"}, {"icon", kCoder}}, "name"},
      {"30 UTF-16 units of emoji", {{"name", emoji15}, {"icon", kCoder}}, nullptr},
      {"32 UTF-16 units of emoji", {{"name", emoji15 + "\U0001F916"}, {"icon", kCoder}}, "name"},
      {"31 with outer spaces", {{"name", "  " + thirty + "  "}, {"icon", kCoder}}, nullptr},
      {"description 200", {{"name", "A"}, {"icon", kCoder}, {"description", std::string(200, 'd')}}, nullptr},
      {"description 201", {{"name", "A"}, {"icon", kCoder}, {"description", std::string(201, 'd')}}, "description"},
      {"icon outside the set", {{"name", "A"}, {"icon", "\U0001F600"}}, "icon"},
      {"unjoined icon", {{"name", "A"}, {"icon", "\U0001F9D1\U0001F4BB"}}, "icon"},
      {"name not text", {{"name", 5}, {"icon", kCoder}}, "name"},
      {"bad UTF-8", {{"name", "A\xff"}, {"icon", kCoder}}, "name"},
      {"file access", {{"name", "A"}, {"icon", kCoder}, {"permissions", {{"fileAccess", "root"}, {"networkAccess", "all"}}}},
       "permissions.fileAccess"},
      {"network access", {{"name", "A"}, {"icon", kCoder}, {"permissions", {{"fileAccess", "app"}, {"networkAccess", "lan"}}}},
       "permissions.networkAccess"},
      {"permissions not object", {{"name", "A"}, {"icon", kCoder}, {"permissions", "all"}}, "permissions"},
      {"every permission value",
       {{"name", "A"}, {"icon", "\U0001F419"}, {"permissions", {{"fileAccess", "app"}, {"networkAccess", "local"}}}},
       nullptr},
  };
  // Each row must either parse or throw InvalidAgentFieldError naming its field; an unexpected
  // refusal stops the test at that row.
  for (const auto& r : rows) {
    try {
      custom_agent_fields_from_json(r.args);
      EXPECT_EQ(r.field, nullptr) << r.trace << ": accepted";
    } catch (const InvalidAgentFieldError& e) {
      ASSERT_NE(r.field, nullptr) << r.trace << ": " << e.what();
      EXPECT_EQ(e.field(), r.field) << r.trace;
      EXPECT_EQ(e.code(), "INVALID_AGENT_FIELD") << r.trace;
    }
  }
  // Every icon in the set must be accepted.
  for (auto icon : kCustomAgentIcons) EXPECT_NO_THROW(custom_agent_fields_from_json({{"name", "A"}, {"icon", icon}}));
}

TEST_F(CustomAgentsTest, FullStoreRefusesCreateAndDeleteWithoutChangingTheList) {
  auto svc = make();
  auto a = svc->createAgent(fields("Ada"));
  std::string stored = *store->getItem(kCustomAgentsKey);
  // With the quota equal to current usage, any write that grows the value fails, and the list
  // keeps its one agent.
  store->setQuota(store->usedBytes());
  EXPECT_THROW(svc->createAgent(fields("Bob")), StoreFullError);
  EXPECT_EQ(svc->agents().size(), 1u);
  auto rev = svc->revision();

  // Deleting shrinks the value, so only a store that refuses every write can refuse it.
  store->setQuota(0);
  EXPECT_THROW(svc->deleteAgent(a.id), StoreFullError);
  ASSERT_NE(svc->getAgent(a.id), nullptr);
  // A refused delete leaves the stored text, the revision and the change count exactly as they
  // were.
  EXPECT_EQ(*store->getItem(kCustomAgentsKey), stored);
  EXPECT_EQ(svc->revision(), rev);
  EXPECT_EQ(changes, 1);
}

TEST_F(CustomAgentsTest, DeleteAndUpdateFollowTheRegistry) {
  auto svc = make();
  auto a = svc->createAgent(fields("Ada"));
  RecordingRegistry registry;
  // Existing agents are registered here, and agents created later are registered too.
  svc->registerAllWithRegistry(registry);
  ASSERT_EQ(registry.agents.count(a.id), 1u);
  auto b = svc->createAgent(fields("Bob"));
  EXPECT_EQ(registry.agents.count(b.id), 1u);

  // Updates trim like creation, and the registered adapter's capability takes the new name and
  // description.
  svc->updateAgent(a.id, {{"name", " Ada Lovelace "}, {"description", "math"}});
  EXPECT_EQ(svc->getAgent(a.id)->name, "Ada Lovelace");
  EXPECT_EQ(registry.agents[a.id]->capabilities()[0].name, "自定义: Ada Lovelace");
  EXPECT_EQ(registry.agents[a.id]->capabilities()[0].description, "math");
  // An invalid icon in an update throws; updating an unknown id neither throws nor changes
  // anything.
  EXPECT_THROW(svc->updateAgent(a.id, {{"icon", "x"}}), InvalidAgentFieldError);
  svc->updateAgent("custom_nobody", {{"name", "Z"}});

  int before = changes;
  // Deleting an unknown id is silent and fires no change callback.
  svc->deleteAgent("custom_nobody");
  EXPECT_EQ(changes, before);
  svc->deleteAgent(a.id);
  EXPECT_EQ(svc->getAgent(a.id), nullptr);
  EXPECT_EQ(registry.agents.count(a.id), 0u);
  EXPECT_EQ(svc->agents().size(), 1u);
}

TEST_F(CustomAgentsTest, UnreadableStoredListsStartEmptyOrFiltered) {
  struct Row {
    const char* stored;
    size_t kept;
  } rows[] = {
      {"not json", 0},
      {R"({"name":"Ada"})", 0},
      {"null", 0},
      {R"([{"name":"Ada","description":"","icon":"🤖","permissions":{"fileAccess":"inherit","networkAccess":"inherit"},)"
       R"("id":"custom_1_a","createdAt":1},)"
       R"({"name":"NoId","icon":"🤖","permissions":{},"createdAt":2},)"
       R"("text",)"
       R"({"name":"Dup","description":"","icon":"🤖","permissions":{"fileAccess":"inherit","networkAccess":"inherit"},)"
       R"("id":"custom_1_a","createdAt":3},)"
       R"({"name":"","description":"","icon":"🤖","permissions":{"fileAccess":"inherit","networkAccess":"inherit"},)"
       R"("id":"custom_1_b","createdAt":4}])",
       1},
  };
  for (const auto& r : rows) {
    store->setItem(kCustomAgentsKey, r.stored);
    auto svc = make();
    EXPECT_EQ(svc->agents().size(), r.kept) << r.stored;
    EXPECT_EQ(*store->getItem(kCustomAgentsKey), r.stored) << "left alone until a change";
    // The change that overwrites the list keeps the damaged value aside first.
    const std::string aside = std::string(kCustomAgentsKey) + ".unreadable-" + std::to_string(clock);
    svc->createAgent(fields("Cleo"));
    // The aside key depends only on the fixed clock, so it is the same for each row and is removed
    // before the next.
    EXPECT_EQ(store->getItem(aside), r.stored);
    EXPECT_EQ(Json::parse(*store->getItem(kCustomAgentsKey)).size(), r.kept + 1) << r.stored;
    store->removeItem(aside);
    // Nothing is set aside for a list that was read whole.
    make()->createAgent(fields("Dora"));
    EXPECT_FALSE(store->getItem(aside)) << r.stored;
  }
}

TEST_F(CustomAgentsTest, ChangeFailsWhenTheDamagedListCannotBeSetAside) {
  const std::string damaged = R"([{"name":"NoId"},"text"])";
  store->setItem(kCustomAgentsKey, damaged);
  auto svc = make();
  // Eight spare bytes cannot hold the aside copy, so the change fails and both the stored text and
  // the in-memory list stay as they were.
  store->setQuota(store->usedBytes() + 8);
  EXPECT_THROW(svc->createAgent(fields("Cleo")), StoreFullError);
  EXPECT_EQ(*store->getItem(kCustomAgentsKey), damaged);
  EXPECT_TRUE(svc->agents().empty());
  // With room again, the next change sets it aside and goes through.
  store->setQuota(LocalStore::kDefaultQuotaBytes);
  svc->createAgent(fields("Cleo"));
  EXPECT_EQ(store->getItem(std::string(kCustomAgentsKey) + ".unreadable-" + std::to_string(clock)), damaged);
}

TEST_F(CustomAgentsTest, UnknownStoredMembersSurviveAWrite) {
  // pinned is not a known field; the rewrite caused by a later create must carry it through.
  store->setItem(kCustomAgentsKey,
                 R"([{"name":"Ada","description":"","icon":"🤖","permissions":{"fileAccess":"inherit","networkAccess":"inherit"},)"
                 R"("id":"custom_1_a","createdAt":1,"pinned":true}])");
  auto svc = make();
  svc->createAgent(fields("Bob"));
  auto stored = Json::parse(*store->getItem(kCustomAgentsKey));
  EXPECT_EQ(stored[0]["pinned"], true);
}

TEST(CustomAgentAdapter, ExecuteAnswersEveryTaskWithTheSameErrorAndNeverThrows) {
  CustomAgent a;
  a.name = "Ada \"A\"";
  a.id = "custom_1_a";
  // The fixed clock makes every result's completedAt 42.
  CustomAgentAdapter adapter(a, [] { return int64_t{42}; });
  EXPECT_EQ(adapter.type(), "local");
  EXPECT_EQ(adapter.status(), "idle");
  ASSERT_EQ(adapter.capabilities().size(), 1u);
  EXPECT_EQ(to_json(adapter.capabilities()[0]).dump(),
            R"({"id":"custom-chat","name":"自定义: Ada \"A\"","description":"自定义智能体对话","tasks":["chat"]})");

  ManualLoop loop;
  // The tasks include non-objects, a numeric id, a missing id and an id that is not valid UTF-8;
  // each must still yield the same error result without throwing.
  for (Json task : {Json{{"id", "t1"}}, Json(), Json::array(), Json{{"id", 7}}, Json{{"other", 1}}, Json("t"),
                    Json{{"id", "\xff"}}}) {
    TaskResult r;
    ASSERT_NO_THROW(r = testing::run_task(loop, adapter.execute(task, Json())));
    EXPECT_EQ(r.status, "error");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "CUSTOM_AGENT_NOT_IMPLEMENTED");
    EXPECT_EQ(r.error->message, "Agent \"Ada \"A\"\" 尚未实现适配器");
    EXPECT_EQ(r.completedAt, 42);
    // Dumping with the replace handler checks that a result holding an invalid UTF-8 id can still
    // be serialized.
    EXPECT_NO_THROW(to_json(r).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // resultFor builds the error result directly; the exact dump pins member order, the copied task
  // id and the escaped quotes around the name.
  auto r = adapter.resultFor(Json{{"id", "t1"}});
  EXPECT_EQ(to_json(r).dump(), R"({"taskId":"t1","status":"error","content":"","contentType":"text",)"
                               R"("error":{"code":"CUSTOM_AGENT_NOT_IMPLEMENTED","message":"Agent \"Ada \"A\"\" 尚未实现适配器"},)"
                               R"("completedAt":42})");
}

TEST_F(CustomAgentsTest, OfficeDesksAndTheirTargets) {
  auto svc = make();
  auto a = svc->createAgent(fields("Ada"));
  // The view has four fixed desks with chat targets, a side list led by a fixed undeletable desk
  // with no target, and each custom agent as a deletable desk that targets its own chat.
  Json v = office_view(*svc);
  EXPECT_EQ(v["boss"]["target"], "/settings");
  std::vector<std::pair<std::string, Json>> row;
  for (auto& d : v["agents"]) row.emplace_back(d["id"], d["target"]);
  EXPECT_EQ(row, (std::vector<std::pair<std::string, Json>>{{"ling", "/chat?agent=dispatcher"},
                                                           {"cc", "/chat?agent=cc"},
                                                           {"hei", "/chat?agent=researcher"},
                                                           {"codex", "/chat?agent=codex"}}));
  ASSERT_EQ(v["side"].size(), 2u);
  EXPECT_EQ(v["side"][0]["id"], "lightning");
  EXPECT_TRUE(v["side"][0]["target"].is_null());
  EXPECT_EQ(v["side"][0]["deletable"], false);
  EXPECT_EQ(v["side"][1]["target"], "/chat?agent=" + a.id);
  EXPECT_EQ(v["side"][1]["deletable"], true);
  EXPECT_EQ(v["side"][1]["roleKey"], "customAgents.customAgent");
  // The icon keeps its trailing variation selector.
  EXPECT_EQ(v["agents"][1]["icon"], "\U0001F3D7\uFE0F");
}

}  // namespace
}  // namespace orlinde
