// `GroupMessage`: one message of the group conversation, stored in this
// member order: id, agentId, agentName, agentIcon, content, timestamp,
// mentions (absent on external messages), isExternal (only when true). An
// answer grounded in the knowledge base also carries `sources`. Members this
// version does not know survive a load and save.
// Thread: any (plain data).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace orlinde {

struct GroupMessageSource {
  std::string filePath;
  std::string title;
};

struct GroupMessage {
  std::string id;
  std::string agentId;
  std::string agentName;
  std::string agentIcon;
  std::string content;
  int64_t timestamp = 0;
  std::vector<std::string> mentions;
  bool isExternal = false;
  std::vector<GroupMessageSource> sources;
  Json extra = Json::object();  // unknown stored members, kept as they were
};

Json to_json(const GroupMessage& m);
// Nullopt when `in` is not a well-formed stored message.
std::optional<GroupMessage> group_message_from_json(const Json& in);

}  // namespace orlinde
