// The group chat for the program: the one `GroupChat` of the run, answering
// through the DeepSeek client with the stored key, its changes announced to
// the pages as events, and its bridge commands ("groupChat.*"). Created after
// the model subsystem; destroyed before it (pending answers are cancelled).
// Thread: loop thread only.
#pragma once

#include <memory>

#include "agents/group_chat.hpp"
#include "app/app_context.hpp"

namespace orlinde {

class DeepSeekClient;

class GroupChatModule : public Module {
 public:
  GroupChatModule(AppContext& ctx, DeepSeekClient& deepseek, GroupChat::GroundFn ground = {});
  ~GroupChatModule() override;

  GroupChat& chat() { return *chat_; }

 private:
  std::unique_ptr<GroupChat> chat_;
};

}  // namespace orlinde
