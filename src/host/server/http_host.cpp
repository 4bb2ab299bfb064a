/*
 * Runs the local HTTP server for the interface on top of httplib, with its connection handling
 * replaced. Each accepted socket goes to a RequestGate, which checks the raw request head through
 * judge and then runs exchange on a worker thread. Inside httplib, a pre-routing handler checks
 * access again, and three routes follow. /ipc posts a call's body to the event loop and waits for
 * the reply, optionally keeping each page's call order. /events streams broadcast messages from
 * per-client queues. Every other GET serves the embedded documents. All shared counters, page
 * orders, clients and the stopping flag sit in state_ under one mutex and one condition variable.
 * start binds and launches the listener, and stop wakes every waiter before shutting the server
 * and the gate down.
 */
#include "host/server/http_host.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "platform/random.hpp"
#include "platform/text.hpp"

namespace orlinde {

namespace {

// Passed to set_payload_max_length, so httplib refuses any larger request body before a route
// runs.
constexpr size_t kMaxRequestBytes = 8 * 1024 * 1024;  // the bridge refuses messages above 1 MiB itself
// A stream with no events for this long still writes a ": keep-alive" comment, so an idle
// connection keeps carrying bytes.
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
// Threads beyond the waiting calls and the event streams: the documents.
constexpr int kDocumentThreads = 8;
// Requests on one kept-alive connection before it is closed.
constexpr int kMaxRequestsPerConnection = 100;
// The 401 body, used both by judge on the raw head and by the pre-routing handler.
constexpr std::string_view kNoTokenText = "Open the address with the token that the server printed at start.";

// The socket of the request this thread is serving; an event stream keeps it
// so that a client that falls too far behind can be cut off at once.
thread_local int tl_serving_fd = -1;

// Each byte becomes two lowercase digits, high nibble first: 0x3f gives "3f", so 32 bytes give 64
// characters.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Pairs are split on ';' and leading spaces are dropped. The first pair whose name matches exactly
// (case counts) wins: "a=1; orlinde_token_8080=xyz" with that name gives "xyz". Pairs without '='
// are skipped.
std::optional<std::string> cookie_value(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    size_t start = part.find_first_not_of(' ');
    if (start != std::string::npos) part = part.substr(start);
    size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    pos = end + 1;
  }
  return std::nullopt;
}

// Hosts by which a browser on this machine may reach the server.
std::vector<std::string> allowed_hosts(const std::string& bindHost, int port) {
  std::string p = ":" + std::to_string(port);
  std::vector<std::string> hosts = {"127.0.0.1" + p, "localhost" + p};
  if (bindHost != "127.0.0.1" && bindHost != "localhost" && bindHost != "0.0.0.0" && bindHost != "::" &&
      !bindHost.empty()) {
    hosts.push_back(ascii_lower(bindHost) + p);
  }
  return hosts;
}

// Paths that name a file: a missing one is a 404, never the index page.
bool is_asset_path(const std::string& path) {
  // "/assets/x" is always an asset. Otherwise a dot in the last segment decides: "/favicon.ico" is
  // an asset, while "/chats/42" is not and falls back to the index page.
  if (path.rfind("/assets/", 0) == 0) return true;
  size_t slash = path.rfind('/');
  return path.find('.', slash == std::string::npos ? 0 : slash) != std::string::npos;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether an Accept-Encoding header admits Brotli: "br" listed, without a
// weight of zero ("q=0", "q=0.000").
bool accepts_brotli(std::string_view header) {
  // Only the first "br" item decides. "gzip, br" gives true, "br;q=0" and "br;q=0.000" give false,
  // and "br;q=0.5" gives true because its weight holds a non-zero digit.
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    size_t semi = item.find(';');
    if (!ascii_iequals(trim_spaces(item.substr(0, semi)), "br")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = item.substr(semi + 1);
    size_t q = params.find("q=");
    if (q == std::string_view::npos) return true;
    std::string_view weight = trim_spaces(params.substr(q + 2));
    return weight.substr(0, weight.find_first_of(" ;")).find_first_of("123456789") != std::string_view::npos;
  }
  return false;
}

// Sends `bytes` as they are. A provider of known length is never compressed
// by the library, whose own Brotli runs at the slowest level on every request
// and ignores a client's "br;q=0". `keep` holds the bytes while they are sent.
void send_as_is(httplib::Response& res, std::string_view bytes, std::string_view contentType,
                std::shared_ptr<const std::string> keep) {
  // The lambda holds both the view and `keep`, so a shared string stays alive as long as httplib
  // keeps the provider. With a null `keep`, the bytes must outlive the response, as the embedded
  // table does.
  res.set_content_provider(bytes.size(), std::string(contentType),
                           [bytes, keep](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes.data() + offset, length);
                           });
}

// These are set in the pre-routing handler, so rejected requests carry them too.
void set_common_headers(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
}

}  // namespace

// The port is in the name because browsers do not separate cookies by port. Servers on other ports
// of the same host therefore keep their own tokens.
std::string token_cookie_name(int port) { return "orlinde_token_" + std::to_string(port); }

// 32 bytes from secure_random_bytes, written as 64 hex characters.
std::string new_access_token() { return hex(secure_random_bytes(32)); }

// The checks run in a fixed order: Host, then Origin when one is sent, then the cookie, then the
// query token. A missing Host is BadHost. A valid cookie gives Allowed even when a query token is
// also present, so the cookie is not set again.
AccessVerdict check_access(const RequestCredentials& req, const std::string& bindHost, int port,
                           const std::string& token) {
  auto hosts = allowed_hosts(bindHost, port);
  if (!req.host || std::find(hosts.begin(), hosts.end(), ascii_lower(*req.host)) == hosts.end()) {
    return AccessVerdict::BadHost;
  }
  if (req.origin) {
    // Origins are serialised by the browser in lower case; compare exactly.
    bool ok = false;
    for (const auto& h : hosts) ok = ok || *req.origin == "http://" + h;
    if (!ok) return AccessVerdict::BadOrigin;
  }
  if (req.cookie) {
    auto v = cookie_value(*req.cookie, token_cookie_name(port));
    if (v && constant_time_equals(*v, token)) return AccessVerdict::Allowed;
  }
  if (req.token && constant_time_equals(*req.token, token)) return AccessVerdict::AllowedByQuery;
  return AccessVerdict::NoToken;
}

namespace {

// -1 marks a non-hex character, so query_decode leaves that '%' as it is.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component as a form decoder reads it: "+" is a space, "%XX" a byte.
std::string query_decode(std::string_view s) {
  // Example: "a%2Bb+c" becomes "a+b c". "%zz" and a trailing "%4" are copied unchanged.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Reads the raw head that the gate collected before httplib parses anything. Lines may end in LF
// or CRLF, and headers end at the first empty line or at the last newline. A request line without
// two separating spaces, or a header line without a name and colon, gives nullopt. Only the first
// Host, Origin and Cookie values are kept.
std::optional<RequestCredentials> credentials_from_head(std::string_view head) {
  auto next_line = [&head]() -> std::optional<std::string_view> {
    size_t nl = head.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  auto requestLine = next_line();
  if (!requestLine) return std::nullopt;
  size_t sp1 = requestLine->find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine->find(' ', sp1 + 1);
  // These cases are an empty method and an empty target. "GET /x?token=ab HTTP/1.1" gives the
  // target "/x?token=ab".
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  std::string_view target = requestLine->substr(sp1 + 1, sp2 - sp1 - 1);
  RequestCredentials cred;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    // The scan stops at the first pair whose decoded name is "token". A bare "token" with no '='
    // gives an empty token.
    while (!query.empty() && !cred.token) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      size_t eq = pair.find('=');
      if (query_decode(pair.substr(0, eq)) == "token")
        cred.token = eq == std::string_view::npos ? std::string() : query_decode(pair.substr(eq + 1));
    }
  }
  for (auto line = next_line(); line && !line->empty(); line = next_line()) {
    size_t colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line->substr(0, colon);
    std::string value(trim_spaces(line->substr(colon + 1)));
    if (ascii_iequals(name, "Host")) {
      if (!cred.host) cred.host = std::move(value);
    } else if (ascii_iequals(name, "Origin")) {
      if (!cred.origin) cred.origin = std::move(value);
    } else if (ascii_iequals(name, "Cookie")) {
      if (!cred.cookie) cred.cookie = std::move(value);
    }
  }
  return cred;
}

// Its fields are guarded by state_->mutex. queuedBytes is the sum of the queued message sizes and
// is checked against maxEventQueueBytes in broadcast.
struct HttpHost::EventClient {
  std::deque<std::string> queue;
  size_t queuedBytes = 0;
  bool dropped = false;  // fell too far behind: the stream ends
  int fd = -1;           // its socket, open while the client is registered
};

// A connection's bytes as httplib's stream: what the gate read ahead first,
// then the socket, each wait bounded.
class ConnectionStream : public httplib::Stream {
 public:
  // Shares the GateConnection with the gate. `consumed` marks how much of the gate's read-ahead
  // buffer httplib has taken.
  ConnectionStream(GateConnection& c, int readTimeoutMs, int writeTimeoutMs)
      : c_(c), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}

  // Bytes still buffered make the stream readable at once, with no poll.
  bool is_readable() const override { return c_.consumed < c_.buffer.size() || wait(POLLIN, readTimeoutMs_); }
  bool is_writable() const override { return wait(POLLOUT, writeTimeoutMs_); }

  // Buffered bytes come first, up to `size`. After that, each recv waits at most readTimeoutMs; a
  // timeout or error returns -1, and a closed peer returns 0.
  ssize_t read(char* ptr, size_t size) override {
    if (c_.consumed < c_.buffer.size()) {
      size_t n = std::min(size, c_.buffer.size() - c_.consumed);
      std::memcpy(ptr, c_.buffer.data() + c_.consumed, n);
      c_.consumed += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (!wait(POLLIN, readTimeoutMs_)) return -1;
      // MSG_DONTWAIT keeps a spurious wake-up from blocking. It gives EAGAIN and the loop polls
      // again.
      ssize_t n = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }

  // Loops until every byte is sent. Each partial send waits up to writeTimeoutMs again, so a slow
  // reader can stretch the whole write well past one timeout. MSG_NOSIGNAL keeps a closed peer
  // from raising SIGPIPE.
  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (!wait(POLLOUT, writeTimeoutMs_)) return -1;
      ssize_t n = ::send(c_.fd, ptr + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
      }
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  // Restarts poll with the full timeout after EINTR. A timeout or a poll error gives false.
  bool wait(short events, int timeoutMs) const {
    pollfd p{c_.fd, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }
  // If the name lookup fails, ip and port keep their previous values. A family other than IPv4 or
  // IPv6 gives an empty ip and leaves port unchanged.
  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(c_.fd, sa, &len) : ::getsockname(c_.fd, sa, &len)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  GateConnection& c_;
  int readTimeoutMs_;
  int writeTimeoutMs_;
};

// httplib's server with its connection handling replaced: accepted sockets go
// to the gate, and each request the gate lets through is run here.
class HttpHost::Server : public httplib::Server {
 public:
  // Must be called before listening, because process_and_close_socket dereferences gate_.
  void setGate(RequestGate* gate) { gate_ = gate; }

  // One request; true when the connection stays open for the next.
  bool exchange(GateConnection& c, int readTimeoutMs, int writeTimeoutMs) {
    ConnectionStream stream(c, readTimeoutMs, writeTimeoutMs);
    // `served` counts the earlier requests on the connection. With a limit of 100, the request
    // made when served is 99 is passed as the last, so httplib closes the connection after
    // answering it.
    const bool last = c.served + 1 >= kMaxRequestsPerConnection;
    bool closed = false;
    // Set only while the request runs, so the /events handler on this thread can record its
    // socket. It is cleared before the worker takes another connection.
    tl_serving_fd = c.fd;
    bool ok = process_request(stream, last, closed, nullptr);
    tl_serving_fd = -1;
    return ok && !closed && !last;
  }

 private:
  // httplib's accept loop calls this for each socket. The gate takes ownership of the socket, and
  // true is returned without serving anything here.
  bool process_and_close_socket(socket_t sock) override {
    gate_->admit(sock);
    return true;
  }

  RequestGate* gate_ = nullptr;
};

namespace {

// The accept loop hands each socket straight to the gate, which takes no time.
class InlineTaskQueue : public httplib::TaskQueue {
 public:
  // Runs the task on the accept thread, so admitting a socket must stay quick.
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

// Guarded by state_->mutex. deliver sets `reply` at most once, and the waiting handler sets
// `abandoned` when it gives up.
struct HttpHost::PendingReply {
  std::optional<std::string> reply;
  bool abandoned = false;  // answered 504 or 503: a late reply goes nowhere
};

// `next` is the number to dispatch next, `held` maps waiting numbers to their dispatch, and
// `lastUse` drives eviction of quiet pages.
struct HttpHost::PageOrder {
  uint64_t next = 1;  // a page numbers its calls from 1
  std::map<uint64_t, std::function<void()>> held;
  std::chrono::steady_clock::time_point lastUse;
};

namespace {

// The page and number a call carries, when both are well formed.
std::optional<std::pair<std::string, uint64_t>> call_order(const httplib::Request& req) {
  // The page must have 1–64 characters, and the sequence 1–15 decimal digits that are not all
  // zero. Fifteen digits always fit in uint64_t, and "007" reads as 7.
  if (!req.has_header("X-Orlinde-Page") || !req.has_header("X-Orlinde-Seq")) return std::nullopt;
  std::string page = req.get_header_value("X-Orlinde-Page");
  const std::string seq = req.get_header_value("X-Orlinde-Seq");
  if (page.empty() || page.size() > 64 || seq.empty() || seq.size() > 15) return std::nullopt;
  uint64_t n = 0;
  for (char c : seq) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return std::make_pair(std::move(page), n);
}

// Dispatches the calls that are next in line. Caller holds the state lock.
void release_in_order(std::map<uint64_t, std::function<void()>>& held, uint64_t& next) {
  // Runs only consecutive numbers. With held {2,3,5} and next 2, it dispatches 2 and 3 and leaves
  // next at 4, with 5 still waiting. Each dispatch runs under the lock.
  while (!held.empty() && held.begin()->first == next) {
    std::function<void()> dispatch = std::move(held.begin()->second);
    held.erase(held.begin());
    ++next;
    dispatch();
  }
}

}  // namespace

// Blocks the calling worker until its own call has been dispatched, its hold time has run out, or
// the host stops. Quiet pages are evicted only when a new page arrives and 64 are already known.
// The local shared_ptr keeps this page's order alive even if it is evicted meanwhile.
void HttpHost::dispatchInOrder(const std::string& page, uint64_t seq, std::function<void()> dispatch) {
  std::unique_lock lk(state_->mutex);
  auto& pages = state_->pages;
  const auto now = std::chrono::steady_clock::now();
  if (!pages.count(page) && pages.size() >= 64) {
    // Forget pages that have been quiet for an hour (closed tabs, reloads).
    for (auto it = pages.begin(); it != pages.end();) {
      if (it->second->held.empty() && now - it->second->lastUse > std::chrono::hours(1)) {
        it = pages.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::shared_ptr<PageOrder>& slot = pages[page];
  if (!slot) slot = std::make_shared<PageOrder>();
  std::shared_ptr<PageOrder> order = slot;
  order->lastUse = now;
  if (seq < order->next || order->held.count(seq)) {
    // Late (its turn was given up) or repeated: no order left to keep.
    lk.unlock();
    dispatch();
    return;
  }
  order->held.emplace(seq, std::move(dispatch));
  release_in_order(order->held, order->next);
  state_->cv.notify_all();
  // The hold time counts from arrival, not from the last wake-up.
  const auto deadline = now + std::chrono::milliseconds(options_.orderHoldMs);
  // On a timeout, `next` jumps to the lowest held number, and everything up to this call is
  // released in order. With next 2, held {4,6} and seq 6: 4 is dispatched, then 6. If 2, 3 or 5
  // arrive later, they are below `next` and run at once. If the host stops first, the call stays
  // held and is not dispatched here.
  while (order->held.count(seq) && !state_->stopping) {
    if (state_->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      // An earlier call never came: go on without it, keeping the order of
      // the calls that did.
      while (!order->held.empty() && order->held.begin()->first <= seq) {
        order->next = order->held.begin()->first;
        release_in_order(order->held, order->next);
      }
      state_->cv.notify_all();
    }
  }
}

// A refused call gives up its number with an empty dispatch, so later calls from the page are not
// held until the timeout. An unknown page is created here, without the eviction check.
void HttpHost::skipInOrder(const std::string& page, uint64_t seq) {
  std::lock_guard lk(state_->mutex);
  auto it = state_->pages.find(page);
  if (it == state_->pages.end()) {
    it = state_->pages.emplace(page, std::make_shared<PageOrder>()).first;
    it->second->lastUse = std::chrono::steady_clock::now();
  }
  PageOrder& order = *it->second;
  if (seq < order.next || order.held.count(seq)) return;
  order.held.emplace(seq, [] {});
  release_in_order(order.held, order.next);
  state_->cv.notify_all();
}

// Each waiting /ipc call and each open event stream keeps a worker for its whole length, plus
// kDocumentThreads for documents.
int HttpHost::threadCount() const {
  return options_.maxWaitingCalls + options_.maxEventStreams + kDocumentThreads;
}

HttpHost::HttpHost(EventLoop& loop, EmbeddedTable documents, std::string invokeKey, MessageHandler onMessage,
                   Options options)
    : loop_(loop),
      documents_(documents),
      invokeKey_(std::move(invokeKey)),
      onMessage_(std::move(onMessage)),
      options_(std::move(options)) {
  // An empty token means a fresh random one.
  if (options_.token.empty()) options_.token = new_access_token();
}

HttpHost::~HttpHost() { stop(); }

std::string HttpHost::url() const {
  std::string host = options_.bindHost;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return "http://" + host + ":" + std::to_string(publicPort()) + "/?token=" + options_.token;
}

// Called by the gate on the raw head. nullopt lets the request through; otherwise the gate answers
// with the response from RequestGate::plain_response.
std::optional<std::string> HttpHost::judge(std::string_view head) const {
  auto cred = credentials_from_head(head);
  if (!cred) return RequestGate::plain_response(400, "Bad Request", "Bad request");
  switch (check_access(*cred, options_.bindHost, publicPort(), options_.token)) {
    case AccessVerdict::Allowed:
    case AccessVerdict::AllowedByQuery:
      return std::nullopt;
    case AccessVerdict::BadHost:
    case AccessVerdict::BadOrigin:
      return RequestGate::plain_response(403, "Forbidden", "Forbidden");
    case AccessVerdict::NoToken:
      break;
  }
  return RequestGate::plain_response(401, "Unauthorized", kNoTokenText);
}

// The order matters: the server exists before the gate's exchange callback can use it, the gate is
// set before any socket is accepted, and the gate starts only after a successful bind. Port 0 asks
// for any free port. A failed bind sets error_ and returns false.
bool HttpHost::start() {
  server_ = std::make_unique<Server>();
  server_->new_task_queue = [] { return new InlineTaskQueue; };
  server_->set_payload_max_length(kMaxRequestBytes);
  RequestGate::Options gateOptions;
  gateOptions.headTimeoutMs = options_.headTimeoutMs;
  gateOptions.maxWaiting = options_.maxWaitingHeads;
  // Each event stream and each waiting /ipc call holds a worker.
  gateOptions.workers = threadCount();
  gate_ = std::make_unique<RequestGate>(
      gateOptions, [this](std::string_view head) { return judge(head); },
      [this](GateConnection& c) { return server_->exchange(c, options_.readTimeoutMs, options_.writeTimeoutMs); });
  server_->setGate(gate_.get());
  setupRoutes();
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.bindHost);
    if (port_ <= 0) {
      error_ = "cannot bind " + options_.bindHost;
      return false;
    }
  } else {
    if (!server_->bind_to_port(options_.bindHost, options_.port)) {
      error_ = "cannot bind " + options_.bindHost + ":" + std::to_string(options_.port);
      return false;
    }
    port_ = options_.port;
  }
  gate_->start();
  // listen_after_bind runs httplib's accept loop on its own thread until server_->stop.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

// Sets `stopping` under the lock before notifying, so every waiter sees it when it wakes. The
// waiters are ordered calls, /ipc replies and event streams. The destructor calls this again, and
// server_, thread_ and gate_ are checked before use.
void HttpHost::stop() {
  {
    std::lock_guard lk(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  if (gate_) gate_->stop();
}

size_t HttpHost::eventClients() const {
  std::lock_guard lk(state_->mutex);
  return state_->clients.size();
}

// The message is serialized once for all clients, and the replace handler puts a replacement
// character in place of invalid UTF-8 instead of throwing.
void HttpHost::broadcast(const std::string& event, const Json& payload) {
  Json msg = Json::object();
  msg["event"] = event;
  msg["payload"] = payload;
  std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  {
    std::lock_guard lk(state_->mutex);
    for (auto& c : state_->clients) {
      if (c->dropped) continue;
      // Example: with a 1 MiB limit, a client holding 900 KB that gets a 200 KB message is
      // dropped. Shutting the socket down in both directions ends its connection, and its stream
      // returns false on its next wake.
      if (c->queuedBytes + text.size() > options_.maxEventQueueBytes) {
        // Too far behind: cut it off rather than hold its backlog. Its page
        // reconnects and reloads what it shows.
        c->dropped = true;
        c->queue.clear();
        c->queuedBytes = 0;
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
        continue;
      }
      c->queue.push_back(text);
      c->queuedBytes += text.size();
    }
  }
  state_->cv.notify_all();
}

void HttpHost::setupRoutes() {
  // A second check, this time on the headers httplib parsed. AllowedByQuery sets an HttpOnly,
  // SameSite=Strict cookie, so later fetches and the event stream are admitted without the query
  // token.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    set_common_headers(res);
    RequestCredentials cred;
    if (req.has_header("Host")) cred.host = req.get_header_value("Host");
    if (req.has_header("Origin")) cred.origin = req.get_header_value("Origin");
    if (req.has_header("Cookie")) cred.cookie = req.get_header_value("Cookie");
    if (req.has_param("token")) cred.token = req.get_param_value("token");
    switch (check_access(cred, options_.bindHost, publicPort(), options_.token)) {
      case AccessVerdict::Allowed:
        return httplib::Server::HandlerResponse::Unhandled;
      case AccessVerdict::AllowedByQuery:
        res.set_header("Set-Cookie",
                       token_cookie_name(publicPort()) + "=" + options_.token + "; Path=/; HttpOnly; SameSite=Strict");
        return httplib::Server::HandlerResponse::Unhandled;
      case AccessVerdict::BadHost:
      case AccessVerdict::BadOrigin:
        res.status = 403;
        res.set_content("Forbidden", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      case AccessVerdict::NoToken:
        break;
    }
    res.status = 401;
    res.set_content(std::string(kNoTokenText), "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });

  // Calls without valid order headers share the page key "", so they also share one per-page
  // limit.
  server_->Post("/ipc", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto order = call_order(req);
    const std::string page = order ? order->first : std::string();
    {
      std::lock_guard lk(state_->mutex);
      bool busy = state_->waitingCalls >= options_.maxWaitingCalls ||
                  state_->waitingByPage[page] >= options_.maxWaitingCallsPerPage;
      if (state_->stopping || busy) {
        res.status = 503;
        res.set_content(state_->stopping ? "Stopping" : "Busy", "text/plain; charset=utf-8");
        // operator[] above may have created a zero entry for this page; it is removed so refused
        // pages leave nothing behind.
        if (state_->waitingByPage[page] == 0) state_->waitingByPage.erase(page);
      } else {
        ++state_->waitingCalls;
        ++state_->waitingByPage[page];
      }
    }
    if (res.status == 503) {
      // A refused call that carried a number gives it up, so the page's later calls are not held
      // back waiting for it.
      if (order) skipInOrder(order->first, order->second);
      return;
    }
    // The reply deadline counts from admission, so time spent held for order is included.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.replyTimeoutMs);
    auto pending = std::make_shared<PendingReply>();
    // Captures a copy of state_ and the body, so the posted task does not depend on this request.
    // onMessage_ then runs on the event loop's thread, and the first reply delivered wins while
    // later ones are dropped.
    auto dispatch = [this, state = state_, pending, body = req.body] {
      loop_.post([this, state, pending, body] {
        auto deliver = [state, pending](std::string reply) {
          {
            std::lock_guard lk(state->mutex);
            if (pending->abandoned || pending->reply) return;
            pending->reply = std::move(reply);
          }
          state->cv.notify_all();
        };
        {
          // A stopped host may be gone, and a call given up on is not run.
          std::lock_guard lk(state->mutex);
          if (state->stopping || pending->abandoned) return;
        }
        try {
          // A thrown exception becomes the reply
          // {"ok":false,"error":{"name":"Error","message":...}}, so the waiting request still gets
          // an answer.
          onMessage_(body, deliver);
        } catch (const std::exception& e) {
          Json err = {{"ok", false}, {"error", {{"name", "Error"}, {"message", e.what()}}}};
          deliver(err.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
      });
    };
    if (order) {
      dispatchInOrder(order->first, order->second, std::move(dispatch));
    } else {
      dispatch();
    }
    std::unique_lock lk(state_->mutex);
    // Wakes for a reply, for stopping, or at the deadline.
    state_->cv.wait_until(lk, deadline, [&] { return pending->reply.has_value() || state_->stopping; });
    // Marked under the same lock that deliver takes, so a reply arriving after this point is
    // dropped.
    if (!pending->reply) pending->abandoned = true;
    --state_->waitingCalls;
    if (--state_->waitingByPage[page] == 0) state_->waitingByPage.erase(page);
    if (!pending->reply) {
      // 503 when the host is stopping, 504 when the deadline passed.
      res.status = state_->stopping ? 503 : 504;
      return;
    }
    // Sent as is: replies are read on this machine or the local network,
    // where compressing them costs more time than it saves.
    auto reply = std::make_shared<std::string>(std::move(*pending->reply));
    send_as_is(res, *reply, "application/json; charset=utf-8", reply);
  });

  // The stream's socket comes from tl_serving_fd, which exchange set for this thread. Streams
  // beyond maxEventStreams get 503.
  server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    auto client = std::make_shared<EventClient>();
    client->fd = tl_serving_fd;
    {
      std::lock_guard lk(state_->mutex);
      if (state_->eventStreams >= options_.maxEventStreams) {
        res.status = 503;
        res.set_content("Busy", "text/plain; charset=utf-8");
        return;
      }
      ++state_->eventStreams;
      state_->clients.insert(client);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client, first = true](size_t, httplib::DataSink& sink) mutable {
          std::string out;
          if (first) {
            first = false;
            out = ": connected\n\n";  // lets the browser report the stream open at once
          } else {
            std::unique_lock lk(state_->mutex);
            state_->cv.wait_for(lk, kKeepAliveInterval,
                                [&] { return state_->stopping || client->dropped || !client->queue.empty(); });
            // A dropped client returns false, which ends the stream.
            if (client->dropped) return false;
            if (state_->stopping) {
              lk.unlock();
              // sink.done ends the chunked response properly when the host stops.
              sink.done();
              return true;
            }
            if (client->queue.empty()) out = ": keep-alive\n\n";
            // The payload comes from broadcast's dump with no indent, so each message is one line
            // and fits a single "data:" field.
            for (const auto& m : client->queue) out += "data: " + m + "\n\n";
            client->queue.clear();
            client->queuedBytes = 0;
          }
          return sink.write(out.data(), out.size());
        },
        [this, client](bool) {
          std::lock_guard lk(state_->mutex);
          state_->clients.erase(client);
          --state_->eventStreams;
        });
  });

  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    // Content-hashed files never change under their name: cached for good,
    // and sent as the Brotli bytes stored in the program when the browser
    // takes Brotli (compressing them again per request costs a few hundred
    // milliseconds per page load).
    if (const EmbeddedFile* f = path.starts_with("/assets/") ? find_embedded(documents_, path) : nullptr;
        f && accepts_brotli(req.get_header_value("Accept-Encoding"))) {
      res.set_header("Content-Security-Policy", std::string(content_security_policy()));
      res.set_header("Cache-Control", "public, max-age=31536000, immutable");
      res.set_header("Content-Encoding", "br");
      res.set_header("Vary", "Accept-Encoding");
      std::span<const unsigned char> bytes = f->brotliBytes;
      send_as_is(res, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), f->contentType,
                 nullptr);
      return;
    }
    ServedDocument doc = serve_document(documents_, path, invokeKey_);
    // A missing path that is not a file, such as "/chats/42", gets the index page with status 200,
    // while a missing asset stays 404.
    if (doc.status == 404 && !is_asset_path(path)) {
      path = "/index.html";
      doc = serve_document(documents_, path, invokeKey_);
    }
    res.status = doc.status;
    res.set_header("Content-Security-Policy", std::string(content_security_policy()));
    // The index page carries the invoke key and is never cached; this includes the fallback, whose
    // path was rewritten above. Assets found under /assets/ are immutable, and everything else is
    // revalidated.
    const char* cache = path == "/index.html" || path == "/" ? "no-store"
                        : doc.status == 200 && path.starts_with("/assets/") ? "public, max-age=31536000, immutable"
                                                                              : "no-cache";
    res.set_header("Cache-Control", cache);
    if (doc.status == 200 && path.starts_with("/assets/")) res.set_header("Vary", "Accept-Encoding");
    // The body moves into a shared string that the provider keeps alive until the response is
    // sent.
    auto body = std::make_shared<std::string>(std::move(doc.body));
    send_as_is(res, *body, doc.contentType, body);
  });
}

}  // namespace orlinde
