/*
 * Runs one streamed chat request on the event loop and reports deltas and the outcome through a
 * State shared with the returned handle. start_chat_stream posts the work, so the coroutine starts
 * on a later loop turn. run_stream fetches, then handles one of three cases: a failing status, a
 * whole JSON reply, or an event stream fed chunk by chunk to the parser. The finished flag lets
 * only the first of done and fail reach the caller. The aborted flag stops further deltas and
 * cancels the task.
 */
#include "models/chat_stream.hpp"

#include "models/model_errors.hpp"
#include "models/sse_reader.hpp"

namespace orlinde {

struct ChatStream::State {
  ChatCallbacks callbacks;
  bool aborted = false;
  bool finished = false;
  std::string text;
  TaskHandle task;

  // After `abort` (even one called from inside onDelta) nothing more is
  // delivered, not even the rest of the chunk being parsed.
  void delta(const std::string& d) {
    if (finished || aborted) return;
    text += d;
    if (callbacks.onDelta) callbacks.onDelta(d);
  }
  void done(const std::string& full) {
    if (finished) return;
    finished = true;
    if (callbacks.onDone) callbacks.onDone(full);
  }
  void fail(const Error& e) {
    if (finished) return;
    finished = true;
    if (callbacks.onError) callbacks.onError(e);
  }
  // Error is caught first so it is passed on as it is. Any other std::exception is wrapped in an
  // Error carrying its what() text.
  void fail(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const Error& err) {
      fail(err);
    } catch (const std::exception& err) {
      fail(Error(err.what()));
    }
  }
};

void ChatStream::abort() const {
  // A default-constructed handle (null state) or a stream that has already ended makes abort do
  // nothing.
  if (!state_ || state_->finished || state_->aborted) return;
  state_->aborted = true;
  state_->task.cancel();
}

// A default-constructed handle counts as finished.
bool ChatStream::finished() const { return !state_ || state_->finished; }

namespace {

bool is_event_stream(const std::string& contentType) {
  // text/plain is treated as an event stream too.
  return contentType.find("text/event-stream") != std::string::npos ||
         contentType.find("text/plain") != std::string::npos;
}

Task<void> run_stream(std::shared_ptr<ChatStream::State> st, EventLoop& loop, FetchFn fetch, HttpRequest request,
                      int64_t timeoutMs, ChatStreamFlavor flavor) {
  ChatStreamParser parser(flavor.honourEventErrors);
  // Holds the parser by reference, which is valid because it is used only inside this coroutine
  // frame. parser.stop() drops the rest of the current chunk once a callback has aborted.
  auto onDelta = [st, &parser](const std::string& d) {
    st->delta(d);
    if (st->aborted) parser.stop();
  };
  std::shared_ptr<HttpBody> body;
  try {
    // An abort that lands before the task first runs ends the stream here with onDone("").
    if (st->aborted) {
      st->done("");
      co_return;
    }
    HttpResponse response = co_await fetch_with_header_limit(loop, fetch, std::move(request), timeoutMs, stream_body_limits());
    body = response.body;
    if (!is_success_status(response.status)) {
      // For a failing status the body is still read, so the flavour can build its error from the
      // text.
      std::string text = co_await read_all(response);
      st->fail(flavor.statusError(response.status, text));
      co_return;
    }
    if (!is_event_stream(response.header("content-type"))) {
      std::string text = co_await read_all(response);
      Json reply = parse_json(text).value_or(Json(Json::value_t::discarded));
      if (reply.is_discarded()) {
        st->fail(Error(flavor.parseErrorPrefix + "响应不是有效的 JSON"));
        co_return;
      }
      // A whole JSON reply is delivered as one delta and then as the full text.
      std::string reply_text = flavor.replyText(reply);
      st->delta(reply_text);
      st->done(reply_text);
      co_return;
    }
    if (!body) {
      st->fail(Error("响应体不可读"));
      co_return;
    }
    for (;;) {
      // `abort` from inside a callback lands here, between two reads.
      if (st->aborted) {
        body->cancel();
        // An abort while reading is a normal end: onDone receives the text gathered so far.
        st->done(st->text);
        co_return;
      }
      auto chunk = co_await body->read();
      if (!chunk) break;
      parser.feed(*chunk, onDelta);
      if (parser.error()) {
        body->cancel();
        st->fail(Error(*parser.error()));
        co_return;
      }
    }
    // finish hands on whatever the parser still holds after the body ends. A parser error at that
    // point fails the stream instead of finishing it.
    parser.finish(onDelta);
    if (parser.error()) {
      st->fail(Error(*parser.error()));
    } else {
      st->done(st->text);
    }
  } catch (const RequestTimeoutError&) {
    st->fail(Error(kTimeoutMessage));
  } catch (const CancelledError&) {
    if (body) body->cancel();
    // Cancellation caused by abort ends with done. Any other cancellation is reported as a network
    // error.
    if (st->aborted) {
      st->done(st->text);
    } else {
      st->fail(Error(network_error_message(CancelledError().what())));
    }
  } catch (const DeepSeekApiError& e) {
    st->fail(e);
  } catch (const std::exception& e) {
    st->fail(Error(network_error_message(e.what())));
  }
}

}  // namespace

ChatStream start_chat_stream(EventLoop& loop, FetchFn fetch, HttpRequest request, int64_t timeoutMs,
                             ChatStreamFlavor flavor, ChatCallbacks callbacks) {
  // The State is shared by the returned handle and the coroutine, so either can outlive the other.
  // `loop`, however, is captured by reference.
  auto st = std::make_shared<ChatStream::State>();
  st->callbacks = std::move(callbacks);
  loop.post([st, &loop, fetch = std::move(fetch), request = std::move(request), timeoutMs,
             flavor = std::move(flavor)]() mutable {
    st->task = spawn(run_stream(st, loop, std::move(fetch), std::move(request), timeoutMs, std::move(flavor)));
  });
  return ChatStream(st);
}

}  // namespace orlinde
