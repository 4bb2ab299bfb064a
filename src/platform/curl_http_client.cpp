// libcurl's multi interface driven by one I/O thread. The loop thread never
// touches an easy handle: it queues commands (add, remove, unpause) for the
// I/O thread and wakes it; the I/O thread posts every result back to the loop.
// A transfer's shared state is guarded by its own mutex; the resolvers of the
// pending `send` and `read` belong to the loop thread alone.
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http_client.hpp"
#include "platform/redirects.hpp"
#include "platform/text.hpp"

namespace orlinde {
namespace {

// A reader that falls this far behind pauses the transfer; it resumes once
// the reader has drained the queue below the low mark.
constexpr size_t kPauseAboveBytes = 1 << 20;
constexpr size_t kResumeBelowBytes = 256 << 10;

class Engine;

struct Transfer : std::enable_shared_from_this<Transfer> {
  Engine* owner = nullptr;
  // Set up on the loop thread before the transfer is handed over, then used
  // by the I/O thread only.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string requestBody;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  bool followRedirects = true;
  // Header parsing state (I/O thread).
  int pendingStatus = 0;
  std::string pendingStatusText;
  HeaderList pendingHeaders;
  bool sawLocation = false;
  bool headersSent = false;

  // Shared between the threads.
  std::mutex mu;
  std::deque<std::string> chunks;
  size_t buffered = 0;
  bool paused = false;       // the write callback asked curl to pause
  bool ended = false;        // the transfer finished (successfully or not)
  std::string failure;       // transport error text when it failed
  bool wakePosted = false;   // a loop wake-up is already on its way

  // Loop thread only.
  Resolver<HttpResponse> sendResolver;
  Resolver<std::optional<std::string>> readResolver;
  bool headersDelivered = false;
  bool cancelled = false;
  std::weak_ptr<Engine> engine;

  ~Transfer() {
    if (headerList) curl_slist_free_all(headerList);
    if (easy) curl_easy_cleanup(easy);
  }
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(EventLoop& loop) : loop_(loop) {
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
  }

  ~Engine() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    curl_multi_cleanup(multi_);
  }

  EventLoop& loop() { return loop_; }

  enum class Op { Add, Remove, Unpause };
  void command(Op op, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      commands_.emplace_back(op, std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // I/O thread: posts a wake-up unless one is already queued.
  void wakeReader(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard<std::mutex> lock(t->mu);
      if (t->wakePosted) return;
      t->wakePosted = true;
    }
    loop_.post([t] { serviceReader(t); });
  }

  // Loop thread: hands the next chunk, the end or the failure to a waiting read.
  static void serviceReader(const std::shared_ptr<Transfer>& t) {
    std::optional<std::string> chunk;
    bool end = false;
    std::string failure;
    bool resume = false;
    {
      std::lock_guard<std::mutex> lock(t->mu);
      t->wakePosted = false;
      if (!t->readResolver.pending() || t->cancelled) return;
      if (!t->chunks.empty()) {
        chunk = std::move(t->chunks.front());
        t->chunks.pop_front();
        t->buffered -= chunk->size();
        // Decided under the lock: curl calls the write callback again only
        // after the I/O thread has resumed the transfer.
        if (t->paused && t->buffered < kResumeBelowBytes) {
          t->paused = false;
          resume = true;
        }
      } else if (t->ended) {
        end = true;
        failure = t->failure;
      } else {
        return;
      }
    }
    if (resume) {
      if (auto e = t->engine.lock()) e->command(Op::Unpause, t);
    }
    auto resolver = std::exchange(t->readResolver, {});
    if (chunk) {
      resolver.resolve(std::move(chunk));
    } else if (end && !failure.empty()) {
      resolver.fail(HttpError(failure));
    } else if (end) {
      resolver.resolve(std::nullopt);
    }
  }

 private:
  void run() {
    for (;;) {
      std::deque<std::pair<Op, std::shared_ptr<Transfer>>> commands;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        commands.swap(commands_);
      }
      for (auto& [op, t] : commands) apply(op, t);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void apply(Op op, const std::shared_ptr<Transfer>& t) {
    switch (op) {
      case Op::Add:
        if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
          active_[t->easy] = t;
        } else {
          fail(t, "curl_multi_add_handle failed");
        }
        break;
      case Op::Remove:
        if (active_.erase(t->easy)) curl_multi_remove_handle(multi_, t->easy);
        break;
      case Op::Unpause: {
        if (!active_.count(t->easy)) break;
        // May call the write callback right here, on this thread.
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        break;
      }
    }
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    auto t = it->second;
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    if (code != CURLE_OK) {
      fail(t, t->errorBuffer[0] ? std::string(t->errorBuffer) : std::string(curl_easy_strerror(code)));
      return;
    }
    if (!t->headersSent) deliverHeaders(t);
    {
      std::lock_guard<std::mutex> lock(t->mu);
      t->ended = true;
    }
    wakeReader(t);
  }

  void fail(const std::shared_ptr<Transfer>& t, std::string message) {
    if (message.empty()) message = "transfer failed";
    {
      std::lock_guard<std::mutex> lock(t->mu);
      t->ended = true;
      t->failure = message;
    }
    if (!t->headersSent) {
      t->headersSent = true;
      loop_.post([t, message] {
        if (t->cancelled) return;
        if (auto r = std::exchange(t->sendResolver, {}); r.pending()) r.fail(HttpError(message));
      });
      return;
    }
    wakeReader(t);
  }

 public:
  // I/O thread: the final header block is complete.
  void deliverHeaders(const std::shared_ptr<Transfer>& t);

 private:
  EventLoop& loop_;
  CURLM* multi_;
  std::thread thread_;
  std::mutex mu_;
  bool stop_ = false;
  std::deque<std::pair<Op, std::shared_ptr<Transfer>>> commands_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // I/O thread only
};

class CurlBody : public HttpBody {
 public:
  explicit CurlBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override { cancel(); }

  Task<std::optional<std::string>> read() override {
    if (t_->cancelled) throw CancelledError();
    auto deferredPair = make_deferred<std::optional<std::string>>();
    auto& deferred = deferredPair.first;
    auto& resolver = deferredPair.second;
    t_->readResolver = resolver;
    std::weak_ptr<Transfer> weak = t_;
    deferred.onCancel([weak] {
      if (auto t = weak.lock()) abort(t);
    });
    Engine::serviceReader(t_);
    co_return co_await std::move(deferred);
  }

  void cancel() override {
    if (!t_->cancelled) abort(t_);
  }

  static void abort(const std::shared_ptr<Transfer>& t) {
    if (t->cancelled) return;
    t->cancelled = true;
    bool ended;
    {
      std::lock_guard<std::mutex> lock(t->mu);
      ended = t->ended;
      t->chunks.clear();
      t->buffered = 0;
    }
    if (!ended) {
      if (auto e = t->engine.lock()) e->command(Engine::Op::Remove, t);
    }
  }

 private:
  std::shared_ptr<Transfer> t_;
};

void Engine::deliverHeaders(const std::shared_ptr<Transfer>& t) {
  t->headersSent = true;
  HttpResponse response;
  response.status = t->pendingStatus;
  response.statusText = t->pendingStatusText;
  response.headers = t->pendingHeaders;
  char* url = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response.url = url;
  loop_.post([t, response = std::move(response)]() mutable {
    if (t->cancelled) return;
    t->headersDelivered = true;
    if (!status_has_no_body(response.status)) {
      response.body = std::make_shared<CurlBody>(t);
    } else {
      // Nothing to read: let the transfer finish on its own.
    }
    if (auto r = std::exchange(t->sendResolver, {}); r.pending()) r.resolve(std::move(response));
  });
}

std::string trim_crlf(const char* data, size_t size) {
  while (size > 0 && (data[size - 1] == '\n' || data[size - 1] == '\r')) --size;
  return std::string(data, size);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The easy handle's user data is its Transfer, kept alive by the engine's
// table of active transfers for as long as curl may call back.
struct Callbacks {
  // No exception may cross back into libcurl.
  static size_t header(char* data, size_t size, size_t n, void* user) noexcept {
    Transfer& t = *static_cast<Transfer*>(user);
    size_t total = size * n;
    try {
      std::string line = trim_crlf(data, total);
      if (line.rfind("HTTP/", 0) == 0) {
        t.pendingHeaders.clear();
        t.sawLocation = false;
        t.pendingStatus = 0;
        t.pendingStatusText.clear();
        auto sp = line.find(' ');
        if (sp != std::string::npos) {
          t.pendingStatus = std::atoi(line.c_str() + sp + 1);
          auto sp2 = line.find(' ', sp + 1);
          if (sp2 != std::string::npos) t.pendingStatusText = line.substr(sp2 + 1);
        }
      } else if (line.empty()) {
        if (t.headersSent || t.pendingStatus == 0) return total;
        if (t.pendingStatus >= 100 && t.pendingStatus < 200 && t.pendingStatus != 101) return total;
        if (is_redirect(t.pendingStatus) && t.sawLocation && t.followRedirects) return total;
        t.owner->deliverHeaders(t.shared_from_this());
      } else {
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          size_t v = colon + 1;
          while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
          if (ascii_iequals(name, "location")) t.sawLocation = true;
          t.pendingHeaders.emplace_back(std::move(name), line.substr(v));
        }
      }
    } catch (...) {
      return 0;
    }
    return total;
  }

  static size_t write(char* data, size_t size, size_t n, void* user) noexcept {
    Transfer& t = *static_cast<Transfer*>(user);
    size_t total = size * n;
    try {
      if (!t.headersSent) t.owner->deliverHeaders(t.shared_from_this());
      {
        std::lock_guard<std::mutex> lock(t.mu);
        if (t.buffered >= kPauseAboveBytes) {
          t.paused = true;
          return CURL_WRITEFUNC_PAUSE;
        }
        t.chunks.emplace_back(data, total);
        t.buffered += total;
      }
      t.owner->wakeReader(t.shared_from_this());
    } catch (...) {
      return 0;
    }
    return total;
  }
};

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(EventLoop& loop) : engine_(std::make_shared<Engine>(loop)) {}

  Task<HttpResponse> send(HttpRequest request) override {
    // Redirects are followed hop by hop above the transfer, so credentials
    // never cross to another origin and no hop leaves http(s).
    if (request.maxRedirections > 0) return follow_redirects(*this, std::move(request));
    return sendOnce(std::move(request));
  }

 private:
  Task<HttpResponse> sendOnce(HttpRequest request) {
    auto t = std::make_shared<Transfer>();
    t->engine = engine_;
    t->owner = engine_.get();
    CURL* easy = curl_easy_init();
    if (!easy) throw HttpError("curl_easy_init failed");
    t->easy = easy;
    t->followRedirects = false;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Nothing but http(s): a peer must not turn a request into a read of a
    // local file or a connection of another kind.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Callbacks::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Callbacks::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (request.stallTimeoutMs > 0) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, (request.stallTimeoutMs + 999) / 1000));
    }
    if (request.connectTimeoutMs > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    if (request.proxy) curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy->c_str());
    if (!request.unixSocketPath.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, request.unixSocketPath.c_str());

    const std::string& method = request.method;
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || request.body) {
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (request.body || method == "POST") {
        t->requestBody = request.body.value_or("");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->requestBody.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->requestBody.c_str());
      }
    }
    bool hasExpect = false;
    for (const auto& [name, value] : request.headers) {
      if (ascii_iequals(name, "expect")) hasExpect = true;
      // "Name;" is curl's spelling of a header sent with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    // A 100-continue round trip only adds latency for the small bodies sent here.
    if (!hasExpect) t->headerList = curl_slist_append(t->headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headerList);

    auto deferredPair = make_deferred<HttpResponse>();
    auto& deferred = deferredPair.first;
    auto& resolver = deferredPair.second;
    t->sendResolver = resolver;
    std::weak_ptr<Transfer> weak = t;
    deferred.onCancel([weak] {
      if (auto tr = weak.lock()) CurlBody::abort(tr);
    });
    engine_->command(Engine::Op::Add, t);
    co_return co_await std::move(deferred);
  }

  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_http_client(EventLoop& loop) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<CurlHttpClient>(loop);
}

}  // namespace orlinde
