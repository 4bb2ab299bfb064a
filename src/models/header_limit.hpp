// The limits every model request has. The time limit covers the wait for the
// response status and headers; once they are in, that timer is gone and the
// body is bounded differently: no silence longer than its idle limit (a
// stream that keeps sending is never cut off), an optional deadline for the
// whole body (one-shot replies), and a size checked as the bytes arrive, so a
// peer cannot hold a request open forever or fill memory.
// Thread: loop thread only.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/event_loop.hpp"
#include "platform/http_client.hpp"

namespace orlinde {

// A model request ran out of time: before the headers, in a silence of the
// body, or past the body's deadline.
class RequestTimeoutError : public Error {
 public:
  RequestTimeoutError() : Error("请求超时", "TIMEOUT") {}
  std::string name() const override { return "RequestTimeoutError"; }
};

// The limit passed before the headers arrived.
class HeaderTimeoutError : public RequestTimeoutError {
 public:
  std::string name() const override { return "HeaderTimeoutError"; }
};

// No byte of the body for the idle limit, or the body's deadline passed.
class BodyTimeoutError : public RequestTimeoutError {
 public:
  std::string name() const override { return "BodyTimeoutError"; }
};

// The body grew past its size limit (the transfer is aborted at that point).
class BodyTooLargeError : public Error {
 public:
  explicit BodyTooLargeError(size_t limit)
      : Error("response body larger than " + std::to_string(limit) + " bytes", "BODY_TOO_LARGE") {}
  std::string name() const override { return "BodyTooLargeError"; }
};

struct BodyLimits {
  size_t maxBytes = size_t{8} << 20;
  // No byte for this long fails the read; <= 0: the request's time limit.
  int64_t idleMs = 0;
  // The whole body must be in this long after the headers; <= 0: no deadline.
  int64_t deadlineMs = 0;
};

// One-shot replies (the whole JSON at once).
inline constexpr int64_t kReplyBodyDeadlineMs = 300000;
inline BodyLimits reply_body_limits() { return {size_t{8} << 20, 0, kReplyBodyDeadlineMs}; }
// Streamed replies: no deadline, a larger total.
inline BodyLimits stream_body_limits() { return {size_t{64} << 20, 0, 0}; }

using FetchFn = std::function<Task<HttpResponse>(HttpRequest)>;

// Sends with `fetch`; throws HeaderTimeoutError when `timeoutMs` passes first
// (the request is then aborted). Cancelling the awaiting task aborts it too
// (CancelledError). The response's body enforces `limits` on every read:
// BodyTimeoutError or BodyTooLargeError, the transfer aborted.
Task<HttpResponse> fetch_with_header_limit(EventLoop& loop, FetchFn fetch, HttpRequest request, int64_t timeoutMs,
                                           BodyLimits limits = reply_body_limits());

inline bool is_success_status(int status) { return status >= 200 && status <= 299; }

}  // namespace orlinde
