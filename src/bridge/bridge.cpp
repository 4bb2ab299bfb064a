/*
 * Checks each raw page message in a fixed order (size, nesting, JSON shape, origin, invoke key,
 * command name, grant) and answers the first failure with an error reply. Replies carry the
 * message id once it could be parsed, and null before that. A message that passes runs its
 * registered handler, and the completion callback given to spawn sends the single success or error
 * reply.
 */
#include "bridge/bridge.hpp"

#include <memory>
#include <stdexcept>

#include "platform/error.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace orlinde {

namespace {

// Printable, JSON-safe alphabet: no quote, backslash or space.
const char kBase85[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";

class BridgeError : public Error {
 public:
  BridgeError(const std::string& message, std::string code) : Error(message, std::move(code)) {}
  std::string name() const override { return "BridgeError"; }
};

// Dumped compactly with invalid UTF-8 replaced, so building an error reply does not throw on bad
// text.
std::string error_reply(const Json& id, const Json& error) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = false;
  reply["error"] = error;
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_reply(const Json& id, const std::string& message, const std::string& code) {
  return error_reply(id, BridgeError(message, code).toJson());
}

// Constant-time comparison: the key must not leak through timing.
}  // namespace

std::string encode_invoke_key(const unsigned char bytes[16]) {
  std::string out;
  for (int w = 0; w < 4; ++w) {
    // Each word packs four bytes with the first byte highest. Five base-85 digits cover it,
    // because 85^5 = 4437053125 exceeds the largest word, 4294967295.
    uint32_t v = (uint32_t(bytes[w * 4]) << 24) | (uint32_t(bytes[w * 4 + 1]) << 16) |
                 (uint32_t(bytes[w * 4 + 2]) << 8) | uint32_t(bytes[w * 4 + 3]);
    char digits[5];
    // Digits are filled from the right, least significant first; the word 85 gives digit indexes
    // 0,0,0,1,0.
    for (int i = 4; i >= 0; --i) {
      digits[i] = kBase85[v % 85];
      v /= 85;
    }
    out.append(digits, 5);
  }
  return out;
}

std::string make_invoke_key() {
  std::string raw = secure_random_bytes(16);
  return encode_invoke_key(reinterpret_cast<const unsigned char*>(raw.data()));
}

bool is_invoke_key(std::string_view text) {
  if (text.size() != 20) return false;
  for (char c : text) {
    if (std::string_view(kBase85).find(c) == std::string_view::npos) return false;
  }
  return true;
}

Bridge::Bridge(std::string invokeKey) : key_(std::move(invokeKey)) {}

void Bridge::add(const std::string& command, Handler handler) {
  // On a duplicate, emplace keeps the first handler and the throw reports the clash.
  if (!handlers_.emplace(command, std::move(handler)).second)
    throw std::logic_error("bridge command registered twice: " + command);
}

std::vector<std::string> Bridge::grant() const {
  std::vector<std::string> out;
  // std::map iterates in key order, which is what makes the grant sorted.
  for (const auto& [name, h] : handlers_) out.push_back(name);
  return out;
}

void Bridge::emit(const std::string& event, const Json& payload) {
  if (sink_) sink_(event, payload);
}

void Bridge::handle(std::string_view message, bool fromOwnOrigin, std::function<void(std::string)> reply) {
  if (message.size() > kMaxMessageBytes) {
    reply(error_reply(nullptr, "message too large", "MESSAGE_TOO_LARGE"));
    return;
  }
  // Nesting is checked on the raw text before parse_json runs, so a deep message is refused
  // unparsed.
  if (json_nesting_exceeds(message, kMaxNestingDepth)) {
    reply(error_reply(nullptr, "message nested too deeply", "MESSAGE_TOO_DEEP"));
    return;
  }
  auto parsed = parse_json(message, kMaxNestingDepth);
  if (!parsed || !parsed->is_object()) {
    reply(error_reply(nullptr, "malformed message", "MALFORMED_MESSAGE"));
    return;
  }
  const Json& msg = *parsed;
  Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
  // Checked after parsing, so even an origin refusal carries the caller's id.
  if (!fromOwnOrigin) {
    reply(error_reply(id, "origin not allowed", "ORIGIN_NOT_ALLOWED"));
    return;
  }
  const Json* key = msg.contains("key") ? &msg["key"] : nullptr;
  if (!key || !key->is_string() || !constant_time_equals(key->get<std::string>(), key_)) {
    reply(error_reply(id, "invalid invoke key", "INVALID_INVOKE_KEY"));
    return;
  }
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
    reply(error_reply(id, "malformed message", "MALFORMED_MESSAGE"));
    return;
  }
  std::string cmd = msg["cmd"].get<std::string>();
  auto it = handlers_.find(cmd);
  if (it == handlers_.end()) {
    reply(error_reply(id, "Command " + cmd + " not allowed by ACL", "NOT_ALLOWED"));
    return;
  }
  // Missing or null args become an empty object; any other value, such as an array, is passed on
  // unchanged.
  Json args = msg.contains("args") && !msg["args"].is_null() ? msg["args"] : Json::object();
  Task<Json> task;
  try {
    task = it->second(std::move(args));
  } catch (...) {
    reply(error_reply(id, error_to_json(std::current_exception())));
    return;
  }
  // The shared_ptr lets the coroutine write the value and the completion callback read it
  // afterwards.
  auto result = std::make_shared<Json>();
  auto run = [](Task<Json> t, std::shared_ptr<Json> out) -> Task<void> { *out = co_await t; };
  // A set exception_ptr becomes an error reply; a null one means result holds the handler's value.
  spawn(run(std::move(task), result), [id, result, reply = std::move(reply)](std::exception_ptr e) {
    if (e) {
      reply(error_reply(id, error_to_json(e)));
      return;
    }
    Json ok = Json::object();
    ok["id"] = id;
    ok["ok"] = true;
    ok["value"] = std::move(*result);
    reply(ok.dump(-1, ' ', false, Json::error_handler_t::replace));
  });
}

std::string arg_string(const Json& args, const char* name, const std::string& fallback) {
  // For {"path":3}, a missing member or non-object args, the fallback is returned.
  if (args.is_object() && args.contains(name) && args[name].is_string()) return args[name].get<std::string>();
  return fallback;
}

}  // namespace orlinde
