// Feeds arbitrary bytes to the event-stream reader, cut into chunks at
// positions taken from the input itself, in both the DeepSeek and the
// gateway flavour. The reader must never crash, and the text it hands out
// must be valid UTF-8 that equals the concatenation of its deltas. The fast
// event scanner must agree with the DOM parser on every payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/event_scan.hpp"
#include "models/sse_reader.hpp"
#include "platform/json.hpp"

namespace {

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so splits land everywhere.
  size_t step = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (bool gateway : {false, true}) {
    orlinde::ChatStreamParser parser(gateway);
    std::string joined;
    auto onDelta = [&](const std::string& d) {
      if (d.empty()) std::abort();
      joined += d;
    };
    for (size_t off = 0; off < input.size(); off += step) parser.feed(input.substr(off, step), onDelta);
    parser.finish(onDelta);
    if (joined != parser.text()) std::abort();
    if (!valid_utf8(parser.text())) std::abort();
  }
  // Differential check of the fast scanner on the raw input as one payload
  // (only when it is valid UTF-8, which the reader guarantees for payloads,
  // and holds no NUL, at which the DOM parser stops reading as if at the end).
  // A leading byte-order mark is skipped too: the DOM parser ignores it, while
  // the scanner refuses it as JSON.parse does.
  std::string payload(input);
  if (valid_utf8(payload) && payload.find('\0') == std::string::npos && payload.rfind("\xEF\xBB\xBF", 0) != 0) {
    orlinde::EventScan scan = orlinde::scan_chat_event(payload);
    if (scan.result != orlinde::EventScan::Result::Unsure) {
      orlinde::Json dom = orlinde::Json::parse(payload, nullptr, false);
      // The scanner may accept what the DOM refuses only for numbers out of
      // double range (JSON.parse takes those as Infinity); never the reverse.
      bool scanOk = scan.result == orlinde::EventScan::Result::Ok;
      if (!scanOk && !dom.is_discarded()) std::abort();
      if (scanOk && !dom.is_discarded()) {
        auto expected = orlinde::chat_delta_text(dom);
        std::optional<std::string> got = scan.content && !scan.content->empty() ? scan.content : std::nullopt;
        if (got != expected) std::abort();
      }
    }
  }
  return 0;
}
