/*
 * Registers the agents bridge commands against the agents module and app context, which every
 * handler holds by reference, so both must outlive the bridge's registrations. Each handler is a
 * coroutine that returns Json. A command that changes state answers with the refreshed view. A bad
 * argument raises an error with code INVALID_ARGUMENT.
 */
#include "agents/commands.hpp"

#include "agents/module.hpp"
#include "agents/office.hpp"
#include "agents/roster.hpp"
#include "app/secret_store.hpp"
#include "bridge/bridge.hpp"
#include "models/model_config.hpp"

namespace orlinde {
namespace {

// Reported under the name InvalidArgumentError with the code INVALID_ARGUMENT.
class InvalidAgentArgumentError : public Error {
 public:
  explicit InvalidAgentArgumentError(const std::string& message) : Error(message, "INVALID_ARGUMENT") {}
  std::string name() const override { return "InvalidArgumentError"; }
};

// Non-object arguments, a missing member and a non-string member all raise the same error, so
// {"agentId": 5} fails just like {}.
std::string required_string(const Json& args, const char* name) {
  auto it = args.is_object() ? args.find(name) : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string()) {
    throw InvalidAgentArgumentError(std::string("参数必须是文本: ") + name);
  }
  return it->get<std::string>();
}

}  // namespace

void register_agents_commands(Bridge& bridge, AgentsModule& m, AppContext& ctx) {
  bridge.add("agents.roster", [](Json) -> Task<Json> { co_return Json{{"members", member_list_json()}}; });

  bridge.add("agents.rolesLoad", [&m](Json) -> Task<Json> { co_return m.roles().view(); });
  bridge.add("agents.saveRole", [&m](Json args) -> Task<Json> {
    std::string id = required_string(args, "agentId");
    // The id is checked against the roster before anything is stored.
    if (!find_member(id)) throw InvalidAgentArgumentError("未知的成员: " + id);
    m.roles().saveAgentRole(id, role_to_save(id, required_string(args, "role")));
    co_return m.roles().view();
  });

  bridge.add("agents.customLoad", [&m](Json) -> Task<Json> { co_return m.customAgents().view(); });
  bridge.add("agents.customCreate", [&m](Json args) -> Task<Json> {
    auto agent = m.customAgents().createAgent(custom_agent_fields_from_json(args));
    co_return Json{{"agent", to_json(agent)}, {"view", m.customAgents().view()}};
  });

  bridge.add("agents.officeLoad", [&m](Json) -> Task<Json> { co_return office_view(m.customAgents()); });
  bridge.add("agents.officeDeleteAgent", [&m](Json args) -> Task<Json> {
    // An unknown id changes nothing, and the office view is still returned.
    m.customAgents().deleteAgent(required_string(args, "id"));
    co_return office_view(m.customAgents());
  });

  bridge.add("agents.tasksLoad", [&m](Json) -> Task<Json> { co_return m.tasks().view(); });

  bridge.add("agents.apiKeyPresent", [&ctx](Json) -> Task<Json> {
    // Only the key's presence is shown; a keyring that cannot be read counts as no key.
    bool present = false;
    // A throwing keyring read leaves `present` false; an empty stored key also counts as absent.
    try {
      auto key = read_secret_item(ctx.store, ctx.secrets, kApiKeyKey);
      present = key.has_value() && !key->empty();
    } catch (const std::exception&) {
    }
    co_return Json{{"present", present}};
  });
}

}  // namespace orlinde
