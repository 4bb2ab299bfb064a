/*
 * Bridge commands of the group chat page and the JSON views they answer with. "groupChat.open"
 * hands the page a view number (its own member filter), which every other command except "send"
 * then reads from `args.view`. `shown_before` pages backward through the conversation keeping only
 * messages the view shows, and `view_json` packs one such page with the members, filters, typing
 * agents and revision. The event sink turns each `GroupChat::Change` into one bridge event,
 * building the appended message with `group_message_view` just as the commands do.
 */
#include "agents/group_chat_commands.hpp"

#include "agents/markdown.hpp"
#include "agents/mentions.hpp"
#include "agents/roster.hpp"
#include "bridge/bridge.hpp"
#include "knowledge/convert/text_util.hpp"

namespace orlinde {
namespace {

class GroupChatArgumentError : public Error {
 public:
  // Reported to the page with the code "INVALID_ARGUMENT" and the name "InvalidArgumentError".
  explicit GroupChatArgumentError(const std::string& message) : Error(message, "INVALID_ARGUMENT") {}
  std::string name() const override { return "InvalidArgumentError"; }
};

// Only an unsigned number under "view" is accepted; a missing, negative or non-numeric value, or
// arguments that are not an object, raise the argument error.
GroupChat::FilterId view_arg(const Json& args) {
  if (args.is_object()) {
    auto it = args.find("view");
    if (it != args.end() && it->is_number_unsigned()) return it->get<GroupChat::FilterId>();
  }
  throw GroupChatArgumentError("view must be a view number");
}

Json filters_json(const std::vector<GroupChat::FilterEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(Json{{"agentId", e.agentId}, {"visible", e.visible}});
  return out;
}

// Up to `kGroupChatPageSize` shown messages before `before`, oldest first.
Json shown_before(GroupChat& chat, GroupChat::FilterId view, size_t before, bool& hasEarlier) {
  const auto& all = chat.messages();
  // An index past the end reads like the end of the conversation.
  before = std::min(before, all.size());
  std::vector<size_t> picked;
  size_t i = before;
  // Walks back from `before`, keeping at most a page of indices of shown messages, newest first;
  // with 250 messages all shown and `before` 250, it keeps 249 down to 150 and stops with `i` at
  // 150.
  while (i > 0 && picked.size() < kGroupChatPageSize) {
    --i;
    if (chat.shows(view, all[i].agentId)) picked.push_back(i);
  }
  hasEarlier = false;
  // Goes on from where the first loop stopped, only to learn whether one earlier shown message
  // exists, so it stops at the first; in the example it finds 149 and sets `hasEarlier`.
  while (i > 0) {
    --i;
    if (chat.shows(view, all[i].agentId)) {
      hasEarlier = true;
      break;
    }
  }
  Json out = Json::array();
  // The picked indices run newest first, so they are read in reverse to send the page oldest
  // first.
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) out.push_back(group_message_view(all[*it], *it));
  return out;
}

Json view_json(GroupChat& chat, GroupChat::FilterId view, bool hasKey) {
  // A view forgotten meanwhile (too many pages opened) starts afresh.
  if (chat.filters(view).empty()) view = chat.openFilter();
  bool hasEarlier = false;
  Json messages = shown_before(chat, view, chat.messages().size(), hasEarlier);
  // `memberCount` counts only roster members that are not bots, while `members` carries the whole
  // list.
  size_t people = 0;
  for (const auto& m : kTeamRoster)
    if (!is_bot(m.id)) ++people;
  return Json{{"view", view},
              {"revision", chat.revision()},
              {"hasKey", hasKey},
              {"members", member_list_json()},
              {"memberCount", people},
              {"filters", filters_json(chat.filters(view))},
              {"messages", std::move(messages)},
              {"hasEarlier", hasEarlier},
              {"typing", chat.typing()}};
}

}  // namespace

// The boss's own messages carry the raw `content`; everyone else's carry `segments` and rendered
// `html` instead, so the page must draw each kind from a different field.
Json group_message_view(const GroupMessage& m, size_t index) {
  const TeamMember* author = find_member(m.agentId);
  bool mine = m.agentId == kBossId;
  Json out{{"index", index},
           {"id", m.id},
           {"agentId", m.agentId},
           {"agentName", m.agentName},
           {"agentIcon", m.agentIcon},
           {"color", author ? std::string(author->color) : std::string("#999")},
           {"mine", mine},
           {"isExternal", m.isExternal},
           {"timestamp", m.timestamp}};
  if (mine) {
    out["content"] = m.content;
  } else {
    out["segments"] = mention_segments(m.content, GroupChat::mentionCandidates());
    // The same safe Markdown as the classic chat's replies, mentions marked
    // for the page to colour.
    out["html"] = mark_mentions_html(render_markdown(m.content), GroupChat::mentionCandidates());
  }
  Json sources = Json::array();
  for (const auto& s : m.sources) sources.push_back(Json{{"filePath", s.filePath}, {"title", s.title}});
  out["sources"] = std::move(sources);
  return out;
}

// The returned function keeps a reference to `bridge`, which must therefore outlive the chat it is
// handed to. `change.message` is read only for an appended message.
std::function<void(const GroupChat::Change&)> group_chat_event_sink(Bridge& bridge) {
  return [&bridge](const GroupChat::Change& change) {
    if (change.kind == GroupChat::Change::Kind::Cleared) {
      bridge.emit("groupChat.cleared", Json{{"revision", change.revision}});
      return;
    }
    if (change.kind == GroupChat::Change::Kind::Typing) {
      bridge.emit("groupChat.typing", Json{{"agents", change.typing}});
      return;
    }
    bridge.emit("groupChat.appended",
                Json{{"revision", change.revision},
                     {"message", group_message_view(*change.message, change.index)},
                     {"revealed", change.revealed ? Json(*change.revealed) : Json(nullptr)}});
  };
}

void register_group_chat_commands(Bridge& bridge, GroupChat& chat, std::function<bool()> hasApiKey) {
  // Every open makes a new filter; an empty `hasApiKey` reports no key.
  bridge.add("groupChat.open", [&chat, hasApiKey](Json) -> Task<Json> {
    co_return view_json(chat, chat.openFilter(), hasApiKey && hasApiKey());
  });
  bridge.add("groupChat.close", [&chat](Json args) -> Task<Json> {
    chat.closeFilter(view_arg(args));
    co_return Json(nullptr);
  });
  bridge.add("groupChat.earlier", [&chat](Json args) -> Task<Json> {
    GroupChat::FilterId view = view_arg(args);
    // Safe on `args` because `view_arg` has already raised unless `args` is an object.
    auto before = args.find("before");
    if (before == args.end() || !before->is_number_unsigned()) {
      throw GroupChatArgumentError("before must be a message index");
    }
    bool hasEarlier = false;
    Json messages = shown_before(chat, view, before->get<size_t>(), hasEarlier);
    co_return Json{{"messages", std::move(messages)}, {"hasEarlier", hasEarlier}};
  });
  bridge.add("groupChat.toggleFilter", [&chat, hasApiKey](Json args) -> Task<Json> {
    GroupChat::FilterId view = view_arg(args);
    // The toggle's result is ignored: an unknown member leaves the filters as they were, and an
    // unknown view is replaced by a fresh one in the returned view.
    chat.toggleFilter(view, arg_string(args, "agentId"));
    co_return view_json(chat, view, hasApiKey && hasApiKey());
  });
  bridge.add("groupChat.refresh", [&chat, hasApiKey](Json args) -> Task<Json> {
    co_return view_json(chat, view_arg(args), hasApiKey && hasApiKey());
  });
  bridge.add("groupChat.send", [&chat](Json args) -> Task<Json> {
    // Text that is empty after trimming sends nothing but still answers with the revision; a store
    // error raised by `sendMessage` reaches the caller.
    std::string text = trim_whitespace(arg_string(args, "text"));
    if (!text.empty()) chat.sendMessage(text);
    co_return Json{{"revision", chat.revision()}};
  });
}

}  // namespace orlinde
