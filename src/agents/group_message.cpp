/*
 * Converts a `GroupMessage` to and from its stored JSON object. `to_json` writes the known
 * members, then either `isExternal` or `mentions` depending on the flag, `sources` only when there
 * are any, and finally the `extra` members whose keys are not already taken.
 * `group_message_from_json` refuses the whole object when a required member is missing or
 * mistyped, or when an optional member has the wrong type, so a caller gets a complete message or
 * nothing. Keys it does not know go into `extra`, which is how they come back out on the next
 * save.
 */
#include "agents/group_message.hpp"

#include <cstdint>

namespace orlinde {

Json to_json(const GroupMessage& m) {
  Json out{{"id", m.id},           {"agentId", m.agentId},     {"agentName", m.agentName},
           {"agentIcon", m.agentIcon}, {"content", m.content}, {"timestamp", m.timestamp}};
  // An external message gets `isExternal: true` and no `mentions`; any other gets `mentions`
  // (possibly an empty array) and no `isExternal`.
  if (m.isExternal) {
    out["isExternal"] = true;
  } else {
    out["mentions"] = m.mentions;
  }
  if (!m.sources.empty()) {
    Json sources = Json::array();
    for (const auto& s : m.sources) sources.push_back(Json{{"filePath", s.filePath}, {"title", s.title}});
    out["sources"] = std::move(sources);
  }
  // Known keys always win: an `extra` entry with the same name as a written member is dropped.
  for (const auto& [key, value] : m.extra.items()) {
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

namespace {

// True only when the member exists and is a string; on false `out` keeps its previous value.
bool take_string(const Json& in, const char* name, std::string& out) {
  auto it = in.find(name);
  if (it == in.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<GroupMessage> group_message_from_json(const Json& in) {
  if (!in.is_object()) return std::nullopt;
  GroupMessage m;
  if (!take_string(in, "id", m.id) || !take_string(in, "agentId", m.agentId) ||
      !take_string(in, "agentName", m.agentName) || !take_string(in, "agentIcon", m.agentIcon) ||
      !take_string(in, "content", m.content)) {
    return std::nullopt;
  }
  auto ts = in.find("timestamp");
  if (ts == in.end() || !ts->is_number()) return std::nullopt;
  // Written by JavaScript as a double at times; whole milliseconds either way.
  if (ts->is_number_float()) {
    double v = ts->get<double>();
    // The negated comparison also refuses NaN, and the bounds stay below 2^53, where doubles still
    // hold whole numbers; the cast then truncates toward zero, so 12.9 becomes 12.
    if (!(v > -9.0e15 && v < 9.0e15)) return std::nullopt;
    m.timestamp = static_cast<int64_t>(v);
  } else if (ts->is_number_unsigned() && ts->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return std::nullopt;
  } else {
    m.timestamp = ts->get<int64_t>();
  }
  if (auto it = in.find("isExternal"); it != in.end()) {
    if (!it->is_boolean()) return std::nullopt;
    m.isExternal = it->get<bool>();
  }
  if (auto it = in.find("mentions"); it != in.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& id : *it) {
      if (!id.is_string()) return std::nullopt;
      m.mentions.push_back(id.get<std::string>());
    }
  }
  if (auto it = in.find("sources"); it != in.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& s : *it) {
      GroupMessageSource source;
      if (!s.is_object() || !take_string(s, "filePath", source.filePath) || !take_string(s, "title", source.title)) {
        return std::nullopt;
      }
      m.sources.push_back(std::move(source));
    }
  }
  // Every key read above is excluded here, so `to_json` never writes a member twice.
  for (const auto& [key, value] : in.items()) {
    if (key != "id" && key != "agentId" && key != "agentName" && key != "agentIcon" && key != "content" &&
        key != "timestamp" && key != "mentions" && key != "isExternal" && key != "sources") {
      m.extra[key] = value;
    }
  }
  return m;
}

}  // namespace orlinde
