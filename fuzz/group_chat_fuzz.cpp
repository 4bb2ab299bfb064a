// Feeds arbitrary bytes to what the group chat reads from outside: message
// text (mention scanner, segments, greeting and discussion rules) and the
// stored conversation (records that must survive a round trip).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/group_chat.hpp"
#include "agents/group_chat_rules.hpp"
#include "agents/group_message.hpp"
#include "agents/mentions.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orlinde;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t last = 0;
  for (const auto& m : find_mentions(text)) {
    if (m.begin < last || m.end <= m.begin + 1 || m.end > size || text[m.begin] != '@') __builtin_trap();
    last = m.end;
  }
  parse_mentions(text, GroupChat::mentionCandidates());
  Json segments = mention_segments(text, GroupChat::mentionCandidates());
  // Without a member's name in it, the segments give back the text.
  std::string joined;
  bool named = false;
  for (const auto& s : segments) {
    const std::string kind = s["kind"];
    if (kind == "break") {
      joined += '\n';
    } else {
      joined += s["text"].get<std::string>();
      named = named || (kind == "mention" && !s["agentId"].is_null());
    }
  }
  if (!named && joined != text) __builtin_trap();
  is_greeting(text);
  is_discussion_call(text);

  if (auto stored = parse_json(text); stored && stored->is_array()) {
    for (const auto& item : *stored) {
      auto m = group_message_from_json(item);
      if (!m) continue;
      auto again = group_message_from_json(to_json(*m));
      if (!again || again->content != m->content) __builtin_trap();
      if (!m->isExternal && again->mentions != m->mentions) __builtin_trap();
    }
  }
  return 0;
}
