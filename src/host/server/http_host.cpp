#include "host/server/http_host.hpp"

#include <httplib.h>

#include <chrono>
#include <deque>

#include "platform/random.hpp"
#include "platform/text.hpp"

namespace orlinde {

namespace {

constexpr size_t kMaxRequestBytes = 8 * 1024 * 1024;  // the bridge refuses messages above 1 MiB itself
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
// Threads beyond the waiting calls and the event streams: documents and the
// quick refusals.
constexpr int kDocumentThreads = 8;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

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
  res.set_content_provider(bytes.size(), std::string(contentType),
                           [bytes, keep](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes.data() + offset, length);
                           });
}

void set_common_headers(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
}

}  // namespace

std::string token_cookie_name(int port) { return "orlinde_token_" + std::to_string(port); }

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

struct HttpHost::EventClient {
  std::deque<std::string> queue;
};

struct HttpHost::PendingReply {
  std::optional<std::string> reply;
  bool abandoned = false;  // answered 504 or 503: a late reply goes nowhere
};

struct HttpHost::PageOrder {
  uint64_t next = 1;  // a page numbers its calls from 1
  std::map<uint64_t, std::function<void()>> held;
  std::chrono::steady_clock::time_point lastUse;
};

namespace {

// The page and number a call carries, when both are well formed.
std::optional<std::pair<std::string, uint64_t>> call_order(const httplib::Request& req) {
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
  while (!held.empty() && held.begin()->first == next) {
    std::function<void()> dispatch = std::move(held.begin()->second);
    held.erase(held.begin());
    ++next;
    dispatch();
  }
}

}  // namespace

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
  const auto deadline = now + std::chrono::milliseconds(options_.orderHoldMs);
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
  if (options_.token.empty()) options_.token = hex(secure_random_bytes(32));
}

HttpHost::~HttpHost() { stop(); }

std::string HttpHost::url() const {
  std::string host = options_.bindHost;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return "http://" + host + ":" + std::to_string(port_) + "/?token=" + options_.token;
}

bool HttpHost::start() {
  server_ = std::make_unique<httplib::Server>();
  // Each event stream and each waiting /ipc call holds a thread.
  server_->new_task_queue = [n = static_cast<size_t>(threadCount())] { return new httplib::ThreadPool(n); };
  server_->set_payload_max_length(kMaxRequestBytes);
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
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void HttpHost::stop() {
  {
    std::lock_guard lk(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpHost::broadcast(const std::string& event, const Json& payload) {
  Json msg = Json::object();
  msg["event"] = event;
  msg["payload"] = payload;
  std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  {
    std::lock_guard lk(state_->mutex);
    for (auto& c : state_->clients) c->queue.push_back(text);
  }
  state_->cv.notify_all();
}

void HttpHost::setupRoutes() {
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    set_common_headers(res);
    RequestCredentials cred;
    if (req.has_header("Host")) cred.host = req.get_header_value("Host");
    if (req.has_header("Origin")) cred.origin = req.get_header_value("Origin");
    if (req.has_header("Cookie")) cred.cookie = req.get_header_value("Cookie");
    if (req.has_param("token")) cred.token = req.get_param_value("token");
    switch (check_access(cred, options_.bindHost, port_, options_.token)) {
      case AccessVerdict::Allowed:
        return httplib::Server::HandlerResponse::Unhandled;
      case AccessVerdict::AllowedByQuery:
        res.set_header("Set-Cookie",
                       token_cookie_name(port_) + "=" + options_.token + "; Path=/; HttpOnly; SameSite=Strict");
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
    res.set_content("Open the address with the token that the server printed at start.",
                    "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });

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
        if (state_->waitingByPage[page] == 0) state_->waitingByPage.erase(page);
      } else {
        ++state_->waitingCalls;
        ++state_->waitingByPage[page];
      }
    }
    if (res.status == 503) {
      if (order) skipInOrder(order->first, order->second);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.replyTimeoutMs);
    auto pending = std::make_shared<PendingReply>();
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
    state_->cv.wait_until(lk, deadline, [&] { return pending->reply.has_value() || state_->stopping; });
    if (!pending->reply) pending->abandoned = true;
    --state_->waitingCalls;
    if (--state_->waitingByPage[page] == 0) state_->waitingByPage.erase(page);
    if (!pending->reply) {
      res.status = state_->stopping ? 503 : 504;
      return;
    }
    // Sent as is: replies are read on this machine or the local network,
    // where compressing them costs more time than it saves.
    auto reply = std::make_shared<std::string>(std::move(*pending->reply));
    send_as_is(res, *reply, "application/json; charset=utf-8", reply);
  });

  server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    auto client = std::make_shared<EventClient>();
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
            state_->cv.wait_for(lk, kKeepAliveInterval, [&] { return state_->stopping || !client->queue.empty(); });
            if (state_->stopping) {
              lk.unlock();
              sink.done();
              return true;
            }
            if (client->queue.empty()) out = ": keep-alive\n\n";
            for (const auto& m : client->queue) out += "data: " + m + "\n\n";
            client->queue.clear();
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
    if (doc.status == 404 && !is_asset_path(path)) {
      path = "/index.html";
      doc = serve_document(documents_, path, invokeKey_);
    }
    res.status = doc.status;
    res.set_header("Content-Security-Policy", std::string(content_security_policy()));
    const char* cache = path == "/index.html" || path == "/" ? "no-store"
                        : doc.status == 200 && path.starts_with("/assets/") ? "public, max-age=31536000, immutable"
                                                                              : "no-cache";
    res.set_header("Cache-Control", cache);
    if (doc.status == 200 && path.starts_with("/assets/")) res.set_header("Vary", "Accept-Encoding");
    auto body = std::make_shared<std::string>(std::move(doc.body));
    send_as_is(res, *body, doc.contentType, body);
  });
}

}  // namespace orlinde
