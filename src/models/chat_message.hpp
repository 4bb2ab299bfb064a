// `ChatMessage`: one message of a conversation as the chats keep it. Only
// `role` and `content` ever go to a model; `to_wire` makes that reduction.
// Thread: any (plain data).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace orlinde {

struct ChatMessage {
  std::string id;
  std::string role;  // "system", "user", "assistant"
  std::string content;
  int64_t timestamp = 0;
  std::string status = "done";  // "done", "streaming", "error"
};

void to_json(Json& out, const ChatMessage& m);
void from_json(const Json& in, ChatMessage& m);

// The caller's list in the caller's order, each reduced to {role, content}.
Json to_wire(const std::vector<ChatMessage>& messages);

}  // namespace orlinde
