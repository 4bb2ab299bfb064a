/*
 * Lookups over the constant roster and the default-role table, each a linear search by exact id
 * that returns null or an empty view when the id is absent. effective_role and role_to_save build
 * on default_role and fall back to kFallbackRole. member_json copies a roster entry's views into
 * owned JSON strings.
 */
#include "agents/roster.hpp"

#include "platform/text.hpp"

namespace orlinde {
namespace {

struct DefaultRole {
  std::string_view id;
  std::string_view role;
};

// Seven entries: every roster member except the boss. So default_role("boss") is empty, and
// effective_role("boss", "") gives the fallback.
constexpr std::array<DefaultRole, 7> kDefaultRoles{{
    {"ling", "总调度官，负责协调团队"},
    {"cc", "架构师，负责技术分析和安全审计"},
    {"hermes", "研究员，负责搜索和数据分析"},
    {"codex", "编码员，负责代码实现和文档"},
    {"flash", "电力专家，负责电气工程问题"},
    {"feishu-bot", "外部联络员，负责收发飞书消息"},
    {"wechat-bot", "外部联络员，负责收发微信消息"},
}};

}  // namespace

const TeamMember* find_member(std::string_view id) {
  for (const auto& m : kTeamRoster) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// A substring test: any id containing "bot" anywhere counts, not only the two bot members.
bool is_bot(std::string_view id) { return id.find("bot") != std::string_view::npos; }

std::string_view default_role(std::string_view id) {
  for (const auto& r : kDefaultRoles) {
    if (r.id == id) return r.role;
  }
  return {};
}

std::string effective_role(std::string_view id, std::string_view stored) {
  if (!stored.empty()) return std::string(stored);
  auto d = default_role(id);
  return std::string(d.empty() ? kFallbackRole : d);
}

Json member_json(const TeamMember& m) {
  Json j = Json::object();
  j["id"] = std::string(m.id);
  j["name"] = std::string(m.name);
  j["nameEn"] = std::string(m.nameEn);
  j["icon"] = std::string(m.icon);
  j["color"] = std::string(m.color);
  return j;
}

Json member_list_json() {
  Json list = Json::array();
  for (const auto& m : kTeamRoster) list.push_back(member_json(m));
  return list;
}

std::string role_to_save(std::string_view id, std::string_view input) {
  std::string_view trimmed = trim_js(input);
  // Trimming first means input of only white space stores the default, while "  coder " stores
  // "coder".
  return trimmed.empty() ? effective_role(id, {}) : std::string(trimmed);
}

}  // namespace orlinde
