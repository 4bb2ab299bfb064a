// Feeds arbitrary bytes to the agents' readers of stored and page-sent data:
// the custom agent list, the role map and the task list as a previous run
// (or another program) may have left them, and the create page's fields.
// What survives loading must write back and load again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/agent_roles.hpp"
#include "agents/custom_agents.hpp"
#include "agents/task_store.hpp"
#include "app/local_store.hpp"
#include "platform/random.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orlinde;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto store = LocalStore::inMemory();
  SeededRandom random(1);
  auto now = [] { return int64_t{1700000000000}; };
  for (const char* key : {kCustomAgentsKey, kAgentRolesKey, kTasksKey}) store->setItem(key, text);

  CustomAgentsService agents(*store, random, now);
  AgentRoles roles(*store);
  TaskStore tasks(*store, random, now);
  for (const auto& a : agents.agents()) {
    auto again = custom_agent_from_json(to_json(a));
    if (!again || to_json(*again) != to_json(a)) __builtin_trap();
  }
  for (const auto& t : tasks.tasks()) {
    auto again = panel_task_from_json(to_json(t));
    if (!again || to_json(*again) != to_json(t)) __builtin_trap();
  }
  (void)tasks.view();
  (void)roles.view();

  if (auto args = parse_json(text)) {
    try {
      auto fields = custom_agent_fields_from_json(*args);
      if (fields.name.empty() || fields.name.size() > 4 * kAgentNameMax) __builtin_trap();
      agents.createAgent(fields);
    } catch (const InvalidAgentFieldError&) {
    }
    if (args->is_object() && !agents.agents().empty()) {
      try {
        agents.updateAgent(agents.agents().front().id, *args);
      } catch (const InvalidAgentFieldError&) {
      }
    }
  }
  return 0;
}
