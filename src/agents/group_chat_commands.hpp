// Bridge commands of the group chat page and the views they answer with.
// The page opens a view (its own member filter), draws the newest shown
// messages and loads earlier ones on demand, and then follows
// "groupChat.appended" / "groupChat.cleared" events one message at a time,
// so a long conversation is never sent or redrawn whole.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agents/group_chat.hpp"
#include "platform/json.hpp"

namespace orlinde {

class Bridge;

// How many shown messages a view or a page of earlier messages carries.
inline constexpr size_t kGroupChatPageSize = 100;

// A message as the page draws it: the stored fields plus `index` (its place
// in the conversation), the author's roster colour ("#999" when unknown),
// `mine` for the boss, and `segments` (mention_segments) for everyone else.
Json group_message_view(const GroupMessage& m, size_t index);

// Emits the engine's changes as bridge events; hand it to `GroupChat`.
std::function<void(const GroupChat::Change&)> group_chat_event_sink(Bridge& bridge);

// `hasApiKey`: whether a key is stored, asked when a page opens.
void register_group_chat_commands(Bridge& bridge, GroupChat& chat, std::function<bool()> hasApiKey);

}  // namespace orlinde
