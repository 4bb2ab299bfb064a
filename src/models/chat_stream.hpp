// A streamed chat request in flight, shared by the DeepSeek client and the
// gateway client: the header time limit, the status and JSON-reply handling
// of each flavour, the event-stream reading, `abort`, and the rule that
// exactly one of `onDone` and `onError` reaches the caller.
// Thread: loop thread only; every callback runs on the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "models/header_limit.hpp"
#include "platform/json.hpp"

namespace orlinde {

struct ChatCallbacks {
  std::function<void(const std::string& delta)> onDelta;
  std::function<void(const std::string& fullText)> onDone;
  std::function<void(const Error& error)> onError;
};

// What differs between the DeepSeek API and the gateway.
struct ChatStreamFlavor {
  // The failure for a status outside 200..299 and the body text.
  std::function<std::exception_ptr(int status, const std::string& body)> statusError;
  // The reply text of a whole JSON reply (when the server did not stream).
  std::function<std::string(const Json& reply)> replyText;
  // Prefix of the message when that JSON reply does not parse.
  std::string parseErrorPrefix;
  // An event with an `error` member ends the stream with that error.
  bool honourEventErrors = false;
};

// The handle of a streamed request. `abort` ends it: before the response with
// `onDone("")`, while reading with `onDone(text so far)`; after the end it
// does nothing.
class ChatStream {
 public:
  struct State;
  ChatStream() = default;
  explicit ChatStream(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void abort() const;
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the request on the next turn of the loop (so no callback runs before
// this returns).
ChatStream start_chat_stream(EventLoop& loop, FetchFn fetch, HttpRequest request, int64_t timeoutMs,
                             ChatStreamFlavor flavor, ChatCallbacks callbacks);

}  // namespace orlinde
