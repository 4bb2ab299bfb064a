/*
 * Converts ChatMessage to and from its stored JSON form, and reduces a message list to the
 * role/content pairs sent to a model.
 */
#include "models/chat_message.hpp"

namespace orlinde {

void to_json(Json& out, const ChatMessage& m) {
  out = Json{{"id", m.id}, {"role", m.role}, {"content", m.content}, {"timestamp", m.timestamp}, {"status", m.status}};
}

void from_json(const Json& in, ChatMessage& m) {
  // A missing or non-string field takes its fallback, so a malformed entry still loads. For
  // example, {"content": 5} gives role "user", content "" and status "done".
  auto str = [&](const char* k, const std::string& fallback) {
    auto it = in.find(k);
    return it != in.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  m.id = str("id", "");
  m.role = str("role", "user");
  m.content = str("content", "");
  auto ts = in.find("timestamp");
  // A missing or non-numeric timestamp becomes 0.
  m.timestamp = ts != in.end() && ts->is_number() ? ts->get<int64_t>() : 0;
  m.status = str("status", "done");
}

Json to_wire(const std::vector<ChatMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(Json{{"role", m.role}, {"content", m.content}});
  return out;
}

}  // namespace orlinde
