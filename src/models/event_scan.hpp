// A fast reader for one chat-completion event: checks that the payload is
// valid JSON (as strictly as the DOM parser) and picks out only what the
// stream needs, choices[0].delta.content and the top-level `error`, without
// building a document. Events are small and come by the hundred thousand, so
// this is where the event-stream reader spends its time.
// Thread: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orlinde {

struct EventScan {
  enum class Result { Ok, Invalid, Unsure };
  Result result = Result::Invalid;
  // choices[0].delta.content when it is a string (possibly empty).
  std::optional<std::string> content;
  // The raw JSON text of the top-level `error` member, when present.
  std::optional<std::string_view> errorJson;
};

// `Unsure` means the scanner declined (nesting too deep): parse it fully instead.
EventScan scan_chat_event(std::string_view payload);

}  // namespace orlinde
