// Bridge commands of the classic chat and of the knowledge switch the chats
// share.
// Thread: loop thread only.
#pragma once

namespace orlinde {

class Bridge;
class KnowledgeSwitch;
class SingleChat;

inline constexpr const char* kKnowledgeSwitchEvent = "agents.knowledgeSwitchChanged";

void register_knowledge_switch_commands(Bridge& bridge, KnowledgeSwitch& knowledge);
void register_single_chat_commands(Bridge& bridge, SingleChat& chat);

}  // namespace orlinde
