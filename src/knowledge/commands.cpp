#include "knowledge/commands.hpp"

#include "bridge/bridge.hpp"
#include "knowledge/index_source.hpp"
#include "knowledge/knowledge_search.hpp"
#include "knowledge/polling_watcher.hpp"
#include "knowledge/rag.hpp"
#include "knowledge/vault_binding.hpp"
#include "knowledge/watcher.hpp"

namespace orlinde {

namespace {

class KnowledgeArgumentError : public Error {
 public:
  explicit KnowledgeArgumentError(const std::string& message) : Error(message, "INVALID_ARGUMENT") {}
  std::string name() const override { return "InvalidArgumentError"; }
};

Json error_json(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.toJson();
  } catch (const std::exception& e) {
    return Json{{"message", e.what()}};
  } catch (...) {
    return Json{{"message", "unknown error"}};
  }
}

// The status the pages show: "idle" without a bound vault, "indexing" while a
// rebuild runs, "indexed" with a stored file count above 0, else
// "not_indexed". An index of another vault counts as none. An index that
// could not be stored is not "indexed": it is "idle" with the store's error,
// as after a failed rebuild, until a write succeeds.
Json index_status(const KnowledgeSearch& index) {
  const bool ours = index.serving();
  const auto& meta = index.indexMeta();
  const bool unsaved = index.bound() && !index.isIndexing() && index.saveError();
  std::string status = !index.bound() || unsaved                 ? "idle"
                       : index.isIndexing()                      ? "indexing"
                       : (ours && meta && meta->fileCount > 0)   ? "indexed"
                                                                 : "not_indexed";
  Json out{{"status", status},
           {"isIndexing", index.isIndexing()},
           {"documentCount", ours ? index.documentCount() : 0},
           {"fileCount", ours && meta ? meta->fileCount : 0},
           {"indexMeta", ours && meta ? to_json(*meta) : Json(nullptr)}};
  if (unsaved) out["error"] = error_json(index.saveError());
  return out;
}

// After a failed rebuild the page's status returns to "idle", with the error.
Json failed_status(const KnowledgeSearch& index, const std::exception_ptr& error) {
  Json status = index_status(index);
  status["status"] = "idle";
  status["isIndexing"] = false;
  status["error"] = error_json(error);
  return status;
}

std::optional<int64_t> optional_int(const Json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || args[name].is_null()) return std::nullopt;
  if (!args[name].is_number_integer()) throw KnowledgeArgumentError(std::string("参数无效: ") + name);
  return args[name].get<int64_t>();
}

std::optional<std::string> optional_string(const Json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || args[name].is_null()) return std::nullopt;
  if (!args[name].is_string()) throw KnowledgeArgumentError(std::string("参数无效: ") + name);
  return args[name].get<std::string>();
}

// Awaits an index build; its failure is announced as the index's status
// before it reaches the caller. Cancellation is not a failure.
Task<void> announce_failure(Bridge& bridge, KnowledgeSearch& index, Task<void> build) {
  std::exception_ptr failure;
  try {
    co_await std::move(build);
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    bridge.emit("knowledge.statusChanged", failed_status(index, failure));
    std::rethrow_exception(failure);
  }
}

DocumentSource& require_vault(const VaultBinding& vault) {
  if (!vault.source()) throw Error("未配置 Vault", "NO_VAULT");
  return *vault.source();
}

}  // namespace

Task<void> restore_knowledge_index(Bridge& bridge, KnowledgeServices s) {
  const KnowledgeSearch::LoadOutcome outcome = co_await s.index.load();
  DocumentSource* source = s.vault.source();
  // Never indexed: the user starts the first rebuild.
  if (!source || outcome == KnowledgeSearch::LoadOutcome::Nothing) co_return;
  const auto& meta = s.index.indexMeta();
  // An index of another vault stays unserved until the user rebuilds.
  if (outcome == KnowledgeSearch::LoadOutcome::Loaded && meta && meta->vaultPath != source->vaultPath()) co_return;
  // Binds; rebuilds only when nothing usable was stored.
  Task<void> build = s.index.initialize(*source);
  Task<void> watched = announce_failure(bridge, s.index, std::move(build));
  co_await std::move(watched);
  if (s.index.serving()) bind_knowledge_index(&s.index);
  bridge.emit("knowledge.statusChanged", index_status(s.index));
}

void register_knowledge_commands(Bridge& bridge, KnowledgeServices s) {
  auto emitStatus = [&bridge, &index = s.index] { bridge.emit("knowledge.statusChanged", index_status(index)); };

  bridge.add("knowledge.status", [&index = s.index](Json) -> Task<Json> { co_return index_status(index); });

  bridge.add("knowledge.initialize", [s, emitStatus, &bridge](Json) -> Task<Json> {
    DocumentSource& source = require_vault(s.vault);
    // Tasks named outside the co_await: GCC 12 destroys a temporary passed
    // by value to a coroutine twice.
    Task<void> build = s.index.initialize(source);
    Task<void> watched = announce_failure(bridge, s.index, std::move(build));
    co_await std::move(watched);
    bind_knowledge_index(&s.index);
    emitStatus();
    co_return index_status(s.index);
  });

  bridge.add("knowledge.reindex", [s, emitStatus, &bridge](Json) -> Task<Json> {
    if (!s.index.bound()) throw Error("KnowledgeSearch not initialized: call initialize(vault) first");
    if (!s.index.isIndexing()) {
      // The rebuild sets its flag when it starts running, which is after this
      // announcement; the page shows "indexing" from here on.
      Json indexing = index_status(s.index);
      indexing["status"] = "indexing";
      indexing["isIndexing"] = true;
      bridge.emit("knowledge.statusChanged", indexing);
      Task<void> build = s.index.reindex();
      Task<void> watched = announce_failure(bridge, s.index, std::move(build));
      co_await std::move(watched);
      bind_knowledge_index(&s.index);
    }
    emitStatus();
    co_return index_status(s.index);
  });

  bridge.add("knowledge.search", [&index = s.index](Json args) -> Task<Json> {
    KnowledgeSearchOptions options;
    options.maxResults = optional_int(args, "maxResults");
    options.agentId = optional_string(args, "agentId");
    Json out = Json::array();
    for (const auto& r : index.search(arg_string(args, "query"), options)) out.push_back(to_json(r));
    co_return out;
  });

  bridge.add("knowledge.ragContext", [](Json args) -> Task<Json> {
    auto pipeline = current_rag_pipeline();
    if (!pipeline) co_return to_json(KnowledgeContext{});
    RagOptions options;
    options.maxResults = optional_int(args, "maxResults");
    options.agentId = optional_string(args, "agentId");
    co_return to_json(pipeline->buildContext(arg_string(args, "query"), options));
  });

  bridge.add("knowledge.unbind", [s, emitStatus](Json) -> Task<Json> {
    s.polling.stop();
    s.watcher.detach();
    s.index.unbind();
    emitStatus();
    co_return index_status(s.index);
  });

  bridge.add("knowledge.pollingStart", [s](Json) -> Task<Json> {
    DocumentSource& source = require_vault(s.vault);
    co_await s.polling.start(source, s.index);
    co_return to_json(s.polling.getStatus());
  });
  bridge.add("knowledge.pollingStop", [s](Json) -> Task<Json> {
    s.polling.stop();
    co_return to_json(s.polling.getStatus());
  });
  bridge.add("knowledge.pollingStatus", [s](Json) -> Task<Json> { co_return to_json(s.polling.getStatus()); });

  bridge.add("knowledge.watcherStart", [s](Json) -> Task<Json> {
    DocumentSource& source = require_vault(s.vault);
    co_await s.watcher.start(source, s.index);
    co_return to_json(s.watcher.getStatus());
  });
  bridge.add("knowledge.watcherStop", [s](Json) -> Task<Json> {
    s.watcher.stop();
    co_return to_json(s.watcher.getStatus());
  });
  bridge.add("knowledge.watcherStatus", [s](Json) -> Task<Json> { co_return to_json(s.watcher.getStatus()); });
  bridge.add("knowledge.watcherConfig", [s](Json) -> Task<Json> { co_return to_json(s.watcher.getConfig()); });
  bridge.add("knowledge.watcherUpdateConfig", [s](Json args) -> Task<Json> {
    if (!args.is_object()) throw KnowledgeArgumentError("参数无效: config");
    // Switching the watcher on would subscribe to no folder.
    require_vault(s.vault);
    s.watcher.updateConfig(args);
    co_return to_json(s.watcher.getConfig());
  });

  VaultWatcher& watcher = s.watcher;
  watcher.onStatusChange([&bridge, &watcher](const std::string&) {
    bridge.emit("knowledge.watcherStatus", to_json(watcher.getStatus()));
  });
  watcher.onChange([&bridge](const VaultChangeEvent& e) { bridge.emit("knowledge.watcherChange", to_json(e)); });
  watcher.onError([&bridge](const Error& e) { bridge.emit("knowledge.watcherError", e.toJson()); });
}

}  // namespace orlinde
