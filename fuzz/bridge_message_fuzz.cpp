// Hands arbitrary bytes to the bridge as a page message, the first byte
// choosing whether the message may carry this run's key. Every message must
// get exactly one reply, and that reply must be a JSON object with `ok`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/bridge.hpp"
#include "platform/manual_loop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static orlinde::ManualLoop loop;
  static orlinde::Bridge bridge("KEY");
  static bool ready = [] {
    bridge.add("echo.value", [](orlinde::Json args) -> orlinde::Task<orlinde::Json> { co_return args; });
    bridge.add("fail.always", [](orlinde::Json) -> orlinde::Task<orlinde::Json> {
      throw orlinde::Error("refused", "REFUSED");
      co_return orlinde::Json();
    });
    return true;
  }();
  (void)ready;
  std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
  // With the key spliced in, the fuzzer reaches the commands too.
  if (data[0] & 1) {
    size_t at = message.find("$K");
    if (at != std::string::npos) message.replace(at, 2, "KEY");
  }
  int replies = 0;
  bridge.handle(message, (data[0] & 2) == 0, [&](std::string reply) {
    ++replies;
    auto parsed = orlinde::parse_json(reply);
    if (!parsed || !parsed->is_object() || !parsed->contains("ok")) std::abort();
  });
  loop.runPending();
  if (replies != 1) std::abort();
  return 0;
}
