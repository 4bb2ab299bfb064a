#include "knowledge/module.hpp"

#include "app/local_store.hpp"
#include "knowledge/commands.hpp"
#include "knowledge/knowledge_search.hpp"
#include "knowledge/polling_watcher.hpp"
#include "knowledge/rag.hpp"
#include "knowledge/vault.hpp"
#include "knowledge/vault_commands.hpp"
#include "knowledge/vault_config.hpp"
#include "knowledge/watcher.hpp"
#include "platform/event_loop.hpp"


namespace orlinde {

namespace {

struct KnowledgeModule : Module {
  std::unique_ptr<ObsidianVault> vault;
  std::unique_ptr<DocumentSource> source;
  std::unique_ptr<KnowledgeSearch> index;
  std::unique_ptr<VaultPollingWatcher> polling;
  std::unique_ptr<VaultWatcher> watcher;

  ~KnowledgeModule() override {
    // The process-wide binding must not outlive the index it points to.
    reset_knowledge_binding();
    set_empty_knowledge_index_factory({});
  }
};

}  // namespace

std::unique_ptr<Module> make_knowledge_module(AppContext& ctx) {
  auto m = std::make_unique<KnowledgeModule>();
  m->vault = std::make_unique<ObsidianVault>(*ctx.safety, ctx.host, ctx.store, load_stored_vault_path(ctx.store),
                                             &ctx.workers);
  m->source = make_vault_source(*m->vault, *ctx.safety, ctx.host);
  m->index = std::make_unique<KnowledgeSearch>(ctx.loop, ctx.store);
  m->polling = std::make_unique<VaultPollingWatcher>(ctx.loop);
  m->watcher = std::make_unique<VaultWatcher>(ctx.loop, ctx.host);
  ctx.vault = m->vault.get();
  ctx.knowledge = m->index.get();
  ctx.watcher = m->watcher.get();

  EventLoop* loop = &ctx.loop;
  LocalStore* store = &ctx.store;
  set_empty_knowledge_index_factory([loop, store] { return std::make_unique<KnowledgeSearch>(*loop, *store); });

  register_knowledge_commands(ctx.bridge, KnowledgeServices{*m->source, *m->index, *m->watcher, *m->polling});
  register_vault_commands(ctx, *m->vault);
  return m;
}

}  // namespace orlinde
