// The AI team: the fixed roster of the group chat (the boss, five agents and
// two message bots, in filter order), the default role of each member, and
// how the roster's ids map onto the office's desks and the task panel's cards.
// Constant data; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace orlinde {

struct TeamMember {
  std::string_view id;
  std::string_view name;    // Chinese display name
  std::string_view nameEn;  // English display name
  std::string_view icon;
  std::string_view color;
};

inline constexpr std::array<TeamMember, 8> kTeamRoster{{
    {"boss", "阿岚", "Lan", "\U0001F451", "#e2e8f0"},
    {"ling", "小灵", "Ling", "\u2728", "#60a5fa"},
    {"cc", "CC", "CC", "\U0001F3D7\uFE0F", "#34d399"},
    {"hermes", "小黑", "Hei", "\U0001F9EC", "#a78bfa"},
    {"codex", "Codex", "Codex", "\U0001F4DD", "#f472b6"},
    {"flash", "闪电", "Flash", "\U0001F50C", "#fbbf24"},
    {"feishu-bot", "飞书", "Feishu", "\U0001F4AC", "#3b82f6"},
    {"wechat-bot", "微信", "WeChat", "\U0001F4AC", "#10b981"},
}};

inline constexpr std::string_view kBossId = "boss";
inline constexpr std::string_view kDispatcherId = "ling";
// The role of an id the default table does not know.
inline constexpr std::string_view kFallbackRole = "助手";

// The member with this id, or null.
const TeamMember* find_member(std::string_view id);
// Members standing for external message channels: any id containing "bot".
bool is_bot(std::string_view id);
// The built-in role text, or empty for the boss and unknown ids.
std::string_view default_role(std::string_view id);
// The role an agent plays: `stored` when it is non-empty, else the default, else "助手".
std::string effective_role(std::string_view id, std::string_view stored);
// What saving the role editor's `input` stores: the text trimmed with
// JavaScript's white-space set, or the default role ("助手" without one)
// when nothing is left.
std::string role_to_save(std::string_view id, std::string_view input);

// {"id", "name", "nameEn", "icon", "color"} in that order.
Json member_json(const TeamMember& m);
// The whole roster as `memberList`.
Json member_list_json();

// The same agents under the office's and the task panel's ids.
struct AgentAliases {
  std::string_view rosterId;
  std::string_view deskId;      // empty: no desk
  std::string_view chatTarget;  // empty: none
  std::string_view taskPanelId; // empty: no card
};
inline constexpr std::array<AgentAliases, 8> kAgentAliases{{
    {"boss", "boss", "", ""},
    {"ling", "ling", "dispatcher", "ling"},
    {"cc", "cc", "cc", "cc"},
    {"hermes", "hei", "researcher", "hei"},
    {"codex", "codex", "codex", "codex"},
    {"flash", "lightning", "", "lightning"},
    {"feishu-bot", "", "", ""},
    {"wechat-bot", "", "", ""},
}};

}  // namespace orlinde
