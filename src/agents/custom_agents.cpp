/*
 * Checks, converts and stores the agents the user creates. Page JSON goes through
 * `custom_agent_fields_from_json` to `CustomAgentsService::createAgent` or `updateAgent`. Both
 * copy the list, change the copy and hand it to `commit`. `commit` writes the store, and only then
 * replaces the list, bumps the revision, notifies and keeps the attached registry's adapters in
 * step. The constructor's `load` reads the stored array and keeps the raw text whenever part of it
 * was dropped, so the first commit can set that text aside before overwriting it.
 */
#include "agents/custom_agents.hpp"

#include <algorithm>

#include "app/local_store.hpp"
#include "app/store_json.hpp"
#include "logging/logger.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace orlinde {
namespace {

// Decodes the code point starting at `i`; false for a malformed sequence.
bool decode_at(std::string_view s, size_t i, uint32_t& cp, size_t& len) {
  // ASCII bytes are single code points; continuation bytes (0x80–0xBF) and 0xF8 and above fall
  // through to the final branch and are rejected.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    len = 1;
    return true;
  }
  // `min` is the smallest code point each length may encode; C0 80 decodes to 0, which is below
  // 0x80, so overlong forms fail.
  uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F, len = 2, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F, len = 3, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07, len = 4, min = 0x10000;
  } else {
    return false;
  }
  // A sequence cut off by the end of the text is malformed.
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Lead bytes F5–F7 pass the mask but decode above 0x10FFFF and fail here; UTF-16 surrogate
  // values are rejected too.
  return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len;
    if (!decode_at(s, i, cp, len)) return false;
    i += len;
  }
  return true;
}

// Trims as JavaScript does; nullopt when the text is not valid UTF-8.
std::optional<std::string> js_trim(std::string_view s) {
  if (!valid_utf8(s)) return std::nullopt;
  return std::string(trim_js(s));
}

// Length as a page's field counts it (UTF-16 code units). Valid UTF-8 only.
size_t utf16_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Each non-continuation byte starts one code point; four-byte leads count 2 for their
    // surrogate pair, so "a" followed by a four-byte emoji has length 3.
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

template <size_t N>
bool one_of(const std::array<std::string_view, N>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Trims, or raises the "notUtf8" field error naming `field`.
std::string trimmed(const std::string& field, const std::string& value) {
  auto t = js_trim(value);
  if (!t) throw InvalidAgentFieldError(field, "notUtf8", "文本不是有效的 UTF-8: " + field);
  return *t;
}

// A missing or null member reads as empty text; non-object arguments raise "missing" and a
// non-string member raises "notText" under the member's own name.
std::string string_member(const Json& args, const char* name) {
  if (!args.is_object()) throw InvalidAgentFieldError(name, "missing", "缺少智能体信息");
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return {};
  if (!it->is_string()) throw InvalidAgentFieldError(name, "notText", std::string("参数必须是文本: ") + name);
  return it->get<std::string>();
}

// With no permissions object both fields keep their "inherit" defaults; a given object missing one
// member leaves it empty, which validation then rejects as "notAllowed".
AgentPermissions permissions_from(const Json& args) {
  AgentPermissions p;
  if (!args.is_object()) return p;
  auto it = args.find("permissions");
  if (it == args.end() || it->is_null()) return p;
  if (!it->is_object()) throw InvalidAgentFieldError("permissions", "notObject", "权限必须是对象");
  p.fileAccess = string_member(*it, "fileAccess");
  p.networkAccess = string_member(*it, "networkAccess");
  return p;
}

}  // namespace

// Trimming comes first, so a name of only spaces reports "required" and the length limits apply to
// trimmed text; the icon and permissions are compared untrimmed.
void validate_custom_agent_fields(CustomAgentFields& f) {
  f.name = trimmed("name", f.name);
  f.description = trimmed("description", f.description);
  f.knowledgeBasePath = trimmed("knowledgeBasePath", f.knowledgeBasePath);
  if (f.name.empty()) throw InvalidAgentFieldError("name", "required", "请输入智能体名称");
  if (utf16_length(f.name) > kAgentNameMax) throw InvalidAgentFieldError("name", "tooLong", "智能体名称不能超过 30 个字符", Json{{"max", kAgentNameMax}});
  if (utf16_length(f.description) > kAgentDescriptionMax) {
    throw InvalidAgentFieldError("description", "tooLong", "描述不能超过 200 个字符",
                                 Json{{"max", kAgentDescriptionMax}});
  }
  if (!one_of(kCustomAgentIcons, f.icon)) throw InvalidAgentFieldError("icon", "notAllowed", "无效的图标");
  if (!one_of(kFileAccessValues, f.permissions.fileAccess)) {
    throw InvalidAgentFieldError("permissions.fileAccess", "notAllowed",
                                 "无效的文件访问权限: " + f.permissions.fileAccess, Json{{"value", f.permissions.fileAccess}});
  }
  if (!one_of(kNetworkAccessValues, f.permissions.networkAccess)) {
    throw InvalidAgentFieldError("permissions.networkAccess", "notAllowed",
                                 "无效的网络权限: " + f.permissions.networkAccess,
                                 Json{{"value", f.permissions.networkAccess}});
  }
}

CustomAgentFields custom_agent_fields_from_json(const Json& args) {
  CustomAgentFields f;
  f.name = string_member(args, "name");
  f.description = string_member(args, "description");
  f.icon = string_member(args, "icon");
  f.knowledgeBasePath = string_member(args, "knowledgeBasePath");
  f.permissions = permissions_from(args);
  // The page's JSON gets the same checks as a struct handed to the service.
  validate_custom_agent_fields(f);
  return f;
}

// Unknown stored members are written back after the known ones, so loading and saving a record
// keeps them.
Json to_json(const CustomAgent& a) {
  Json j = Json::object();
  j["name"] = a.name;
  j["description"] = a.description;
  j["icon"] = a.icon;
  if (!a.knowledgeBasePath.empty()) j["knowledgeBasePath"] = a.knowledgeBasePath;
  j["permissions"] = Json{{"fileAccess", a.permissions.fileAccess}, {"networkAccess", a.permissions.networkAccess}};
  j["id"] = a.id;
  j["createdAt"] = a.createdAt;
  for (auto& [k, v] : a.extra.items()) j[k] = v;
  return j;
}

// Name, id and icon must be strings and the name non-empty; description and folder may be absent
// (empty) but not non-text. The id needs the "custom_" prefix and `createdAt` must be a number.
// Icon and permission values are not checked against their sets here.
std::optional<CustomAgent> custom_agent_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* name, bool required) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end()) return required ? std::nullopt : std::optional<std::string>(std::string());
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto name = text("name", true), id = text("id", true), icon = text("icon", true);
  auto description = text("description", false), path = text("knowledgeBasePath", false);
  if (!name || !id || !icon || !description || !path || name->empty()) return std::nullopt;
  if (!id->starts_with(kCustomAgentPrefix)) return std::nullopt;
  auto created = j.find("createdAt");
  if (created == j.end() || !created->is_number()) return std::nullopt;

  CustomAgent a;
  a.name = *name;
  a.description = *description;
  a.icon = *icon;
  a.knowledgeBasePath = *path;
  a.id = *id;
  // A stored floating-point time is cut toward zero by the cast, so 1.9 becomes 1.
  a.createdAt = created->is_number_integer() ? created->get<int64_t>() : static_cast<int64_t>(created->get<double>());
  // Permissions are required, with both members as text, or the record is dropped.
  if (auto p = j.find("permissions"); p != j.end()) {
    if (!p->is_object()) return std::nullopt;
    auto fa = p->find("fileAccess"), na = p->find("networkAccess");
    if (fa == p->end() || !fa->is_string() || na == p->end() || !na->is_string()) return std::nullopt;
    a.permissions = {fa->get<std::string>(), na->get<std::string>()};
  } else {
    return std::nullopt;
  }
  // Every member outside these seven goes into `extra`.
  static constexpr std::array<std::string_view, 7> kKnown{"name", "description", "icon", "knowledgeBasePath",
                                                          "permissions", "id", "createdAt"};
  for (auto& [k, v] : j.items()) {
    if (std::find(kKnown.begin(), kKnown.end(), k) == kKnown.end()) a.extra[k] = v;
  }
  return a;
}

// ---- Adapter -------------------------------------------------------------

CustomAgentAdapter::CustomAgentAdapter(const CustomAgent& agent, std::function<int64_t()> now)
    : id_(agent.id), name_(agent.name), now_(std::move(now)) {
  // One capability, whose description falls back to a fixed text when the agent has none.
  capabilities_.push_back(AgentCapability{"custom-chat", "自定义: " + agent.name,
                                          agent.description.empty() ? "自定义智能体对话" : agent.description,
                                          {"chat"}});
}

TaskResult CustomAgentAdapter::resultFor(const Json& task) const noexcept {
  TaskResult r;
  try {
    r.status = "error";
    r.error = TaskError{"CUSTOM_AGENT_NOT_IMPLEMENTED", "Agent \"" + name_ + "\" 尚未实现适配器"};
    if (task.is_object()) {
      if (auto it = task.find("id"); it != task.end()) {
        // A non-string id is rendered as compact JSON, so 42 gives "42"; the replace handler keeps
        // invalid UTF-8 from throwing.
        r.taskId = it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, Json::error_handler_t::replace);
      }
    }
    // Without a clock the completion time is 0.
    r.completedAt = now_ ? now_() : 0;
  } catch (...) {
    // Only allocation can fail above; the result stays an error either way.
  }
  return r;
}

Task<TaskResult> CustomAgentAdapter::execute(Json task, Json) { co_return resultFor(task); }

// ---- Service -------------------------------------------------------------

CustomAgentsService::CustomAgentsService(LocalStore& store, Random& random, std::function<int64_t()> now,
                                         std::function<void()> onChange)
    : store_(store), random_(random), now_(std::move(now)), onChange_(std::move(onChange)) {
  // The stored list is read once, at construction.
  load();
}

// An absent key gives an empty list and nothing is kept aside. Text that is not a JSON array is
// kept whole.
void CustomAgentsService::load() {
  auto text = store_.getItem(kCustomAgentsKey);
  if (!text) return;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) {
    unreadable_ = *text;
    Logger("agents").warn("[CustomAgents] stored custom agents are not a JSON array; the list starts empty");
    return;
  }
  size_t dropped = 0;
  for (const auto& item : *parsed) {
    auto a = custom_agent_from_json(item);
    // For a repeated id the first record wins; later ones count as dropped.
    bool duplicate = a && std::any_of(agents_.begin(), agents_.end(), [&](const CustomAgent& x) { return x.id == a->id; });
    if (a && !duplicate) {
      agents_.push_back(std::move(*a));
    } else {
      ++dropped;
    }
  }
  if (dropped) {
    unreadable_ = *text;
    Logger("agents").warn("[CustomAgents] stored custom agents of the wrong shape were left out",
                          Json{{"count", dropped}});
  }
}

// If the set-aside or the write throws, `agents_`, the revision and the change callback are
// untouched. `unreadable_` is reset only once its copy is kept.
void CustomAgentsService::commit(std::vector<CustomAgent> next) {
  Json list = Json::array();
  for (const auto& a : next) list.push_back(to_json(a));
  // The whole list is written again: what this version could not read goes
  // where the write cannot reach it first.
  if (unreadable_) {
    keep_unreadable(store_, kCustomAgentsKey, *unreadable_, now_());
    unreadable_.reset();
  }
  write_json(store_, kCustomAgentsKey, list);
  agents_ = std::move(next);
  ++revision_;
  if (onChange_) onChange_();
}

CustomAgent CustomAgentsService::createAgent(CustomAgentFields fields) {
  // Checked again because a struct may reach here without passing through the JSON reader.
  validate_custom_agent_fields(fields);
  CustomAgent a;
  a.name = std::move(fields.name);
  a.description = std::move(fields.description);
  a.icon = std::move(fields.icon);
  a.knowledgeBasePath = std::move(fields.knowledgeBasePath);
  a.permissions = std::move(fields.permissions);
  a.createdAt = now_();
  // Drawn again until the id is not already in the list.
  do {
    a.id = generate_id(std::string(kCustomAgentPrefix), a.createdAt, random_);
  } while (getAgent(a.id));
  // The copy lets a refused write leave the current list as it was.
  auto next = agents_;
  next.push_back(a);
  commit(std::move(next));
  // The adapter is registered only after the record is stored.
  if (registry_) registry_->registerAgent(std::make_shared<CustomAgentAdapter>(a, now_));
  return a;
}

void CustomAgentsService::deleteAgent(const std::string& id) {
  auto next = agents_;
  // An unknown id returns before any write, revision bump or notification.
  auto gone = std::erase_if(next, [&](const CustomAgent& a) { return a.id == id; });
  if (gone == 0) return;
  commit(std::move(next));
  if (registry_) registry_->unregister(id);
}

const CustomAgent* CustomAgentsService::getAgent(const std::string& id) const {
  for (const auto& a : agents_) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// An unknown id returns before the shape of `changes` is checked. A null member counts as empty
// text, so {"name": null} ends in the "required" error. Permission members are merged one by one.
void CustomAgentsService::updateAgent(const std::string& id, const Json& changes) {
  const CustomAgent* current = getAgent(id);
  if (!current) return;
  if (!changes.is_object()) throw InvalidAgentFieldError("changes", "missing", "缺少智能体信息");
  CustomAgentFields f{current->name, current->description, current->icon, current->knowledgeBasePath,
                      current->permissions};
  if (changes.contains("name")) f.name = string_member(changes, "name");
  if (changes.contains("description")) f.description = string_member(changes, "description");
  if (changes.contains("icon")) f.icon = string_member(changes, "icon");
  if (changes.contains("knowledgeBasePath")) f.knowledgeBasePath = string_member(changes, "knowledgeBasePath");
  if (changes.contains("permissions")) {
    const Json& p = changes["permissions"];
    if (!p.is_object()) throw InvalidAgentFieldError("permissions", "notObject", "权限必须是对象");
    if (p.contains("fileAccess")) f.permissions.fileAccess = string_member(p, "fileAccess");
    if (p.contains("networkAccess")) f.permissions.networkAccess = string_member(p, "networkAccess");
  }
  validate_custom_agent_fields(f);

  auto next = agents_;
  // The record is found because `current` exists and nothing has changed the list since.
  auto it = std::find_if(next.begin(), next.end(), [&](const CustomAgent& a) { return a.id == id; });
  it->name = std::move(f.name);
  it->description = std::move(f.description);
  it->icon = std::move(f.icon);
  it->knowledgeBasePath = std::move(f.knowledgeBasePath);
  it->permissions = std::move(f.permissions);
  // Copied before `commit` takes `next`, for the new adapter.
  CustomAgent merged = *it;
  commit(std::move(next));
  if (registry_) {
    // The old adapter is replaced so the registry sees the new name and description.
    registry_->unregister(id);
    registry_->registerAgent(std::make_shared<CustomAgentAdapter>(merged, now_));
  }
}

// The registry stays attached, so later creates, updates and deletes register or unregister their
// adapters.
void CustomAgentsService::registerAllWithRegistry(AgentRegistry& registry) {
  registry_ = &registry;
  for (const auto& a : agents_) registry.registerAgent(std::make_shared<CustomAgentAdapter>(a, now_));
}

Json CustomAgentsService::view() const {
  Json list = Json::array();
  for (const auto& a : agents_) list.push_back(to_json(a));
  return Json{{"revision", revision_}, {"agents", std::move(list)}};
}

}  // namespace orlinde
