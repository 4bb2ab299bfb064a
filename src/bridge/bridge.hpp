// The bridge between the page and the services: the page sends
// `{id, cmd, args, key}`; each message gets exactly one reply, `{id, ok:true,
// value}` or `{id, ok:false, error:{name, message, code, ...}}`. Calls must carry
// this run's invoke key and come from the app's own origin; a command outside
// the grant fails with "Command NAME not allowed by ACL". Services announce
// changes with `emit`, delivered to the page as `{event, payload}`.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/event_loop.hpp"
#include "platform/json.hpp"

namespace orlinde {

class Bridge {
 public:
  static constexpr size_t kMaxMessageBytes = 1024 * 1024;
  // Arrays and objects nested deeper than this are refused before parsing:
  // no call of ours needs more, and deep nesting costs stack in every copy.
  static constexpr size_t kMaxNestingDepth = 64;

  using Handler = std::function<Task<Json>(Json args)>;
  using EventSink = std::function<void(const std::string& event, const Json& payload)>;

  explicit Bridge(std::string invokeKey);

  // Registers a command; the registered commands are the page's grant.
  // A name registered twice is a wiring fault (two subsystems would fight over
  // one command) and raises `std::logic_error`.
  void add(const std::string& command, Handler handler);
  // The grant, sorted.
  std::vector<std::string> grant() const;
  bool granted(const std::string& command) const { return handlers_.count(command) > 0; }

  // Handles one raw message. `fromOwnOrigin` is the transport's verdict on
  // where the message came from. `reply` is called exactly once, possibly
  // later (when the handler's task completes).
  void handle(std::string_view message, bool fromOwnOrigin, std::function<void(std::string)> reply);

  void setEventSink(EventSink sink) { sink_ = std::move(sink); }
  void emit(const std::string& event, const Json& payload);

  const std::string& invokeKey() const { return key_; }

 private:
  std::string key_;
  std::map<std::string, Handler> handlers_;
  EventSink sink_;
};

// 16 random bytes as four big-endian 32-bit words, five base-85 digits each.
std::string make_invoke_key();
// Whether `text` has the form of a key `make_invoke_key` makes.
bool is_invoke_key(std::string_view text);
std::string encode_invoke_key(const unsigned char bytes[16]);

// Small helpers for handlers.
std::string arg_string(const Json& args, const char* name, const std::string& fallback = {});

}  // namespace orlinde
