/*
 * Builds the program's one `GroupChat` and wires it to the rest of the app. The API key is read
 * from the secret store each time it is asked for, completions go through the DeepSeek client,
 * grounding goes through the knowledge switch and the current RAG pipeline, and changes go to the
 * bridge as events. The lambdas hold pointers to the context's store and secrets and to the
 * client, so these must outlive the chat.
 */
#include "agents/group_chat_module.hpp"

#include "agents/group_chat_commands.hpp"
#include "agents/knowledge_switch.hpp"
#include "app/secret_store.hpp"
#include "models/deepseek_client.hpp"
#include "models/model_config.hpp"
#include "knowledge/rag.hpp"

namespace orlinde {

namespace {

// The answer's prompt text with the knowledge block of what `agentId` may
// read appended, and its sources; nothing while the switch is off.
GroupChat::GroundFn grounding(KnowledgeSwitch& knowledge) {
  // Gives no grounding in three cases: the switch is off, no pipeline is current, or the context
  // holds no knowledge. `buildContext` is used to learn whether there is knowledge and which
  // sources it has, and `enhancePrompt` builds the text from the same query and options.
  return [&knowledge](const std::string& query, const std::string& prompt,
                      const std::string& agentId) -> std::optional<GroupChat::Grounding> {
    if (!knowledge.active()) return std::nullopt;
    auto pipeline = current_rag_pipeline();
    if (!pipeline) return std::nullopt;
    RagOptions options;
    options.agentId = agentId;
    KnowledgeContext context = pipeline->buildContext(query, options);
    if (!context.hasKnowledge) return std::nullopt;
    GroupChat::Grounding out;
    out.content = pipeline->enhancePrompt(query, prompt, options);
    for (auto& s : context.sources) out.sources.push_back(GroupMessageSource{std::move(s.filePath), std::move(s.title)});
    return out;
  };
}

}  // namespace

GroupChatModule::GroupChatModule(AppContext& ctx, DeepSeekClient& deepseek, KnowledgeSwitch& knowledge) {
  LocalStore* store = &ctx.store;
  SecretStore* secrets = &ctx.secrets;
  auto readKey = [store, secrets]() { return read_secret_item(*store, *secrets, kApiKeyKey); };
  DeepSeekClient* client = &deepseek;
  GroupChat::CompleteFn complete = [client](std::vector<ChatMessage> messages, std::string key, std::string model,
                                            CompleteChatOptions options) {
    return client->complete_chat(std::move(messages), std::move(key), std::move(model), std::move(options));
  };
  // The chat is created before the commands are registered, because they keep a reference to
  // `*chat_`.
  chat_ = std::make_unique<GroupChat>(
      GroupChat::Deps{ctx.loop, ctx.random, ctx.store, readKey, std::move(complete), grounding(knowledge)},
      group_chat_event_sink(ctx.bridge));
  // A key counts as present only when one is stored and it is not empty.
  register_group_chat_commands(ctx.bridge, *chat_, [readKey] {
    auto key = readKey();
    return key && !key->empty();
  });
}

GroupChatModule::~GroupChatModule() = default;

}  // namespace orlinde
