// The time limit every model request has: it covers only the wait for the
// response status and headers. Once they are in, the timer is gone and the
// body may take as long as it takes (a stream that started in time is never
// cut off).
// Thread: loop thread only.
#pragma once

#include <functional>

#include "platform/event_loop.hpp"
#include "platform/http_client.hpp"

namespace orlinde {

// Raised when the limit passed before the headers arrived.
class HeaderTimeoutError : public Error {
 public:
  HeaderTimeoutError() : Error("请求超时", "TIMEOUT") {}
  std::string name() const override { return "HeaderTimeoutError"; }
};

using FetchFn = std::function<Task<HttpResponse>(HttpRequest)>;

// Sends with `fetch`; throws HeaderTimeoutError when `timeoutMs` passes first
// (the request is then aborted). Cancelling the awaiting task aborts it too
// (CancelledError).
Task<HttpResponse> fetch_with_header_limit(EventLoop& loop, FetchFn fetch, HttpRequest request, int64_t timeoutMs);

inline bool is_success_status(int status) { return status >= 200 && status <= 299; }

}  // namespace orlinde
