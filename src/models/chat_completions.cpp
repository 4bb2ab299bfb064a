/*
 * Builds chat-completions requests for the service a ChatTarget names and runs them in one of two
 * ways. `complete` sends a non-streamed body, awaits the whole reply and returns its message text.
 * `stream` hands a streamed body and this client's flavour to the shared stream runner. Both use
 * the checked fetch given at construction.
 */
#include "models/chat_completions.hpp"

#include "models/model_errors.hpp"
#include "models/sse_reader.hpp"

namespace orlinde {
namespace {

// The Authorization header is added only when apiKey is set, and the Accept header only for
// streamed requests. The Json is serialized here, so later changes to it never reach the request.
HttpRequest chat_request(const ChatTarget& target, Json body, bool streamed) {
  HttpRequest request;
  request.method = "POST";
  request.url = target.endpoint;
  request.headers.emplace_back("Content-Type", "application/json");
  if (target.apiKey) request.headers.emplace_back("Authorization", "Bearer " + *target.apiKey);
  if (streamed) request.headers.emplace_back("Accept", "text/event-stream");
  request.body = body.dump();
  return request;
}

}  // namespace

ChatCompletionsClient::ChatCompletionsClient(EventLoop& loop, FetchFn checkedFetch)
    : loop_(loop), fetch_(std::move(checkedFetch)) {}

Task<std::string> ChatCompletionsClient::complete(ChatTarget target, std::vector<ChatMessage> messages,
                                                  std::optional<double> temperature,
                                                  std::optional<int64_t> maxTokens,
                                                  std::optional<size_t> maxBodyBytes) {
  // "stream" false asks for one whole JSON reply. temperature and max_tokens are left out of the
  // body unless the caller gives them.
  Json body{{"model", target.model}, {"messages", to_wire(messages)}, {"stream", false}};
  if (temperature) body["temperature"] = *temperature;
  if (maxTokens) body["max_tokens"] = *maxTokens;
  HttpRequest request = chat_request(target, std::move(body), false);
  BodyLimits limits = reply_body_limits();
  // Only the byte cap is replaced; every other field stays as reply_body_limits() sets it.
  if (maxBodyBytes) limits.maxBytes = *maxBodyBytes;
  try {
    HttpResponse response =
        co_await fetch_with_header_limit(loop_, fetch_, std::move(request), target.timeout, limits);
    // The body is read in full before the status is checked, so a failing reply also passes
    // through read_all and its size cap.
    std::string text = co_await read_all(response);
    if (!is_success_status(response.status)) {
      std::rethrow_exception(chat_service_error_for_status(response.status, target.service));
    }
    Json reply = parse_json(text).value_or(Json(Json::value_t::discarded));
    if (reply.is_discarded()) throw Error("响应不是有效的 JSON");
    co_return chat_message_text(reply);
  } catch (const DeepSeekApiError&) {
    throw;
  } catch (const ProviderApiError&) {
    throw;
  } catch (const RequestTimeoutError&) {
    throw Error(kTimeoutMessage);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(network_error_message(e.what()));
  }
}

ChatStream ChatCompletionsClient::stream(const ChatTarget& target, std::vector<ChatMessage> messages,
                                         ChatCallbacks callbacks) {
  Json body{{"model", target.model}, {"messages", to_wire(messages)}, {"stream", true}};
  ChatStreamFlavor flavor;
  // The service name is captured by value, so the callback does not refer to `target` after stream
  // returns. The body text is ignored.
  flavor.statusError = [service = target.service](int status, const std::string&) {
    return chat_service_error_for_status(status, service);
  };
  flavor.replyText = chat_message_text;
  // Used only when a non-streamed JSON reply fails to parse. honourEventErrors stays false for
  // this client.
  flavor.parseErrorPrefix = "网络错误: ";
  return start_chat_stream(loop_, fetch_, chat_request(target, std::move(body), true), target.timeout,
                           std::move(flavor), std::move(callbacks));
}

}  // namespace orlinde
