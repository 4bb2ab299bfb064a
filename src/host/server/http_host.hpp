// The server host's transport: the embedded interface and the bridge over
// HTTP on loopback. `POST /ipc` carries one bridge message per request (the
// response body is the reply), `GET /events` streams bridge events as
// server-sent events, any other path serves a document (unknown routes get
// index.html so client-side routes survive a reload).
//
// Every request must name this server in Host (no DNS rebinding), carry an
// acceptable Origin when it has one, and prove the per-run access token:
// the first URL carries `?token=...`, after which an HttpOnly, SameSite=Strict
// cookie does. Heads are read and judged by a `RequestGate` before any worker
// takes the request: a client without the token never holds a worker nor has
// its body read, and one that sends its head slowly is cut off after
// `headTimeoutMs`. Each `/events` client may fall at most `maxEventQueueBytes`
// behind; a slower reader is dropped and its page resynchronises when the
// browser reconnects.
//
// httplib serves on its own threads; bridge messages are handed to the loop
// with `post` and the request thread waits for the reply (for a bounded time),
// so services stay on the loop thread. A browser sends each call as a request of its own, and
// requests may overtake each other on their way; calls that name their page
// and number (`X-Orlinde-Page`, `X-Orlinde-Seq`) reach the loop in the order
// the page made them, as they do through the desktop window's channel.
// Thread: construct, start and stop on the loop thread; `broadcast` from any.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "host/embed/documents.hpp"
#include "host/server/request_gate.hpp"
#include "platform/event_loop.hpp"
#include "platform/json.hpp"

namespace orlinde {

// The facts of a request that decide whether it may be served.
struct RequestCredentials {
  std::optional<std::string> host;    // Host header
  std::optional<std::string> origin;  // Origin header
  std::optional<std::string> cookie;  // Cookie header
  std::optional<std::string> token;   // ?token= query parameter
};

enum class AccessVerdict {
  Allowed,         // token from the cookie
  AllowedByQuery,  // token from the URL: the response sets the cookie
  BadHost,         // 403
  BadOrigin,       // 403
  NoToken,         // 401
};

// The cookie that carries the token; the port is part of the name because
// browsers share cookies between ports of one host.
std::string token_cookie_name(int port);
// A fresh one-time access token: 32 random bytes in lower-case hex.
std::string new_access_token();

// Decides on a request to the server listening on `port` (bound to
// `bindHost`) whose token is `token`.
AccessVerdict check_access(const RequestCredentials& req, const std::string& bindHost, int port,
                           const std::string& token);

// The credentials in a request head (request line and header fields, up to
// and including the blank line): the first Host, Origin and Cookie fields
// (names in any case) and the first `token` parameter of the query, decoded
// as a form value.
// nullopt when the head is malformed.
std::optional<RequestCredentials> credentials_from_head(std::string_view head);

class HttpHost {
 public:
  struct Options {
    std::string bindHost = "127.0.0.1";
    int port = 3000;    // 0: any free port
    std::string token;  // empty: 32 random bytes as hex
    // How long a call waits for an earlier call of its page that has not
    // arrived (whose page went away mid-send, say) before it goes on.
    int orderHoldMs = 2000;
    // A call not answered in this time gets 504; its late reply is dropped.
    int replyTimeoutMs = 60000;
    // Each waiting call holds one of the server's threads. Beyond these
    // limits a call is answered 503 at once, so a page whose calls hang
    // cannot starve the other pages, the documents or the event streams.
    int maxWaitingCalls = 32;
    int maxWaitingCallsPerPage = 12;
    int maxEventStreams = 12;
    // From a connection's start (or its previous answer) to a complete head.
    int headTimeoutMs = 10000;
    // Connections waiting for their head; beyond it the longest-waiting goes.
    size_t maxWaitingHeads = 256;
    // A single read or write that stalls this long ends the connection.
    int readTimeoutMs = 5000;
    int writeTimeoutMs = 5000;
    // Events queued for one /events client that has not taken them.
    size_t maxEventQueueBytes = 8 * 1024 * 1024;
    // The port the browser uses, when it is not `port`: inside a container
    // the server listens on 80 and the engine publishes it on another port
    // of the host's loopback. Host and Origin must name this one. 0: `port`.
    int publicPort = 0;
  };
  // Called on the loop thread with one raw bridge message; `reply` must be
  // called exactly once, from the loop thread.
  using MessageHandler = std::function<void(std::string message, std::function<void(std::string)> reply)>;

  HttpHost(EventLoop& loop, EmbeddedTable documents, std::string invokeKey, MessageHandler onMessage,
           Options options);
  ~HttpHost();

  // Binds and starts serving. False (with `error()`) when the port cannot be bound.
  bool start();
  // Stops serving; waiting requests and event streams end.
  void stop();

  int port() const { return port_; }
  // The port the browser reaches this server by.
  int publicPort() const { return options_.publicPort > 0 ? options_.publicPort : port_; }
  const std::string& token() const { return options_.token; }
  const std::string& error() const { return error_; }
  // The address to open first: http://HOST:PORT/?token=TOKEN
  std::string url() const;

  // Sends `{event, payload}` to every connected /events client; a client
  // whose queue would pass `maxEventQueueBytes` is dropped instead.
  void broadcast(const std::string& event, const Json& payload);
  // Connected /events clients.
  size_t eventClients() const;

 private:
  struct EventClient;
  struct PendingReply;
  struct PageOrder;
  class Server;
  void setupRoutes();
  std::optional<std::string> judge(std::string_view head) const;
  // Runs `dispatch` once the page's earlier calls have been dispatched (or
  // the hold has passed). Called on a request thread.
  void dispatchInOrder(const std::string& page, uint64_t seq, std::function<void()> dispatch);
  // Gives up a call's turn without waiting, so the page's later calls go on.
  void skipInOrder(const std::string& page, uint64_t seq);
  // The thread pool's size: every limit above plus the documents.
  int threadCount() const;

  EventLoop& loop_;
  EmbeddedTable documents_;
  std::string invokeKey_;
  MessageHandler onMessage_;
  Options options_;
  int port_ = 0;
  std::string error_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<RequestGate> gate_;
  std::thread thread_;

  // Shared with reply callbacks, which may outlive the host.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    std::set<std::shared_ptr<EventClient>> clients;
    std::map<std::string, std::shared_ptr<PageOrder>> pages;
    int waitingCalls = 0;
    std::map<std::string, int> waitingByPage;  // pages without a name under ""
    int eventStreams = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orlinde
