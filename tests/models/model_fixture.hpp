// The model clients wired as the program wires them (curl client, safety
// check, connection mode, gateway client), on a manual loop with an
// in-memory store and secret store, pointed at a fake peer.
#pragma once

#include <gtest/gtest.h>

#include "app/local_store.hpp"
#include "app/secret_store.hpp"
#include "fake_peer.hpp"
#include "models/deepseek_client.hpp"
#include "models/models_config.hpp"
#include "platform/random.hpp"
#include "safety/checked_ops.hpp"
#include "safety/safety_service.hpp"

namespace orlinde::testing {

// Wraps any callable that returns an awaitable in a Task<void>. Because f is a by-value coroutine
// parameter, it is moved into the coroutine frame, so the captures of a lambda stay valid until
// the task finishes.
template <typename F>
Task<void> invoke(F f) {
  co_await f();
}

// Filled in by the completion callback that start registers; tests poll done and then inspect
// error.
struct Outcome {
  bool done = false;
  // Tests expect this to be empty when the task finished without throwing.
  std::exception_ptr error;
};

// Starts a coroutine lambda; the lambda is kept alive inside the task.
template <typename F>
TaskHandle start(Outcome& out, F f) {
  // The callback captures out by reference, so the Outcome must outlive the task. Tests declare it
  // in the test body and run the loop until done. error is assigned before done is set, so a test
  // that sees done also sees the error.
  return spawn(invoke(std::move(f)), [&out](std::exception_ptr e) {
    out.error = e;
    out.done = true;
  });
}

// Records what a streamed request hands to its callbacks.
struct StreamTrace {
  std::vector<std::string> deltas;
  std::optional<std::string> done;
  std::optional<std::string> error;
  std::string errorName, errorCode;
  int calls = 0;  // onDone + onError
  // True once either terminal callback has fired; RouterTest::send runs the loop until this holds.
  bool ended() const { return calls > 0; }
  // Each callback captures this, so the trace must stay at the same address while a request it was
  // handed to is still running.
  ChatCallbacks callbacks() {
    return {[this](const std::string& d) { deltas.push_back(d); },
            [this](const std::string& t) {
              done = t;
              ++calls;
            },
            [this](const Error& e) {
              // The message, name and code are kept apart so each can be asserted on its own.
              error = e.what();
              errorName = e.name();
              errorCode = e.code();
              ++calls;
            }};
  }
};

class ModelFixture : public ::testing::Test {
 protected:
  // Sets network access to all before any request, so requests to the fake peer are allowed. The
  // DeepSeek base is pointed at that peer.
  ModelFixture() {
    setNetworkAccess("all");
    endpoints.deepseekBase = peer.base();
  }

  void setNetworkAccess(const std::string& level) {
    // Writes the stored safety config as JSON, then invalidates the service's config so the new
    // level applies to the next checked request.
    store->setItem("orlinde-safety-config", Json{{"level", "custom"}, {"networkAccess", level}, {"configured", true}}.dump());
    safety.invalidate_safety_config();
  }

  // Built lazily on first use. This lets a derived fixture change endpoints in its own constructor
  // before the chat URL is read here; RouterTest does exactly that before calling client().
  DeepSeekClient& client() {
    if (!client_) {
      mode = std::make_unique<ConnectMode>(*store);
      gateway = std::make_unique<GatewayClient>(loop, *http, random, endpoints.gatewayDefault);
      SafetyService* s = &safety;
      HttpClient* h = http.get();
      // Captures raw pointers to fixture members, so the fetch is usable only while the fixture
      // lives. Every request goes through checked_fetch with this safety service.
      FetchFn fetch = [s, h](HttpRequest r) { return checked_fetch(*s, *h, std::move(r)); };
      client_ = std::make_unique<DeepSeekClient>(
          DeepSeekClient::Deps{loop, fetch, *mode, *gateway, *store, *secrets}, endpoints.deepseekChatUrl());
    }
    return *client_;
  }

  std::vector<ChatMessage> conversation() {
    // A system message and one user message; tests check that request bodies carry exactly these
    // two.
    return {{"s", "system", "你是助手", 0, "done"}, {"u1", "user", "你好", 1700000000000, "done"}};
  }

  // Caps each wait at ten seconds; tests assert the returned bool so that a stream that never ends
  // fails the test.
  bool runUntil(const std::function<bool()>& pred) { return loop.runUntil(pred, std::chrono::seconds(10)); }

  // Members are built in declaration order and destroyed in reverse. The loop comes before
  // everything that takes it, and client_ is destroyed before the stores, safety service and loop
  // it refers to.
  ManualLoop loop;
  FakePeer peer{loop};
  std::unique_ptr<HttpClient> http = make_curl_http_client(loop);
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  std::unique_ptr<SecretStore> secrets = make_memory_secret_store();
  SafetyService safety{*store, "/tmp/orlinde-test-app", "/tmp/orlinde-test-home"};
  // Fixed seed, so random values repeat from run to run.
  SeededRandom random{7};
  ModelEndpoints endpoints;
  std::unique_ptr<ConnectMode> mode;
  std::unique_ptr<GatewayClient> gateway;
  std::unique_ptr<DeepSeekClient> client_;
};

// What a failed task threw, flattened for assertions.
struct Caught {
  std::string name, message, code;
  int httpStatus = -1;
};
inline Caught caught(std::exception_ptr e) {
  if (!e) return {"<none>", "", "", -1};
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    Json fields = Json::object();
    err.addFields(fields);
    return {err.name(), err.what(), err.code(), fields.value("httpStatus", -1)};
  } catch (const std::exception& other) {
    return {"std::exception", other.what(), "", -1};
  }
}

}  // namespace orlinde::testing
