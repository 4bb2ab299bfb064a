// The knowledge subsystem's services for the program: the vault
// (`ObsidianVault`, ctx.vault), the index (`KnowledgeSearch`, ctx.knowledge)
// and the notification watcher (`VaultWatcher`, ctx.watcher), plus the
// polling watcher of the settings page, with their bridge commands.
// Thread: loop thread only.
#pragma once

#include <memory>

#include "app/app_context.hpp"

namespace orlinde {

std::unique_ptr<Module> make_knowledge_module(AppContext& ctx);

}  // namespace orlinde
