#include "agents/group_chat_module.hpp"

#include "agents/group_chat_commands.hpp"
#include "app/secret_store.hpp"
#include "models/deepseek_client.hpp"
#include "models/model_config.hpp"

namespace orlinde {

GroupChatModule::GroupChatModule(AppContext& ctx, DeepSeekClient& deepseek, GroupChat::GroundFn ground) {
  LocalStore* store = &ctx.store;
  SecretStore* secrets = &ctx.secrets;
  auto readKey = [store, secrets]() { return read_secret_item(*store, *secrets, kApiKeyKey); };
  DeepSeekClient* client = &deepseek;
  GroupChat::CompleteFn complete = [client](std::vector<ChatMessage> messages, std::string key, std::string model,
                                            CompleteChatOptions options) {
    return client->complete_chat(std::move(messages), std::move(key), std::move(model), std::move(options));
  };
  chat_ = std::make_unique<GroupChat>(
      GroupChat::Deps{ctx.loop, ctx.random, ctx.store, readKey, std::move(complete), std::move(ground)},
      group_chat_event_sink(ctx.bridge));
  register_group_chat_commands(ctx.bridge, *chat_, [readKey] {
    auto key = readKey();
    return key && !key->empty();
  });
}

GroupChatModule::~GroupChatModule() = default;

}  // namespace orlinde
