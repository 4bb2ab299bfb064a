/*
 * Loads the service modules ("skills") that each role needs and keeps a record of how each load
 * went. `loadSkillsForRole` takes the role's ids from the skill-set table, orders them with
 * `resolve_dependencies`, and loads each one through `loadOne` and `load_skill_module`, which asks
 * the `ServiceResolver` and races it against a loop timer. Each outcome replaces that skill's
 * record in `records_` or is appended to it, and the whole list is saved once after the loop. The
 * constructor rebuilds the records from the store, taking each skill's entry from the registry.
 * `loading_` is true only while a role load is running.
 */
#include "profile/skill_loader.hpp"

#include <chrono>
#include <functional>
#include <set>

#include "app/local_store.hpp"
#include "app/store_json.hpp"
#include "logging/logger.hpp"
#include "platform/error.hpp"
#include "platform/event_loop.hpp"
#include "profile/role_inference.hpp"

namespace orlinde {

namespace {

// Each pair maps a role id to its skill ids. The order of the pairs gives `mapped_role_ids`, and
// the order inside a pair is the order in which the skills are loaded before dependencies are
// added.
const std::vector<std::pair<std::string, std::vector<std::string>>>& skill_sets() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> sets = {
      {"xiaoling",
       {"agent-protocol", "deepseek-api", "agent-adapters", "obsidian-vault", "knowledge-search", "rag-pipeline",
        "safety-service", "device-identity"}},
      {"cc", {"agent-protocol", "deepseek-api", "safety-service", "obsidian-vault", "device-identity"}},
      {"hermes",
       {"agent-protocol", "deepseek-api", "obsidian-vault", "knowledge-search", "rag-pipeline", "safety-service"}},
      {"codex",
       {"agent-protocol", "deepseek-api", "obsidian-vault", "knowledge-search", "docker-detector",
        "docker-container-service", "safety-service"}},
      {"lightning", {"agent-protocol", "deepseek-api", "obsidian-vault", "knowledge-search", "safety-service"}},
  };
  return sets;
}

// Only ASCII letters, digits, '_', '/' and '-' pass, so any path that contains a '.' is refused,
// and so is an empty path.
bool valid_module_path(const std::string& path) {
  if (path.empty()) return false;
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '/' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Removes at most one suffix, because the function returns on the first match. For example,
// "x.js.ts" becomes "x.js", which `valid_module_path` then refuses.
std::string without_script_suffix(std::string path) {
  for (const char* suffix : {".ts", ".js"})
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, suffix) == 0) return path.substr(0, path.size() - 3);
  return path;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const std::vector<SkillEntry>& skill_registry() {
  static const std::vector<SkillEntry> registry = {
      {"agent-protocol", "Agent 协议", "Agent 统一调用协议与注册中心", "agent-protocol", {"chat"}, {}},
      {"deepseek-api", "DeepSeek API", "DeepSeek 大模型 API 客户端", "deepseek", {"chat", "code"}, {}},
      {"obsidian-vault", "Obsidian 知识库", "Obsidian Vault 的读写、搜索与格式转换", "obsidian-vault",
       {"search", "chat"}, {}},
      {"knowledge-search", "知识库搜索", "全文搜索引擎（MiniSearch）", "knowledge-search", {"search"},
       {"obsidian-vault"}},
      {"rag-pipeline", "检索增强生成", "RAG 管线 — 检索知识库并注入 AI 上下文", "rag-pipeline", {"chat"},
       {"knowledge-search"}},
      {"agent-adapters", "Agent 适配器", "Assistant/CC/Hermes/Codex 适配器实现", "agent-adapters",
       {"chat", "code", "analyze"}, {}},
      {"safety-service", "安全服务", "文件/网络访问安全控制和路径验证", "safety-service", {}, {}},
      {"docker-detector", "Docker 检测", "Docker 运行环境检测", "docker-detector", {}, {}},
      {"docker-container-service", "Docker 容器管理", "Docker 容器镜像构建与管理", "docker-container-service", {},
       {"docker-detector"}},
      {"device-identity", "设备身份", "设备指纹和身份标识", "device-identity", {}, {}},
  };
  return registry;
}

const SkillEntry* find_skill(const std::string& id) {
  for (const auto& s : skill_registry())
    if (s.id == id) return &s;
  return nullptr;
}

const std::vector<std::string>& mapped_role_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const auto& [role, skills] : skill_sets()) out.push_back(role);
    return out;
  }();
  return ids;
}

std::vector<std::string> skill_ids_for_role(const std::string& roleId) {
  for (const auto& [role, skills] : skill_sets())
    if (role == roleId) return skills;
  return {};
}

// An id is marked visited before its dependencies are walked, which stops a cycle from recursing
// forever. It is appended only after them. For example, ["rag-pipeline"] gives obsidian-vault,
// knowledge-search, rag-pipeline.
std::vector<std::string> resolve_dependencies(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> visited;
  std::function<void(const std::string&)> visit = [&](const std::string& id) {
    if (!visited.insert(id).second) return;
    if (const SkillEntry* s = find_skill(id))
      for (const auto& dep : s->dependencies) visit(dep);
    out.push_back(id);
  };
  for (const auto& id : ids) visit(id);
  return out;
}

// Empty capability and dependency lists are left out of the JSON rather than written as [].
Json to_json(const SkillEntry& s) {
  Json out{{"id", s.id}, {"name", s.name}, {"description", s.description}, {"modulePath", s.modulePath}};
  if (!s.capabilities.empty()) out["capabilities"] = s.capabilities;
  if (!s.dependencies.empty()) out["dependencies"] = s.dependencies;
  return out;
}

Json to_json(const LoadedSkill& r) {
  Json out{{"skill", to_json(r.skill)}, {"loadedAt", r.loadedAt}, {"status", r.status}};
  if (r.error) out["error"] = *r.error;
  return out;
}

Json to_json(const LoadSummary& s) {
  return Json{{"roleId", s.roleId},   {"roleName", s.roleName}, {"total", s.total},      {"loaded", s.loaded},
              {"failed", s.failed},   {"skipped", s.skipped},   {"duration", s.duration}};
}

SkillLoader::SkillLoader(LocalStore& store, EventLoop& loop, ServiceResolver resolver, SkillLoaderConfig config)
    : store_(store), loop_(loop), resolver_(std::move(resolver)), config_(config) {
  // A stored entry is skipped when it is not an object, has no string id, names a skill that is
  // not in the registry, or repeats an id already restored (the first one wins). A missing status
  // becomes "error" and a missing `loadedAt` stays 0.
  Json stored = read_json(store_, kLoadedSkillsKey, Json::array());
  if (!stored.is_array()) return;
  for (const auto& e : stored) {
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
    const SkillEntry* skill = find_skill(e["id"].get<std::string>());
    if (!skill || record(skill->id)) continue;
    LoadedSkill r;
    r.skill = *skill;
    if (e.contains("loadedAt") && e["loadedAt"].is_number()) r.loadedAt = e["loadedAt"].get<int64_t>();
    r.status = e.contains("status") && e["status"].is_string() ? e["status"].get<std::string>() : "error";
    if (e.contains("error") && e["error"].is_string()) r.error = e["error"].get<std::string>();
    records_.push_back(std::move(r));
  }
}

// A field changes only when it has the expected JSON type. A non-integer `loadTimeout` such as
// 5000.5 is ignored.
void SkillLoader::updateConfig(const Json& subset) {
  if (!subset.is_object()) return;
  if (auto it = subset.find("loadTimeout"); it != subset.end() && it->is_number_integer())
    config_.loadTimeout = it->get<int64_t>();
  if (auto it = subset.find("skipDuplicates"); it != subset.end() && it->is_boolean())
    config_.skipDuplicates = it->get<bool>();
}

// The returned pointer is valid only until `records_` next grows or is erased from.
LoadedSkill* SkillLoader::record(const std::string& id) {
  for (auto& r : records_)
    if (r.skill.id == id) return &r;
  return nullptr;
}

std::vector<SkillEntry> SkillLoader::getSkillsForRole(const std::string& roleId) const {
  std::vector<SkillEntry> out;
  for (const auto& id : skill_ids_for_role(roleId))
    if (const SkillEntry* s = find_skill(id)) out.push_back(*s);
  return out;
}

// "role" is always null. "loaded" lists at most one record per skill, in table order, because
// record ids are kept unique.
Json SkillLoader::getSkillGroup(const std::string& roleId) const {
  Json skills = Json::array(), loaded = Json::array();
  for (const auto& s : getSkillsForRole(roleId)) {
    skills.push_back(to_json(s));
    for (const auto& r : records_)
      if (r.skill.id == s.id) loaded.push_back(to_json(r));
  }
  return Json{{"roleId", roleId}, {"role", nullptr}, {"skills", skills}, {"loaded", loaded}};
}

Task<void> SkillLoader::loadOne(const SkillEntry& skill) {
  co_await load_skill_module(loop_, resolver_, skill.modulePath, config_.loadTimeout);
}

// Copies of the resolver share one immutable set. The resolver never yields false: an unknown path
// throws a "Cannot find module" message, which `load_skill_module` maps to its not-found text.
ServiceResolver make_service_resolver(std::set<std::string> available) {
  auto names = std::make_shared<const std::set<std::string>>(std::move(available));
  return [names](std::string path) -> Task<bool> {
    if (!names->count(path)) throw Error("Cannot find module '" + path + "'");
    co_return true;
  };
}

// Both the timer and the spawned resolver task settle the same deferred, and the code awaits
// whichever settles first.
Task<void> load_skill_module(EventLoop& loop, ServiceResolver resolver, std::string modulePath, int64_t timeout) {
  std::string path = without_script_suffix(modulePath);
  if (!valid_module_path(path)) throw Error("Invalid module path: " + modulePath);

  auto pair = make_deferred<bool>();
  Resolver<bool> settle = pair.second;
  TimerId timer = loop.setTimeout(timeout, [settle, timeout]() mutable {
    settle.fail(Error("Skill loading timed out after " + std::to_string(timeout) + "ms"));
  });
  TaskHandle running = spawn(
      [resolver, path, settle]() mutable -> Task<void> {
        bool offers = co_await resolver(path);
        settle.resolve(offers);
      },
      [settle](std::exception_ptr e) mutable {
        if (e) settle.reject(e);
      });
  bool offers = false;
  try {
    // On any failure, the timer is cleared and the resolver task cancelled. Cancellation is
    // rethrown unchanged. Messages that contain a not-found marker get the "Skill module not found
    // or load error" prefix, and others, such as "Skill loading timed out after 5000ms", are
    // rethrown as they are.
    offers = co_await std::move(pair.first);
  } catch (...) {
    loop.clearTimeout(timer);
    running.cancel();
    std::string message;
    try {
      throw;
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      message = e.what();
    }
    for (const char* marker : {"Cannot find module", "Failed to resolve", "is not a function"})
      if (message.find(marker) != std::string::npos)
        throw Error("Skill module not found or load error: " + message);
    throw Error(message);
  }
  loop.clearTimeout(timer);
  // A resolver that yields false fails the skill, even though no exception was raised.
  if (!offers) throw Error("Module " + path + " exports nothing");
}

// The role name falls back to the raw id for a role that is not in the catalogue. `loading_` is
// reset on both the normal and the throwing path.
Task<LoadSummary> SkillLoader::loadSkillsForRole(std::string roleId) {
  const auto start = std::chrono::steady_clock::now();
  loading_ = true;
  LoadSummary summary;
  summary.roleId = roleId;
  const RoleInfo* role = find_role(roleId);
  summary.roleName = role ? role->name : roleId;
  try {
    std::vector<std::string> ids = resolve_dependencies(skill_ids_for_role(roleId));
    // `total` counts the ids after dependencies are added, including any that are later skipped.
    // For "hermes" this is 6, because its dependencies are already in its own list.
    summary.total = static_cast<int64_t>(ids.size());
    for (const auto& id : ids) {
      const SkillEntry* skill = find_skill(id);
      if (!skill) {
        ++summary.skipped;
        continue;
      }
      LoadedSkill* existing = record(id);
      // Only a skill that loaded is passed over: one whose service was missing
      // may be there now.
      if (config_.skipDuplicates && existing && existing->status == "loaded") {
        ++summary.skipped;
        continue;
      }
      LoadedSkill r;
      r.skill = *skill;
      try {
        co_await loadOne(*skill);
        r.status = "loaded";
        ++summary.loaded;
      } catch (const CancelledError&) {
        throw;
      } catch (const std::exception& e) {
        r.status = "error";
        r.error = e.what();
        ++summary.failed;
      }
      r.loadedAt = loop_.now();
      // A record is replaced where it stands, so `records_` keeps the order in which records were
      // first made. This lookup is needed because `existing` may be null.
      if (LoadedSkill* slot = record(id)) {
        *slot = std::move(r);
      } else {
        records_.push_back(std::move(r));
      }
    }
    save();
  } catch (...) {
    loading_ = false;
    throw;
  }
  loading_ = false;
  summary.duration = static_cast<int64_t>(elapsed_ms(start));
  co_return summary;
}

Task<std::vector<LoadSummary>> SkillLoader::loadSkillsForRoles(std::vector<std::string> roleIds) {
  std::vector<LoadSummary> out;
  // Roles are loaded one after another. If one throws, the summaries already gathered are not
  // returned.
  for (const auto& id : roleIds) out.push_back(co_await loadSkillsForRole(id));
  co_return out;
}

// Only the role's own table ids are erased, so records for a skill shared with another role, such
// as agent-protocol, are removed too.
void SkillLoader::unloadSkillsForRole(const std::string& roleId) {
  std::vector<std::string> ids = skill_ids_for_role(roleId);
  std::erase_if(records_, [&](const LoadedSkill& r) {
    return std::find(ids.begin(), ids.end(), r.skill.id) != ids.end();
  });
  save();
}

// The key is removed rather than written as an empty array. The in-memory records are cleared even
// if that removal fails.
void SkillLoader::clearLoaded() {
  records_.clear();
  try {
    store_.removeItem(kLoadedSkillsKey);
  } catch (const std::exception&) {
    Logger("SkillLoader").warn("[SkillLoader] Failed to persist loaded skills");
  }
}

// Only id, `loadedAt`, status and error are stored. The constructor takes the rest of each entry
// from the registry, so a write failure only logs and leaves memory unchanged.
void SkillLoader::save() {
  Json out = Json::array();
  for (const auto& r : records_) {
    Json e{{"id", r.skill.id}, {"loadedAt", r.loadedAt}, {"status", r.status}};
    if (r.error) e["error"] = *r.error;
    out.push_back(std::move(e));
  }
  if (!try_write_json(store_, kLoadedSkillsKey, out))
    Logger("SkillLoader").warn("[SkillLoader] Failed to persist loaded skills");
}

}  // namespace orlinde
