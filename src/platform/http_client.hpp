// HTTP client with streamed response bodies and cancellation. `send` resolves
// once the status line and headers have arrived; the body is then pulled
// chunk by chunk. Only http and https are spoken, and redirects are followed
// one hop at a time (platform/redirects.hpp). Cancelling the awaiting task
// aborts the transfer at either stage (the pending `send` or `read` throws
// CancelledError). The production client runs libcurl's multi interface on
// one I/O thread and hands every result back to the loop.
// Thread: loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/event_loop.hpp"

namespace orlinde {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // nullopt: no request body
  long connectTimeoutMs = 0;        // 0: the library's default
  long maxRedirections = 10;        // 0: do not follow redirects
  std::optional<std::string> proxy;
  // Set: the connection goes to this Unix socket (the URL still names the
  // host and path the request carries), as local daemons listen.
  std::string unixSocketPath;
  // A transfer that moves less than a byte a second for this long fails
  // (whole seconds; 0: never). A paused transfer (a slow reader) is exempt.
  long stallTimeoutMs = 0;
};

// A response body, pulled one chunk at a time.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // The next chunk, or nullopt once the body is complete. Throws HttpError
  // when the transfer fails and CancelledError when cancelled.
  virtual Task<std::optional<std::string>> read() = 0;
  // Drops the rest of the body and closes the transfer. Idempotent.
  virtual void cancel() = 0;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;
  std::string url;  // after redirections
  HeaderList headers;
  std::shared_ptr<HttpBody> body;  // null for 101, 103, 204, 205 and 304

  // Case-insensitive header lookup; empty when absent.
  std::string header(std::string_view name) const;
};

// Transport failure (DNS, connection refused, reset, TLS ...). The message is
// the transport's own text.
class HttpError : public Error {
 public:
  explicit HttpError(const std::string& message) : Error(message, "NETWORK_ERROR") {}
  std::string name() const override { return "HttpError"; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Task<HttpResponse> send(HttpRequest request) = 0;
};

// Statuses that never carry a body.
bool status_has_no_body(int status);

// Reads the whole body (empty for a response without one).
Task<std::string> read_all(HttpResponse& response);

// libcurl multi on one I/O thread.
std::unique_ptr<HttpClient> make_curl_http_client(EventLoop& loop);

}  // namespace orlinde
