/*
 * Creates the roles, custom-agent and task services, each with a change callback that emits that
 * service's view over the bridge, then registers the agents commands.
 */
#include "agents/module.hpp"

#include "agents/commands.hpp"
#include "agents/office.hpp"
#include "bridge/bridge.hpp"
#include "platform/event_loop.hpp"

namespace orlinde {

AgentsModule::AgentsModule(AppContext& ctx) {
  Bridge* bridge = &ctx.bridge;
  EventLoop* loop = &ctx.loop;
  auto now = [loop] { return loop->now(); };
  roles_ = std::make_unique<AgentRoles>(ctx.store, [this, bridge] {
    // The member pointer is still null while its own constructor runs, so a change reported then
    // emits nothing.
    if (roles_) bridge->emit("agents.rolesChanged", roles_->view());
  }, now);
  custom_ = std::make_unique<CustomAgentsService>(ctx.store, ctx.random, now, [this, bridge] {
    if (!custom_) return;
    bridge->emit("agents.customChanged", custom_->view());
    // A custom-list change also resends the office, whose side row has one desk per custom agent.
    bridge->emit("agents.officeChanged", office_view(*custom_));
  });
  tasks_ = std::make_unique<TaskStore>(ctx.store, ctx.random, now, [this, bridge] {
    if (tasks_) bridge->emit("agents.tasksChanged", tasks_->view());
  });
  register_agents_commands(ctx.bridge, *this, ctx);
}

AgentsModule::~AgentsModule() = default;

}  // namespace orlinde
