// The agents subsystem for the program: the saved roles, the custom agents
// and the task store, each the one owner of its list for the run, with their
// bridge commands ("agents.*") registered. Pages draw the services' views and
// redraw on their change events.
// Thread: loop thread only.
#pragma once

#include <memory>

#include "agents/agent_roles.hpp"
#include "agents/custom_agents.hpp"
#include "agents/task_store.hpp"
#include "app/app_context.hpp"

namespace orlinde {

class AgentsModule : public Module {
 public:
  explicit AgentsModule(AppContext& ctx);
  ~AgentsModule() override;

  AgentRoles& roles() { return *roles_; }
  CustomAgentsService& customAgents() { return *custom_; }
  TaskStore& tasks() { return *tasks_; }

 private:
  std::unique_ptr<AgentRoles> roles_;
  std::unique_ptr<CustomAgentsService> custom_;
  std::unique_ptr<TaskStore> tasks_;
};

}  // namespace orlinde
