// The runtime every subsystem is created with: loop, workers, host, HTTP,
// store, secrets, bridge and randomness. Services of other subsystems are not
// here: a module receives the ones it needs as constructor arguments, so the
// order of creation is the order of dependency and is checked by the compiler.
// Thread: loop thread only.
#pragma once

namespace orlinde {

class EventLoop;
class WorkerPool;
class HostServices;
class HttpClient;
class LocalStore;
class SecretStore;
class Bridge;
class Random;

struct AppContext {
  EventLoop& loop;
  WorkerPool& workers;
  HostServices& host;
  HttpClient& http;
  LocalStore& store;
  SecretStore& secrets;
  Bridge& bridge;
  Random& random;
};

// A subsystem's services, alive for the whole run. The composition root
// destroys modules in reverse order of creation; a module's destructor ends
// its own timers, streams and detached tasks before its services go.
class Module {
 public:
  virtual ~Module() = default;
};

}  // namespace orlinde
