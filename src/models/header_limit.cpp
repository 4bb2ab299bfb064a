#include "models/header_limit.hpp"

namespace orlinde {
namespace {

Task<void> forward(Task<HttpResponse> send, Resolver<HttpResponse> resolver) {
  try {
    resolver.resolve(co_await send);
  } catch (...) {
    resolver.reject(std::current_exception());
  }
}

}  // namespace

Task<HttpResponse> fetch_with_header_limit(EventLoop& loop, FetchFn fetch, HttpRequest request, int64_t timeoutMs) {
  // The send runs as its own task so the timer can cancel it without
  // cancelling the caller.
  auto deferredPair = make_deferred<HttpResponse>();
  auto& deferred = deferredPair.first;
  auto& resolver = deferredPair.second;
  auto timedOut = std::make_shared<bool>(false);
  TaskHandle send = spawn(forward(fetch(std::move(request)), resolver));
  TimerId timer = 0;
  if (!send.done()) {
    timer = loop.setTimeout(timeoutMs, [send, timedOut] {
      *timedOut = true;
      send.cancel();
    });
  }
  deferred.onCancel([send] { send.cancel(); });
  try {
    HttpResponse response = co_await std::move(deferred);
    loop.clearTimeout(timer);
    co_return response;
  } catch (const CancelledError&) {
    loop.clearTimeout(timer);
    if (*timedOut) throw HeaderTimeoutError();
    throw;
  } catch (...) {
    loop.clearTimeout(timer);
    throw;
  }
}

}  // namespace orlinde
