// The agents the user creates on the create-agent page, kept in creation
// order under "orlinde-custom-agents". One service owns the list for the run;
// pages draw its `view()` and redraw on its change event. Each change is
// written whole before it counts: a write the store refuses raises the store's
// error and leaves the list as it was. What the page sends is checked here
// (the bridge is the boundary). A stored list that is not a JSON array counts
// as empty, records of the wrong shape are left out; either is logged, and
// before the next change overwrites it the stored value is kept whole under
// "orlinde-custom-agents.unreadable-<ms>".
// Permissions and the knowledge folder are stored with the agent; nothing in
// the program checks a request against them (their adapter never acts).
// Thread: loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_adapter.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace orlinde {

class LocalStore;
class Random;

inline constexpr const char* kCustomAgentsKey = "orlinde-custom-agents";
inline constexpr std::string_view kCustomAgentPrefix = "custom_";

// The create page's icons in display order; six are joined sequences
// (two emoji with U+200D between them).
inline constexpr std::array<std::string_view, 12> kCustomAgentIcons{
    "\U0001F9D1\u200D\U0001F4BB", "\U0001F469\u200D\U0001F52C", "\U0001F468\u200D\U0001F3EB",
    "\U0001F9D1\u200D\U0001F3ED", "\U0001F469\u200D\U0001F4BC", "\U0001F468\u200D\U0001F527",
    "\U0001F3A8",                 "\U0001F4CA",                 "\U0001F527",
    "\U0001F916",                 "\U0001F98A",                 "\U0001F419",
};
inline constexpr std::array<std::string_view, 4> kFileAccessValues{"inherit", "all", "project", "app"};
inline constexpr std::array<std::string_view, 4> kNetworkAccessValues{"inherit", "all", "api", "local"};
// Limits in UTF-16 code units, as the page's fields count.
inline constexpr size_t kAgentNameMax = 30;
inline constexpr size_t kAgentDescriptionMax = 200;

struct AgentPermissions {
  std::string fileAccess = "inherit";
  std::string networkAccess = "inherit";
};

// What the create page hands over.
struct CustomAgentFields {
  std::string name;
  std::string description;
  std::string icon;
  std::string knowledgeBasePath;  // empty: none
  AgentPermissions permissions;
};

struct CustomAgent {
  std::string name;
  std::string description;
  std::string icon;
  std::string knowledgeBasePath;  // empty: the member is left out
  AgentPermissions permissions;
  std::string id;
  int64_t createdAt = 0;
  Json extra = Json::object();  // stored members this version does not know
};

// {name, description, icon, knowledgeBasePath?, permissions: {fileAccess,
// networkAccess}, id, createdAt}, then any unknown stored members.
Json to_json(const CustomAgent& a);
// Null when the value does not have the record's shape.
std::optional<CustomAgent> custom_agent_from_json(const Json& j);

class InvalidAgentFieldError : public Error {
 public:
  // `reason` picks the page's catalog text ("required", "tooLong",
  // "notText", "notUtf8", "missing", "notObject", "notAllowed"); `extra`
  // adds the values it names (max, value).
  InvalidAgentFieldError(const std::string& field, const std::string& reason, const std::string& message,
                         Json extra = Json::object())
      : Error(message, "INVALID_AGENT_FIELD"), field_(field), params_(params_for(field, reason, std::move(extra))) {}
  std::string name() const override { return "InvalidAgentFieldError"; }
  // `params`: what the page's catalog text is filled with.
  void addFields(Json& out) const override {
    out["field"] = field_;
    out["params"] = params_;
  }
  const std::string& field() const { return field_; }

 private:
  static Json params_for(const std::string& field, const std::string& reason, Json extra) {
    Json p = Json{{"field", field}, {"reason", reason}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  std::string field_;
  Json params_;
};

// Reads the page's fields: trims name, description and folder (JavaScript's
// white space), and raises InvalidAgentFieldError unless the name has 1–30
// characters, the description at most 200, the icon is one of the twelve and
// both permissions are from their sets.
CustomAgentFields custom_agent_fields_from_json(const Json& args);
// The same rules for fields already in a struct (trims them in place).
void validate_custom_agent_fields(CustomAgentFields& fields);

// The adapter of a custom agent: one "custom-chat" capability; `execute`
// answers every task at once with the error CUSTOM_AGENT_NOT_IMPLEMENTED.
class CustomAgentAdapter : public AgentAdapter {
 public:
  CustomAgentAdapter(const CustomAgent& agent, std::function<int64_t()> now);
  const std::string& id() const override { return id_; }
  const std::string& name() const override { return name_; }
  const std::string& type() const override { return type_; }
  const std::vector<AgentCapability>& capabilities() const override { return capabilities_; }
  const std::string& status() const override { return status_; }
  Task<TaskResult> execute(Json task, Json context) override;
  void cancel(const std::string&) override {}
  // The result `execute` gives; never throws.
  TaskResult resultFor(const Json& task) const noexcept;

 private:
  std::string id_, name_, type_ = "local", status_ = "idle";
  std::vector<AgentCapability> capabilities_;
  std::function<int64_t()> now_;
};

class CustomAgentsService {
 public:
  CustomAgentsService(LocalStore& store, Random& random, std::function<int64_t()> now,
                      std::function<void()> onChange = {});

  const std::vector<CustomAgent>& agents() const { return agents_; }
  // Checks and trims the fields, gives the record an id and creation time,
  // stores the list and registers the adapter with the attached registry.
  CustomAgent createAgent(CustomAgentFields fields);
  // Removes the record (an unknown id changes nothing) and unregisters it.
  void deleteAgent(const std::string& id);
  const CustomAgent* getAgent(const std::string& id) const;
  // Merges `changes` (any of name, description, icon, knowledgeBasePath,
  // permissions) under the create page's rules; an unknown id changes nothing.
  void updateAgent(const std::string& id, const Json& changes);
  // Attaches `registry` for the rest of the run and registers every agent.
  void registerAllWithRegistry(AgentRegistry& registry);

  uint64_t revision() const { return revision_; }
  // {revision, agents: [records]}
  Json view() const;

 private:
  void load();
  // Writes `next` whole; only then does it become the list.
  void commit(std::vector<CustomAgent> next);

  LocalStore& store_;
  Random& random_;
  std::function<int64_t()> now_;
  std::function<void()> onChange_;
  std::vector<CustomAgent> agents_;
  AgentRegistry* registry_ = nullptr;
  // The stored text as read, when part or all of it could not be used.
  std::optional<std::string> unreadable_;
  uint64_t revision_ = 1;
};

}  // namespace orlinde
