// The chats' shared knowledge switch and the classic single-assistant chat,
// with their bridge commands. Created after the model and knowledge
// subsystems, whose DeepSeek client and vault it uses; destroyed before
// them (the chat aborts a reply in flight and saves what arrived).
// Thread: loop thread only.
#pragma once

#include <memory>

#include "app/app_context.hpp"

namespace orlinde {

class ModelsModule;
class KnowledgeModule;
class KnowledgeSwitch;
class SingleChat;

class ChatModule : public Module {
 public:
  ChatModule(AppContext& ctx, ModelsModule& models, KnowledgeModule& knowledge);
  ~ChatModule() override;

  KnowledgeSwitch& knowledgeSwitch() { return *knowledge_; }
  SingleChat& singleChat() { return *chat_; }

 private:
  std::unique_ptr<KnowledgeSwitch> knowledge_;
  std::unique_ptr<SingleChat> chat_;
};

}  // namespace orlinde
