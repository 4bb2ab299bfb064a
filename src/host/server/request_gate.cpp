/*
 * Reads and judges request heads on one gate thread, then hands accepted connections to a fixed
 * pool of workers. The gate thread polls an eventfd plus every connection in `waiting_`, reads
 * what has arrived without blocking, and runs `examine` on it. A head that is refused is answered
 * and drained where it is; an accepted one moves to `ready_` for a worker. A worker runs `serve_`,
 * and for a kept-alive connection it sends the leftover bytes back through `admitted_`.
 * `admitted_`, `ready_` and `active_` are shared under `mutex_`, while `waiting_` belongs to the
 * gate thread alone.
 */
#include "host/server/request_gate.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orlinde {

namespace {

using Clock = std::chrono::steady_clock;

// A refused client gets this long to take its answer and close.
constexpr auto kDrainTime = std::chrono::seconds(2);
// The size of each `recv`, and of the stack scratch buffer that drained input is dropped into.
constexpr size_t kReadChunk = 16 * 1024;
// How long `stop` waits for running exchanges before it shuts their sockets down.
constexpr auto kStopGrace = std::chrono::seconds(1);

// Offset just past the blank line that ends the head, searching from `from`.
std::optional<size_t> head_end(std::string_view s, size_t from) {
  // A head ends at "\n\n" or "\n\r\n", so bare LF endings are accepted too: for "GET /
  // HTTP/1.1\r\n\r\n" the '\n' at 15 is followed by "\r\n", which gives 18, the full length.
  for (size_t i = s.find('\n', from); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

}  // namespace

// Every refusal says Connection: close, because the gate shuts the connection after sending it.
std::string RequestGate::plain_response(int status, std::string_view reason, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n\r\n";
  out += body;
  return out;
}

RequestGate::RequestGate(Options options, Judge judge, Serve serve)
    : options_(options), judge_(std::move(judge)), serve_(std::move(serve)) {}

RequestGate::~RequestGate() { stop(); }

void RequestGate::start() {
  // Writes from `admit` and `stop` add to the eventfd's counter, and `run` clears it with one
  // read.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  gateThread_ = std::thread([this] { run(); });
  for (int i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { work(); });
}

void RequestGate::stop() {
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Wakes the gate thread's poll at once, so it sees `stopping_` without waiting out its timeout.
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  if (gateThread_.joinable()) gateThread_.join();
  {
    // Exchanges that are answering (a call told that the host stops) finish;
    // those still waiting on a slow client after that are cut off.
    std::unique_lock lk(mutex_);
    // Shutting the active sockets down makes blocked reads and writes in `serve_` return, so the
    // workers can be joined below.
    idle_.wait_for(lk, kStopGrace, [this] { return active_.empty(); });
    for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  // No lock is taken here because the gate thread, the only user of `waiting_`, has been joined.
  for (auto& c : waiting_) closeConn(std::move(c));
  waiting_.clear();
  std::lock_guard lk(mutex_);
  for (auto& c : admitted_) closeConn(std::move(c));
  admitted_.clear();
  for (auto& c : ready_) closeConn(std::move(c));
  ready_.clear();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

void RequestGate::admit(int fd) {
  auto c = std::make_unique<GateConnection>();
  c->fd = fd;
  c->since = Clock::now();
  admit(std::move(c));
}

void RequestGate::admit(Conn conn) {
  {
    std::lock_guard lk(mutex_);
    // Once stopping, the connection is closed instead of queued; nulling `conn` tells the two
    // cases apart.
    if (!stopping_) {
      admitted_.push_back(std::move(conn));
      conn = nullptr;
    }
  }
  if (conn) {
    closeConn(std::move(conn));
    return;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void RequestGate::closeConn(Conn conn) {
  if (conn && conn->fd >= 0) ::close(conn->fd);
}

Clock::time_point RequestGate::deadline(const GateConnection& c) const {
  // `since` is reset at accept, after each answer and at refusal. A refused connection gets
  // `kDrainTime`, and an idle kept-alive one gets `keepAliveIdleMs`. Any connection that has
  // started a head gets `headTimeoutMs`.
  if (c.draining) return c.since + kDrainTime;
  if (c.served > 0 && !c.gotBytes) return c.since + std::chrono::milliseconds(options_.keepAliveIdleMs);
  return c.since + std::chrono::milliseconds(options_.headTimeoutMs);
}

void RequestGate::makeRoom() {
  while (!waiting_.empty() && waiting_.size() >= options_.maxWaiting) {
    // Draining connections sort first, then the oldest `since`. The loop runs until there is room
    // for one more, and the empty check ends it even when `maxWaiting` is 0.
    auto victim = std::min_element(waiting_.begin(), waiting_.end(), [](const Conn& a, const Conn& b) {
      return a->draining != b->draining ? a->draining : a->since < b->since;
    });
    closeConn(std::move(*victim));
    waiting_.erase(victim);
  }
}

bool RequestGate::readInto(GateConnection& c) {
  char scratch[kReadChunk];
  for (;;) {
    ssize_t n;
    if (c.draining) {
      n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    } else {
      // Never more than a head's worth beyond what is unread: the rest waits in the socket.
      if (c.buffer.size() - c.consumed > options_.maxHeadBytes) return true;
      size_t old = c.buffer.size();
      c.buffer.resize(old + kReadChunk);
      n = ::recv(c.fd, c.buffer.data() + old, kReadChunk, MSG_DONTWAIT);
      // Shrinks back to what was actually read, dropping the grown space when `recv` failed.
      c.buffer.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    if (n > 0) {
      c.gotBytes = true;
      continue;
    }
    // Zero means the peer closed, so the connection is done with.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The write side is shut but the connection stays in `waiting_`, so its input is read and dropped
// until it closes or `kDrainTime` passes.
void RequestGate::refuse(GateConnection& c, const std::string& response) {
  // Best effort: a refusal is short, and a client that cannot take it loses nothing.
  [[maybe_unused]] ssize_t n = ::send(c.fd, response.data(), response.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(c.fd, SHUT_WR);
  c.draining = true;
  c.since = Clock::now();
  c.buffer.clear();
  c.consumed = c.scanned = 0;
}

void RequestGate::examine(Conn& conn) {
  GateConnection& c = *conn;
  if (c.draining) return;
  std::string_view unread = std::string_view(c.buffer).substr(c.consumed);
  // Rescanning from two bytes before the last scan finds a terminator split across reads, as when
  // one read ends with "\n\r" and the next brings "\n".
  auto end = head_end(unread, c.scanned >= 2 ? c.scanned - 2 : 0);
  c.scanned = unread.size();
  if (!end) {
    // No end yet and more than a head's worth unread means the head can never fit.
    if (unread.size() > options_.maxHeadBytes)
      refuse(c, plain_response(431, "Request Header Fields Too Large", "Request header fields too large"));
    return;
  }
  if (*end > options_.maxHeadBytes) {
    refuse(c, plain_response(431, "Request Header Fields Too Large", "Request header fields too large"));
    return;
  }
  std::optional<std::string> refusal;
  try {
    // The judge sees only the head; bytes after it stay in `buffer` for `serve_`.
    refusal = judge_(unread.substr(0, *end));
  } catch (const std::exception&) {
    refusal = plain_response(500, "Internal Server Error", "Internal server error");
  }
  if (refusal) {
    refuse(c, *refusal);
    return;
  }
  {
    std::lock_guard lk(mutex_);
    ready_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

void RequestGate::run() {
  std::vector<pollfd> fds;
  // Removes the entries left null by closing or by handing to the workers.
  auto dropDone = [this] { std::erase_if(waiting_, [](const Conn& c) { return !c; }); };
  for (;;) {
    std::vector<Conn> incoming;
    {
      std::lock_guard lk(mutex_);
      if (stopping_) return;
      incoming.swap(admitted_);
    }
    for (auto& c : incoming) {
      examine(c);  // a kept-alive connection may hold its next head already
      if (!c) continue;
      makeRoom();
      waiting_.push_back(std::move(c));
    }

    auto now = Clock::now();
    // Without deadlines the poll still wakes each second.
    auto next = now + std::chrono::seconds(1);
    for (auto& c : waiting_) {
      auto d = deadline(*c);
      if (d <= now) {
        closeConn(std::move(c));
      } else {
        next = std::min(next, d);
      }
    }
    dropDone();

    fds.clear();
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    for (const auto& c : waiting_) fds.push_back(pollfd{c->fd, POLLIN, 0});
    // One extra millisecond keeps poll from returning just before a deadline and looping without
    // closing it.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // Entry 0 is the eventfd, so `fds[i]` belongs to `waiting_[i - 1]`; the indices hold because
      // entries are only nulled until `dropDone`.
      Conn& c = waiting_[i - 1];
      if (!readInto(*c)) {
        closeConn(std::move(c));
        continue;
      }
      examine(c);
    }
    dropDone();
  }
}

void RequestGate::work() {
  for (;;) {
    Conn c;
    {
      std::unique_lock lk(mutex_);
      cv_.wait(lk, [&] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      c = std::move(ready_.front());
      ready_.pop_front();
      // The fd is recorded so that `stop` can shut it down while it is being served.
      active_.insert(c->fd);
    }
    bool keep = false;
    try {
      keep = serve_(*c);
    } catch (...) {
      keep = false;  // the exchange is broken; the connection goes
    }
    {
      std::lock_guard lk(mutex_);
      active_.erase(c->fd);
      if (active_.empty()) idle_.notify_all();
    }
    if (!keep) {
      closeConn(std::move(c));
      continue;
    }
    // Pipelined bytes stay in the buffer. When some are present, `gotBytes` selects the head
    // timeout over the idle limit, and `examine` checks them as soon as the gate thread takes the
    // connection back.
    c->buffer.erase(0, c->consumed);
    c->consumed = c->scanned = 0;
    c->served += 1;
    c->since = Clock::now();
    c->gotBytes = !c->buffer.empty();
    admit(std::move(c));
  }
}

}  // namespace orlinde
