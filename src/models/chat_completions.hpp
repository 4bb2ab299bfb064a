// The client of one chat-completions service (DeepSeek, Qwen, OpenAI or a
// local server): the service is named by a `ChatTarget` (where it lives,
// which model, which key) and everything else is shared: the request's
// shape, the safety-checked fetch, the header time limit, the event-stream
// reader and the status table. Nothing is retried.
// Thread: loop thread only; every callback runs on the loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/chat_message.hpp"
#include "models/chat_stream.hpp"
#include "models/models_config.hpp"

namespace orlinde {

struct ChatTarget {
  // The service's name in its error messages ("DeepSeek", "通义千问", ...).
  std::string service;
  std::string endpoint;
  std::string model;
  // Sent as "Authorization: Bearer <key>"; a local server gets no header.
  std::optional<std::string> apiKey;
  int64_t timeout = kModelRequestTimeoutMs;
};

class ChatCompletionsClient {
 public:
  // `checkedFetch` checks every URL against the safety policy first.
  ChatCompletionsClient(EventLoop& loop, FetchFn checkedFetch);

  // The whole reply text. Fails with the service's status error, "请求超时",
  // or "网络错误: {message}"; a cancelled caller gets CancelledError. A reply
  // body larger than `maxBodyBytes` (default: the reply limit) fails as it arrives.
  Task<std::string> complete(ChatTarget target, std::vector<ChatMessage> messages,
                             std::optional<double> temperature = std::nullopt,
                             std::optional<int64_t> maxTokens = std::nullopt,
                             std::optional<size_t> maxBodyBytes = std::nullopt);
  // A streamed reply; exactly one of onDone and onError reaches the caller.
  ChatStream stream(const ChatTarget& target, std::vector<ChatMessage> messages, ChatCallbacks callbacks);

 private:
  EventLoop& loop_;
  FetchFn fetch_;
};

}  // namespace orlinde
