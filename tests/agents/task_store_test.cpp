/*
 * Tests for TaskStore, the task list and agent cards behind the task panel, built on an in-memory
 * LocalStore, a seeded random source, a settable clock and a change counter. Each change is
 * checked both in memory and in the JSON saved under kTasksKey, and the two must agree. Loading
 * drops lists that cannot be read and records whose values are out of range, after copying the raw
 * stored text aside under kTasksKey plus ".unreadable-" and the clock. A write the store's quota
 * refuses throws StoreFullError and leaves memory and the revision as they were.
 */
#include "agents/task_store.hpp"

#include <gtest/gtest.h>

#include "app/local_store.hpp"
#include "platform/random.hpp"

namespace orlinde {
namespace {

class TaskStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  SeededRandom random{3};
  int64_t clock = 1000;
  int changes = 0;
  // Builds a new TaskStore on the current store and clock, so calling it again reloads from what
  // was saved.
  std::unique_ptr<TaskStore> make() {
    return std::make_unique<TaskStore>(*store, random, [this] { return clock; }, [this] { ++changes; });
  }
  // Gives "?" for an agent with no card, so a missing card fails comparisons visibly.
  std::string status(const TaskStore& s, const std::string& agentId) {
    for (const auto& a : s.agents()) {
      if (a.agentId == agentId) return a.status;
    }
    return "?";
  }
  Json stored() { return Json::parse(store->getItem(kTasksKey).value_or("null")); }
};

TEST_F(TaskStoreTest, OperationsTable) {
  // Each row runs against a fresh store holding one running task of "cc",
  // whose card is busy with it.
  struct Row {
    // Each row's act runs at clock 2000 on a task added at clock 1000, so completedAt 2000 shows
    // the time was taken when the act ran.
    const char* trace;
    std::function<void(TaskStore&, const std::string& id)> act;
    std::function<void(TaskStore&, const Json& task)> check;
  } rows[] = {
      {"progress 150 is stored as 100", [](TaskStore& s, auto& id) { s.updateTaskProgress(id, 150); },
       [](TaskStore&, const Json& t) { EXPECT_EQ(t["progress"], 100); }},
      {"progress -5 is stored as 0", [](TaskStore& s, auto& id) { s.updateTaskProgress(id, -5); },
       [](TaskStore&, const Json& t) { EXPECT_EQ(t["progress"], 0); }},
      {"progress 42.5 kept", [](TaskStore& s, auto& id) { s.updateTaskProgress(id, 42.5); },
       [](TaskStore&, const Json& t) { EXPECT_EQ(t["progress"], 42.5); }},
      {"unknown id ignored", [](TaskStore& s, auto&) { s.updateTaskProgress("task_x", 80); },
       [](TaskStore&, const Json& t) { EXPECT_EQ(t["progress"], 30); }},
      {"complete releases the busy agent",
       [](TaskStore& s, auto& id) { s.completeTask(id); },
       [this](TaskStore& s, const Json& t) {
         EXPECT_EQ(t["status"], "completed");
         EXPECT_EQ(t["progress"], 100);
         EXPECT_EQ(t["completedAt"], 2000);
         EXPECT_EQ(status(s, "cc"), "idle");
         // Card index 1 is cc, in the card order the view below also shows.
         EXPECT_FALSE(s.agents()[1].currentTask);
       }},
      {"fail keeps progress and releases",
       [](TaskStore& s, auto& id) { s.failTask(id); },
       [this](TaskStore& s, const Json& t) {
         EXPECT_EQ(t["status"], "failed");
         EXPECT_EQ(t["progress"], 30);
         EXPECT_EQ(t["completedAt"], 2000);
         EXPECT_EQ(status(s, "cc"), "idle");
         // A failed task still counts in all but in neither running nor completed.
         EXPECT_EQ(s.counts().all, 1u);
         EXPECT_EQ(s.counts().running + s.counts().completed, 0u);
       }},
      {"an agent that is not busy stays as it is",
       [](TaskStore& s, auto& id) {
         // Completing only releases a card that is busy; an offline card keeps its status.
         s.updateAgentStatus("cc", "offline");
         s.completeTask(id);
       },
       [this](TaskStore& s, const Json&) { EXPECT_EQ(status(s, "cc"), "offline"); }},
      {"sync maps error to offline and copies the rest",
       [](TaskStore& s, auto&) { s.syncFromRegistry({{"cc", "error"}, {"hei", "idle"}, {"nobody", "busy"}}); },
       [this](TaskStore& s, const Json&) {
         EXPECT_EQ(status(s, "cc"), "offline");
         EXPECT_EQ(status(s, "hei"), "idle");
         EXPECT_EQ(s.agents().size(), 5u);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.trace);
    store = LocalStore::inMemory();
    clock = 1000;
    auto s = make();
    // The fields are title, agent id, agent name, status and progress, in that order.
    auto t = s->addTask({"Audit", "cc", "CC", "running", 30});
    s->updateAgentStatus("cc", "busy");
    s->setAgentCurrentTask("cc", "Audit");
    EXPECT_TRUE(s->anyAgentBusy()) << r.trace;
    clock = 2000;
    r.act(*s, t.id);
    Json task = stored()[0];
    r.check(*s, task);
    // The saved record must equal the in-memory task serialised, for every row.
    EXPECT_EQ(to_json(s->tasks()[0]), task) << "memory and store agree";
  }
}

TEST_F(TaskStoreTest, ViewsCountsAndOrder) {
  auto s = make();
  auto a = s->addTask({"queued one", "ling", "小灵", "queued", 0});
  clock = 1100;
  auto b = s->addTask({"running one", "codex", "Codex", "running", 10});
  clock = 1200;
  auto c = s->addTask({"old", "cc", "CC", "running", 0});
  clock = 1300;
  auto d = s->addTask({"new", "cc", "CC", "running", 0});
  clock = 5000;
  // c gets completedAt 5000; d is rewritten below as completed with no completedAt.
  s->completeTask(c.id);  // completedAt 5000
  // A completed task without completedAt sorts by its createdAt.
  Json list = stored();
  // Index 3 is d, the fourth task added.
  list[3].erase("completedAt");
  list[3]["status"] = "completed";
  store->setItem(kTasksKey, list.dump());
  // Reloading makes the edited list the store's contents.
  s = make();

  EXPECT_EQ(a.id.rfind("task_1000_", 0), 0u) << a.id;
  auto c2 = s->counts();
  EXPECT_EQ(c2.all, 4u);
  EXPECT_EQ(c2.running, 2u);
  // Running counts the queued task as well as the running one.
  EXPECT_EQ(c2.completed, 2u);
  auto active = s->activeTasks();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].id, a.id);
  auto done = s->completedTasks();
  ASSERT_EQ(done.size(), 2u);
  // Completed tasks sort newest first by completedAt, else by createdAt: c at 5000 before d at
  // 1300.
  EXPECT_EQ(done[0].id, c.id);  // 5000 before 1300
  EXPECT_EQ(done[1].id, d.id);
  EXPECT_EQ(s->filteredTasks("running").size(), 2u);
  EXPECT_EQ(s->filteredTasks("completed").size(), 2u);
  EXPECT_EQ(s->filteredTasks("all").size(), 4u);

  // Clearing history removes completed tasks and keeps the queued and running ones.
  s->clearHistory();
  EXPECT_EQ(stored().size(), 2u);
  s->removeTask(b.id);
  ASSERT_EQ(s->tasks().size(), 1u);
  EXPECT_EQ(s->tasks()[0].id, a.id);

  Json v = s->view();
  EXPECT_EQ(v["counts"].dump(), R"({"all":1,"running":1,"completed":0})");
  EXPECT_EQ(v["agentBusy"], false);
  // cc's card is idle after its task completed.
  EXPECT_EQ(v["agents"][1].dump(), R"({"agentId":"cc","name":"CC","icon":"🏗️","status":"idle"})");
}

TEST_F(TaskStoreTest, StoredListsThatCannotBeReadAndRefusedWrites) {
  const std::string aside = std::string(kTasksKey) + ".unreadable-1000";
  // An empty string, an object, an array of numbers, and a record whose progress is a string all
  // fail to load.
  for (const char* bad : {"", "{}", "[1,2]", R"([{"title":"t","agentId":"cc","agentName":"CC","status":"queued",)"
                                              R"("progress":"5","id":"task_1","createdAt":1}])"}) {
    store = LocalStore::inMemory();
    store->setItem(kTasksKey, bad);
    auto s = make();
    EXPECT_TRUE(s->tasks().empty()) << bad;
    // Each is copied aside at clock 1000 and replaced by an empty array.
    EXPECT_EQ(store->getItem(aside), bad);
    EXPECT_EQ(stored(), Json::array()) << bad;
  }
  store->removeItem(kTasksKey);
  auto s = make();
  auto t = s->addTask({"t", "cc", "CC", "running", 1});
  auto rev = s->revision();
  // With no room the update throws and neither progress nor revision changes.
  store->setQuota(0);
  EXPECT_THROW(s->updateTaskProgress(t.id, 50), StoreFullError);
  EXPECT_EQ(s->tasks()[0].progress, 1);
  EXPECT_EQ(s->revision(), rev);
}

// Values the panel would draw wrongly (a bar past its ends, "150%", a time
// that is no date) are left out on load; the stored list is kept aside whole.
TEST_F(TaskStoreTest, StoredValuesOutOfRangeAreLeftOutAndKeptAside) {
  // Builds one task record from the given members; the rows vary progress, createdAt and
  // completedAt.
  auto task = [](const char* members) {
    return std::string(R"({"title":"t","agentId":"cc","agentName":"CC","status":"running","id":"task_b",)") +
           members + "}";
  };
  struct Row {
    const char* members;
    bool kept;
  } rows[] = {
      {R"("progress":-20,"createdAt":1)", false},
      {R"("progress":150,"createdAt":1)", false},
      {R"("progress":100.5,"createdAt":1)", false},
      {R"("progress":0,"createdAt":1e300)", false},
      {R"("progress":0,"createdAt":-1)", false},
      {R"("progress":0,"createdAt":1.5)", false},
      {R"("progress":0,"createdAt":8640000000000001)", false},
      {R"("progress":0,"createdAt":18446744073709551615)", false},
      {R"("progress":0,"createdAt":"1")", false},
      {R"("progress":0,"createdAt":1,"completedAt":1e300)", false},
      {R"("progress":0,"createdAt":1,"completedAt":-5)", false},
      {R"("progress":0,"createdAt":0)", true},
      {R"("progress":100,"createdAt":8640000000000000)", true},
      {R"("progress":42.5,"createdAt":1.7e12,"completedAt":null)", true},
      {R"("progress":1,"createdAt":1,"completedAt":2)", true},
  };
  const std::string aside = std::string(kTasksKey) + ".unreadable-1000";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.members);
    store = LocalStore::inMemory();
    // The first record is sound and always kept; only the second one varies.
    std::string raw = "[" + task(R"("progress":5,"createdAt":7)") + "," + task(r.members) + "]";
    raw.replace(raw.find("task_b"), 6, "task_a");  // the first record is sound
    store->setItem(kTasksKey, raw);
    auto s = make();
    // Progress must lie within 0 through 100; times must be whole numbers from 0 through
    // 8640000000000000, the largest millisecond value JavaScript's Date accepts; completedAt may
    // be null.
    ASSERT_EQ(s->tasks().size(), r.kept ? 2u : 1u);
    EXPECT_EQ(s->tasks()[0].id, "task_a");
    EXPECT_EQ(s->tasks()[0].createdAt, 7);
    // When every record loads, nothing is set aside and the stored text stays untouched.
    if (r.kept) {
      EXPECT_FALSE(store->getItem(aside));
      EXPECT_EQ(*store->getItem(kTasksKey), raw);
      continue;
    }
    // One bad record sets the whole raw list aside and saves only the sound record.
    EXPECT_EQ(store->getItem(aside), raw);
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0]["id"], "task_a");
  }
}

// With the store full at load the stored value stays where it is; the first
// change sets it aside before writing the list, or fails as a whole.
TEST_F(TaskStoreTest, UnreadableValueIsKeptAsideBeforeTheFirstWrite) {
  const std::string raw = R"([{"title":"t","agentId":"cc","agentName":"CC","status":"running","id":"task_a",)"
                          R"("progress":150,"createdAt":1}])";
  store->setItem(kTasksKey, raw);
  // The quota equals the bytes in use, so loading cannot copy the value aside and leaves it in
  // place.
  store->setQuota(store->usedBytes());
  auto s = make();
  EXPECT_TRUE(s->tasks().empty());
  EXPECT_EQ(store->getItem(kTasksKey), raw);
  // The first change must copy the value aside before writing the list; it cannot, so it throws
  // and nothing changes.
  EXPECT_THROW(s->addTask({"new", "cc", "CC", "running", 0}), StoreFullError);
  EXPECT_EQ(store->getItem(kTasksKey), raw);
  EXPECT_TRUE(s->tasks().empty());

  store->setQuota(LocalStore::kDefaultQuotaBytes);
  s->addTask({"new", "cc", "CC", "running", 0});
  // With room restored, the same add copies the raw value aside first and then saves the list
  // holding only the new task.
  EXPECT_EQ(store->getItem(std::string(kTasksKey) + ".unreadable-1000"), raw);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["title"], "new");
}

}  // namespace
}  // namespace orlinde
