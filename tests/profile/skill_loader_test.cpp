/*
 * Exercises the skill loader. resolve_dependencies orders a role's skill ids. SkillLoader loads
 * each skill through an injected ServiceResolver on a ManualLoop and records the results in a
 * LocalStore under kLoadedSkillsKey. A second SkillLoader built over the same store restores those
 * records. load_skill_module is tested on its own for its error texts and its timeout. Tasks run
 * to completion through run_task, so a record's loadedAt equals the loop's clock at load time
 * unless the test advances it.
 */
#include "profile/skill_loader.hpp"

#include <gtest/gtest.h>

#include "app/local_store.hpp"
#include "support/run_task.hpp"

namespace orlinde {
namespace {

using testing::run_task;
using testing::run_task_advancing;

// Reduces loaded records to their skill ids so their order can be compared as one vector.
std::vector<std::string> ids(const std::vector<LoadedSkill>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.skill.id);
  return out;
}

// Reports every module present, so a load succeeds unless the path itself is rejected.
ServiceResolver every_service() {
  return [](std::string) -> Task<bool> { co_return true; };
}

TEST(SkillLoader, DependenciesComeFirstAndEachSkillOnce) {
  EXPECT_EQ(resolve_dependencies(skill_ids_for_role("hermes")),
            (std::vector<std::string>{"agent-protocol", "deepseek-api", "obsidian-vault", "knowledge-search",
                                      "rag-pipeline", "safety-service"}));
  // A dependency listed after the skill that needs it moves before it.
  EXPECT_EQ(resolve_dependencies({"rag-pipeline", "obsidian-vault", "unknown"}),
            (std::vector<std::string>{"obsidian-vault", "knowledge-search", "rag-pipeline", "unknown"}));
  // The codex role resolves to seven ids; the next test uses that seven as its total, loaded and
  // skipped counts.
  EXPECT_EQ(resolve_dependencies(skill_ids_for_role("codex")).size(), 7u);
  EXPECT_EQ(skill_registry().size(), 10u);
  // The mapped roles come back in this order; a role outside the list, such as boss below, maps to
  // no skills.
  EXPECT_EQ(mapped_role_ids(), (std::vector<std::string>{"xiaoling", "cc", "hermes", "codex", "lightning"}));
}

TEST(SkillLoader, LoadingARoleTwiceSkipsWhatLoaded) {
  ManualLoop loop;
  auto store = LocalStore::inMemory();
  SkillLoader loader(*store, loop, every_service());
  LoadSummary first = run_task(loop, loader.loadSkillsForRole("codex"));
  EXPECT_EQ(first.roleName, "Codex");
  EXPECT_EQ(first.total, 7);
  EXPECT_EQ(first.loaded, 7);
  // Every record from the first load is already loaded, so the second pass loads nothing and
  // counts all seven as skipped.
  LoadSummary second = run_task(loop, loader.loadSkillsForRole("codex"));
  EXPECT_EQ(second.loaded, 0);
  EXPECT_EQ(second.failed, 0);
  EXPECT_EQ(second.skipped, 7);
  EXPECT_FALSE(loader.isLoading());

  // An unmapped role gives an empty summary whose roleName falls back to the id as given, while
  // codex maps to the name Codex.
  LoadSummary boss = run_task(loop, loader.loadSkillsForRole("boss"));
  EXPECT_EQ(boss.total, 0);
  EXPECT_EQ(boss.roleName, "boss");

  // Restored in a later run, in the order the records were made.
  SkillLoader later(*store, loop, every_service());
  EXPECT_EQ(ids(later.getLoadedSkills()),
            (std::vector<std::string>{"agent-protocol", "deepseek-api", "obsidian-vault", "knowledge-search",
                                      "docker-detector", "docker-container-service", "safety-service"}));
  // Restored records keep their stored loadedAt; the loop has not advanced, so it still equals
  // now.
  EXPECT_EQ(later.getLoadedSkills()[0].loadedAt, loop.now());
  // Dropping cc's skills leaves three of the seven codex records.
  later.unloadSkillsForRole("cc");
  EXPECT_EQ(later.getLoadedSkills().size(), 3u);
  later.clearLoaded();
  // clearLoaded removes the stored key itself, so getItem yields nothing.
  EXPECT_FALSE(store->getItem(kLoadedSkillsKey));
}

TEST(SkillLoader, AMissingServiceIsAnErrorRecordTriedAgainNextTime) {
  ManualLoop loop;
  auto store = LocalStore::inMemory();
  // The set names five modules and has no entry for the two docker skills, which gives the five
  // loaded and two failed counted below.
  std::set<std::string> available = {"agent-protocol", "deepseek", "obsidian-vault", "knowledge-search",
                                     "safety-service"};
  SkillLoader loader(*store, loop, make_service_resolver(available));
  LoadSummary s = run_task(loop, loader.loadSkillsForRole("codex"));
  EXPECT_EQ(s.loaded, 5);
  EXPECT_EQ(s.failed, 2);
  // Index 4 is docker-detector because records keep dependency order, with four skills ahead of
  // it.
  const LoadedSkill& docker = loader.getLoadedSkills()[4];
  EXPECT_EQ(docker.skill.id, "docker-detector");
  EXPECT_EQ(docker.status, "error");
  EXPECT_EQ(docker.error, "Skill module not found or load error: Cannot find module 'docker-detector'");
  // A stored record spells out id, loadedAt, status and error; the reload below shows the error
  // field cleared once the load succeeds.
  Json stored = *parse_json(*store->getItem(kLoadedSkillsKey));
  EXPECT_EQ(stored[4], (Json{{"id", "docker-detector"},
                             {"loadedAt", loop.now()},
                             {"status", "error"},
                             {"error", "Skill module not found or load error: Cannot find module 'docker-detector'"}}));

  // The service exists in a later run: the error record is tried again and
  // replaced where it stood; loaded skills are passed over.
  loop.advance(1000);
  // The clock moved 1000 ms before this loader restored, so fresh loads get now while untouched
  // records keep now minus 1000.
  SkillLoader later(*store, loop, every_service());
  LoadSummary again = run_task(loop, later.loadSkillsForRole("codex"));
  // Only the two error records are retried; the five loaded ones are skipped.
  EXPECT_EQ(again.loaded, 2);
  EXPECT_EQ(again.skipped, 5);
  EXPECT_EQ(later.getLoadedSkills()[4].status, "loaded");
  EXPECT_FALSE(later.getLoadedSkills()[4].error);
  EXPECT_EQ(later.getLoadedSkills()[4].loadedAt, loop.now());
  EXPECT_EQ(later.getLoadedSkills()[0].loadedAt, loop.now() - 1000);
}

TEST(SkillLoader, OneModuleFailureTexts) {
  ManualLoop loop;
  // Each case pairs a module path and a resolver with the exact text the load throws, or "" when
  // it succeeds.
  struct Case {
    const char* path;
    ServiceResolver resolver;
    const char* message;
  } cases[] = {
      {"../x", every_service(), "Invalid module path: ../x"},
      {"a b", every_service(), "Invalid module path: a b"},
      {"", every_service(), "Invalid module path: "},
      {"empty", [](std::string) -> Task<bool> { co_return false; }, "Module empty exports nothing"},
      {"gone.ts", make_service_resolver({}), "Skill module not found or load error: Cannot find module 'gone'"},
      {"odd", [](std::string) -> Task<bool> { throw Error("disk on fire"); co_return true; }, "disk on fire"},
      {"ok.js", make_service_resolver({"ok"}), ""},
  };
  // A parent step, a space or an empty path is refused before the resolver is asked. The .ts and
  // .js endings are dropped before resolving, as gone and ok show. A resolver's own exception
  // passes through with its message unchanged.
  for (auto& c : cases) {
    std::string message;
    try {
      // 5000 is the limit in ms; none of these resolvers waits, so the limit is never reached.
      run_task(loop, load_skill_module(loop, c.resolver, c.path, 5000));
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.path;
  }
  // A resolution that does not finish in time.
  ServiceResolver slow = [&loop](std::string) -> Task<bool> {
    co_await loop.sleep(60000);
    co_return true;
  };
  try {
    // run_task_advancing moves the manual clock, so the 1500 ms limit passes long before the 60000
    // ms sleep would end.
    run_task_advancing(loop, load_skill_module(loop, slow, "slow", 1500), 100);
    // Reached only if the load returned instead of timing out.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Skill loading timed out after 1500ms");
  }
}

TEST(SkillLoader, StoredListThatIsNotJsonOrHasUnknownIds) {
  ManualLoop loop;
  auto store = LocalStore::inMemory();
  // Unparseable stored text leaves the loader with no records rather than throwing.
  store->setItem(kLoadedSkillsKey, "{broken");
  EXPECT_TRUE(SkillLoader(*store, loop, every_service()).getLoadedSkills().empty());
  // Of the four stored entries, the unknown id nope and the bare number 7 are dropped; the other
  // two keep their stored loadedAt and error.
  store->setItem(kLoadedSkillsKey, R"([{"id":"nope","status":"loaded"},{"id":"device-identity","loadedAt":5,)"
                                   R"("status":"loaded"},7,{"id":"safety-service","status":"error","error":"x"}])");
  SkillLoader loader(*store, loop, every_service());
  EXPECT_EQ(ids(loader.getLoadedSkills()), (std::vector<std::string>{"device-identity", "safety-service"}));
  EXPECT_EQ(loader.getLoadedSkills()[0].loadedAt, 5);
  EXPECT_EQ(loader.getLoadedSkills()[1].error, "x");
  // The cc group lists that role's five skills beside both restored records, and its role field is
  // null.
  Json group = loader.getSkillGroup("cc");
  EXPECT_EQ(group["skills"].size(), 5u);
  EXPECT_EQ(group["loaded"].size(), 2u);
  EXPECT_TRUE(group["role"].is_null());
}

}  // namespace
}  // namespace orlinde
