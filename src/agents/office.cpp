/*
 * Builds the JSON the office page draws from two sources: fixed built-in desks declared here, and
 * the custom agents held by CustomAgentsService. desk() turns a BuiltInDesk into a desk object
 * whose translation keys are derived from its id. office_view builds custom desks inline, with
 * their literal names. target_of decides the click path for both kinds and percent-encodes the
 * chat target.
 */
#include "agents/office.hpp"

#include <cctype>
#include <string>

#include "agents/custom_agents.hpp"

namespace orlinde {
namespace {

struct BuiltInDesk {
  const char* id;
  const char* icon;
  const char* status;
  const char* chatTarget;  // empty: none
};

constexpr BuiltInDesk kBoss{"boss", "\U0001F451", "idle", ""};
constexpr BuiltInDesk kAgentRow[] = {
    {"ling", "\u2728", "idle", "dispatcher"},
    {"cc", "\U0001F3D7\uFE0F", "busy", "cc"},
    {"hei", "\U0001F9EC", "offline", "researcher"},
    {"codex", "\U0001F4DD", "idle", "codex"},
};
constexpr BuiltInDesk kLightning{"lightning", "\U0001F50C", "inactive", ""};

// Query values: ids are "custom_" + digits + base-36, roster targets are
// plain words, so only a stray character needs escaping.
std::string query_escape(const std::string& v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    // Letters, digits, '-', '_', '.' and '~' pass through. Every other byte becomes '%' and two
    // upper-case hex digits, so a space becomes "%20" and each byte of a multibyte character is
    // encoded separately.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Json target_of(const std::string& id, const std::string& status, const std::string& chatTarget) {
  // The inactive test comes first, so an inactive desk gets a null target whatever its id.
  if (status == "inactive") return nullptr;
  if (id == "boss") return "/settings";
  // A non-empty chat target wins over the id: desk "hei" opens "/chat?agent=researcher".
  return "/chat?agent=" + query_escape(chatTarget.empty() ? id : chatTarget);
}

Json desk(const BuiltInDesk& d) {
  // "ling" gives the keys "office.agents.ling.name" and "office.agents.ling.role".
  std::string base = std::string("office.agents.") + d.id;
  Json j = Json::object();
  j["id"] = d.id;
  j["nameKey"] = base + ".name";
  j["roleKey"] = base + ".role";
  j["icon"] = d.icon;
  j["status"] = d.status;
  // chatTarget appears only when non-empty; the boss and lightning desks have none.
  if (*d.chatTarget) j["chatTarget"] = d.chatTarget;
  j["target"] = target_of(d.id, d.status, d.chatTarget);
  j["deletable"] = false;
  return j;
}

}  // namespace

Json office_view(const CustomAgentsService& custom) {
  Json agents = Json::array();
  for (const auto& d : kAgentRow) agents.push_back(desk(d));
  Json side = Json::array();
  side.push_back(desk(kLightning));
  for (const auto& a : custom.agents()) {
    Json j = Json::object();
    j["id"] = a.id;
    j["name"] = a.name;
    j["roleKey"] = "customAgents.customAgent";
    j["icon"] = a.icon;
    // Custom desks are always idle here, so target_of always gives them a chat path with their own
    // id.
    j["status"] = "idle";
    j["chatTarget"] = a.id;
    j["target"] = target_of(a.id, "idle", a.id);
    // Only ids that start with kCustomAgentPrefix may be deleted from the office.
    j["deletable"] = a.id.starts_with(kCustomAgentPrefix);
    side.push_back(std::move(j));
  }
  return Json{{"revision", custom.revision()}, {"boss", desk(kBoss)}, {"agents", std::move(agents)},
              {"side", std::move(side)}};
}

}  // namespace orlinde
