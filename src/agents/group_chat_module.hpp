// The group chat for the program: the one `GroupChat` of the run, answering
// through the DeepSeek client with the stored key, its changes announced to
// the pages as events, and its bridge commands ("groupChat.*"). While the
// chats' knowledge switch is on, each agent's answer is grounded in what that
// agent may read of the vault (its own folder and the shared ones). Created
// after the model subsystem and the classic chat (whose switch it shares);
// destroyed before them (pending answers are cancelled).
// Thread: loop thread only.
#pragma once

#include <memory>

#include "agents/group_chat.hpp"
#include "app/app_context.hpp"

namespace orlinde {

class DeepSeekClient;
class KnowledgeSwitch;

class GroupChatModule : public Module {
 public:
  GroupChatModule(AppContext& ctx, DeepSeekClient& deepseek, KnowledgeSwitch& knowledge);
  ~GroupChatModule() override;

  GroupChat& chat() { return *chat_; }

 private:
  std::unique_ptr<GroupChat> chat_;
};

}  // namespace orlinde
