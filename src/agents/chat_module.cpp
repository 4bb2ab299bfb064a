/*
 * Builds the chat subsystem from the model and knowledge modules: a knowledge switch over the
 * vault and the current RAG pipeline, and a single chat that reads its model route, streams
 * replies through the router and emits bridge events. The lambdas hold references to the vault,
 * router, model choice and bridge, so all of them must outlive this module.
 */
#include "agents/chat_module.hpp"

#include "agents/chat_commands.hpp"
#include "agents/knowledge_switch.hpp"
#include "agents/single_chat.hpp"
#include "bridge/bridge.hpp"
#include "knowledge/module.hpp"
#include "knowledge/vault.hpp"
#include "models/model_choice.hpp"
#include "models/model_router.hpp"
#include "models/module.hpp"

namespace orlinde {

ChatModule::ChatModule(AppContext& ctx, ModelsModule& models, KnowledgeModule& knowledgeModule) {
  ObsidianVault& vault = knowledgeModule.vault();
  ModelRouter& router = models.router();
  ModelChoice& choice = models.modelChoice();
  // Knowledge counts as available only while the vault has a non-empty path.
  knowledge_ = std::make_unique<KnowledgeSwitch>(KnowledgeSwitch::Deps{
      ctx.store, [&vault] { return !vault.vaultPath().empty(); }, [] { return current_rag_pipeline(); },
      [&vault](std::string path) { return vault.convertToMarkdown(std::move(path)); }});
  // Built after `knowledge_` because it keeps `*knowledge_`; the member order also destroys the
  // chat first.
  chat_ = std::make_unique<SingleChat>(SingleChat::Deps{
      ctx.loop, ctx.store, ctx.random,
      [&choice] { return choice.route(); },
      [&router](std::vector<ChatMessage> messages, const ModelRoute& route, ChatCallbacks callbacks) {
        ChatStream stream = router.stream_chat(route, std::move(messages), std::move(callbacks));
        // The chat only gets an abort action, which holds its own copy of the router's stream
        // handle.
        return ReplyStream{[stream] { stream.abort(); }};
      },
      *knowledge_, [&bridge = ctx.bridge](const std::string& event, const Json& payload) { bridge.emit(event, payload); }});
  register_knowledge_switch_commands(ctx.bridge, *knowledge_);
  register_single_chat_commands(ctx.bridge, *chat_);
}

ChatModule::~ChatModule() = default;

}  // namespace orlinde
