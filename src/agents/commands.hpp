// The agents bridge commands:
//   "agents.roster"           {}                      → {members: [...]}
//   "agents.rolesLoad"        {}                      → roles view
//   "agents.saveRole"         {agentId, role}         → roles view (an empty role
//                                                       stores the member's default)
//   "agents.customLoad"       {}                      → {revision, agents}
//   "agents.customCreate"     {name, description, icon, knowledgeBasePath, permissions}
//                                                     → {agent, view}
//   "agents.officeLoad"       {}                      → office view
//   "agents.officeDeleteAgent" {id}                   → office view
//   "agents.tasksLoad"        {}                      → task view
//   "agents.apiKeyPresent"    {}                      → {present}
// and the events "agents.rolesChanged", "agents.customChanged",
// "agents.officeChanged" and "agents.tasksChanged", each with its view.
// Thread: loop thread only.
#pragma once

namespace orlinde {

class Bridge;
class AgentsModule;
struct AppContext;

void register_agents_commands(Bridge& bridge, AgentsModule& agents, AppContext& ctx);

}  // namespace orlinde
