// What the composition root hands to each subsystem: the runtime (loop,
// workers, host, HTTP, store, secrets, bridge) and the shared services that
// earlier subsystems have created. Subsystems are created in dependency order:
// app, safety, models, knowledge.
// Thread: loop thread only.
#pragma once

#include <memory>
#include <string>

namespace orlinde {

class EventLoop;
class WorkerPool;
class HostServices;
class HttpClient;
class LocalStore;
class SecretStore;
class Bridge;
class Random;
class SafetyStore;
class SafetyService;
class GatewayStore;
class ModelConfigService;
class ObsidianVault;
class KnowledgeSearch;
class VaultWatcher;

struct AppContext {
  EventLoop& loop;
  WorkerPool& workers;
  HostServices& host;
  HttpClient& http;
  LocalStore& store;
  SecretStore& secrets;
  Bridge& bridge;
  Random& random;

  // Set by the subsystem that owns each (null until then).
  SafetyStore* safetyStore = nullptr;
  SafetyService* safety = nullptr;
  GatewayStore* gateway = nullptr;
  ModelConfigService* modelConfig = nullptr;
  ObsidianVault* vault = nullptr;
  KnowledgeSearch* knowledge = nullptr;
  VaultWatcher* watcher = nullptr;
};

// A subsystem's services, alive for the whole run.
class Module {
 public:
  virtual ~Module() = default;
};

}  // namespace orlinde
