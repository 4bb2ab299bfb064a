// The front of the server host: reads the head (request line and header
// fields) of every request on one thread of its own, without blocking,
// before any worker sees the connection. A client that sends its head slowly,
// or never finishes it, therefore holds no worker: the head must be complete
// within a time limit, and the number of connections waiting for a head is
// bounded (the one that has waited longest makes room for a newcomer). Each
// complete head is judged at once; a refused request is answered from here,
// without reading its body, and its connection closed. Accepted requests are
// served one at a time by a fixed set of workers, which hand a kept-alive
// connection back here for its next head.
// Thread: construct, start and stop on one thread; `admit` from any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orlinde {

// A client connection and the bytes read from it that the exchange has not
// consumed yet (the head, and whatever followed it in the same read).
struct GateConnection {
  int fd = -1;
  std::string buffer;
  size_t consumed = 0;
  size_t scanned = 0;  // the head's end was searched for up to here
  int served = 0;  // requests answered on this connection
  std::chrono::steady_clock::time_point since;  // start of the current wait
  bool draining = false;  // refused: input is read and dropped until the client closes
  bool gotBytes = false;  // something of the current head has arrived
};

class RequestGate {
 public:
  struct Options {
    int headTimeoutMs = 10000;    // from accept (or the previous answer) to a complete head
    int keepAliveIdleMs = 5000;   // an idle kept-alive connection is closed after this
    size_t maxHeadBytes = 64 * 1024;
    size_t maxWaiting = 256;      // connections waiting for a head or being refused
    int workers = 8;
  };
  // Decides on a complete head: nullopt serves it, otherwise the whole
  // response to send before closing.
  using Judge = std::function<std::optional<std::string>(std::string_view head)>;
  // Serves one request on a worker; true keeps the connection for the next.
  using Serve = std::function<bool(GateConnection&)>;

  RequestGate(Options options, Judge judge, Serve serve);
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  void start();
  // Takes ownership of an accepted socket.
  void admit(int fd);
  // Closes every connection; exchanges still running a moment later see
  // their sockets shut down.
  void stop();

  // Responses sent for a head that is too large or malformed.
  static std::string plain_response(int status, std::string_view reason, std::string_view body);

 private:
  using Conn = std::unique_ptr<GateConnection>;
  void admit(Conn conn);
  void run();
  void work();
  // Reads what has arrived; false when the connection is done with.
  bool readInto(GateConnection& c);
  // Judges the head once it is complete (or too large); an accepted one
  // moves `conn` to the workers and leaves it null.
  void examine(Conn& conn);
  void refuse(GateConnection& c, const std::string& response);
  static void closeConn(Conn conn);
  // Closes the connection that has waited longest (refused ones first).
  void makeRoom();
  std::chrono::steady_clock::time_point deadline(const GateConnection& c) const;

  Options options_;
  Judge judge_;
  Serve serve_;
  int wakeFd_ = -1;
  std::thread gateThread_;
  std::vector<std::thread> workers_;
  std::vector<Conn> waiting_;  // gate thread only

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_;  // active_ became empty
  bool stopping_ = false;
  std::vector<Conn> admitted_;  // handed to the gate thread
  std::deque<Conn> ready_;      // complete heads for the workers
  std::set<int> active_;        // sockets being served
};

}  // namespace orlinde
