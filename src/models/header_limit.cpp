/*
 * Wraps a fetch so that the wait for status and headers is bounded by one time limit, turning its
 * expiry into HeaderTimeoutError. Once headers arrive, the response's body is swapped for a
 * LimitedBody that forwards each read to the original body. Each read is bounded in time and
 * counted against the size limit, and any failure cancels the inner transfer before raising.
 */
#include "models/header_limit.hpp"

#include "platform/time_limit.hpp"

namespace orlinde {
namespace {

// Applies the body limits to each read of the transfer's body.
class LimitedBody : public HttpBody {
 public:
  LimitedBody(EventLoop& loop, std::shared_ptr<HttpBody> inner, BodyLimits limits)
      : loop_(loop), inner_(std::move(inner)), limits_(limits), start_(loop.now()) {}
  // Destroying the wrapper also stops the inner transfer, so dropping a half-read response does
  // not leave it running.
  ~LimitedBody() override { inner_->cancel(); }

  Task<std::optional<std::string>> read() override {
    int64_t wait = limits_.idleMs;
    if (limits_.deadlineMs > 0) {
      int64_t left = start_ + limits_.deadlineMs - loop_.now();
      if (left <= 0) {
        inner_->cancel();
        throw BodyTimeoutError();
      }
      // A read waits for the shorter of the idle limit and the time left to the deadline: a 300000
      // ms deadline started at 1000, read at 290000, leaves 11000, so an idle limit of 20000
      // shrinks to 11000.
      if (wait <= 0 || left < wait) wait = left;
    }
    std::optional<std::string> chunk;
    try {
      chunk = co_await with_time_limit(loop_, inner_->read(), wait);
    } catch (const TimeLimitError&) {
      inner_->cancel();
      throw BodyTimeoutError();
    }
    if (chunk) {
      received_ += chunk->size();
      // The count spans every read, so the limit applies to the whole body rather than to one
      // chunk.
      if (received_ > limits_.maxBytes) {
        inner_->cancel();
        throw BodyTooLargeError(limits_.maxBytes);
      }
    }
    co_return chunk;
  }

  void cancel() override { inner_->cancel(); }

 private:
  EventLoop& loop_;
  std::shared_ptr<HttpBody> inner_;
  BodyLimits limits_;
  int64_t start_;
  size_t received_ = 0;
};

}  // namespace

Task<HttpResponse> fetch_with_header_limit(EventLoop& loop, FetchFn fetch, HttpRequest request, int64_t timeoutMs,
                                           BodyLimits limits) {
  HttpResponse response;
  try {
    response = co_await with_time_limit(loop, fetch(std::move(request)), timeoutMs);
  } catch (const TimeLimitError&) {
    throw HeaderTimeoutError();
  }
  // An idle limit of zero or less takes the header time limit, so silence in the body is always
  // bounded by default.
  if (limits.idleMs <= 0) limits.idleMs = timeoutMs;
  if (response.body) response.body = std::make_shared<LimitedBody>(loop, std::move(response.body), limits);
  co_return response;
}

}  // namespace orlinde
