/*
 * Runs a group conversation among the roster members. `sendMessage` stores the user's message with
 * a required save, then spawns coroutines. With no mentions, the dispatcher answers, and a
 * greeting or discussion call also gets a probe that triggers canned lines. With mentions, a
 * coordination note is spawned, plus up to `kMaxAnswersPerMessage` answers. Each task carries the
 * generation it started under; `clearChat` bumps it and cancels pending tasks, so late results are
 * dropped. `append` saves the message, bumps the revision and reports a Change. Open filters track
 * per-view visibility, and any agent message reveals that agent again.
 */
#include "agents/group_chat.hpp"

#include <cmath>

#include "agents/agent_roles.hpp"
#include "agents/group_chat_rules.hpp"
#include "agents/roster.hpp"
#include "app/local_store.hpp"
#include "app/store_json.hpp"
#include "logging/logger.hpp"
#include "platform/time_limit.hpp"
#include "knowledge/convert/text_util.hpp"

namespace orlinde {
namespace {

// The model name sent with every probe and answer.
constexpr const char* kModel = "deepseek-chat";

Logger& log() {
  static Logger logger("GroupChat");
  return logger;
}

// Candidates follow roster order, which `typing()` also uses.
std::array<MentionCandidate, kTeamRoster.size()> make_candidates() {
  std::array<MentionCandidate, kTeamRoster.size()> out{};
  for (size_t i = 0; i < kTeamRoster.size(); ++i) {
    const auto& m = kTeamRoster[i];
    out[i] = MentionCandidate{m.id, m.name, m.nameEn, m.color};
  }
  return out;
}

}  // namespace

// Built once and shared by every call.
std::span<const MentionCandidate> GroupChat::mentionCandidates() {
  static const auto candidates = make_candidates();
  return candidates;
}

GroupChat::GroupChat(Deps deps, std::function<void(const Change&)> onChange)
    : deps_(std::move(deps)), onChange_(std::move(onChange)) {}

GroupChat::~GroupChat() {
  // Set before cancelling, so typing changes made while tasks wind down emit no event.
  closing_ = true;
  for (auto& t : pending_) t.cancel();
}

// Marks an agent as typing while an answer of theirs is pending; the mark
// goes when the answer lands, fails or is cancelled.
class GroupChat::TypingMark {
 public:
  TypingMark(GroupChat& chat, std::string agentId, uint64_t generation)
      : chat_(chat), agentId_(std::move(agentId)), generation_(generation) {
    chat_.setTyping(agentId_, +1);
  }
  // After a clear, `typing_` has been emptied; skipping keeps an old mark from lowering counts
  // held by marks made since.
  ~TypingMark() {
    // A cleared chat has already forgotten every mark.
    if (generation_ == chat_.generation_) chat_.setTyping(agentId_, -1);
  }
  TypingMark(const TypingMark&) = delete;
  TypingMark& operator=(const TypingMark&) = delete;

 private:
  GroupChat& chat_;
  std::string agentId_;
  uint64_t generation_;
};

// Counts marks per agent, since one agent can have several pending answers. An event fires only
// when the count crosses zero: 0→1 and 1→0 emit, while 1→2 and 2→1 do not.
void GroupChat::setTyping(const std::string& agentId, int change) {
  int& n = typing_[agentId];
  const bool before = n > 0;
  n += change;
  const bool after = n > 0;
  if (n <= 0) typing_.erase(agentId);
  if (before != after && onChange_ && !closing_)
    onChange_(Change{Change::Kind::Typing, 0, nullptr, revision_, std::nullopt, typing()});
}

std::vector<std::string> GroupChat::typing() const {
  std::vector<std::string> out;
  for (const auto& c : mentionCandidates())
    if (typing_.count(std::string(c.id))) out.emplace_back(c.id);
  return out;
}

// Loads at most once, and never over messages already in memory. Unlike custom agents, one bad
// record makes the whole stored value unreadable. A read that throws leaves the chat empty without
// setting anything aside.
void GroupChat::ensureLoaded() {
  if (loaded_) return;
  loaded_ = true;
  if (!messages_.empty()) return;
  std::optional<std::string> raw;
  try {
    raw = deps_.store.getItem(kGroupChatKey);
  } catch (const std::exception& e) {
    log().warn(std::string("the stored conversation could not be read: ") + e.what());
    return;
  }
  if (!raw) return;
  std::vector<GroupMessage> loaded;
  bool readable = false;
  if (auto json = parse_json(*raw); json && json->is_array()) {
    readable = true;
    loaded.reserve(json->size());
    for (const auto& item : *json) {
      auto m = group_message_from_json(item);
      if (!m) {
        readable = false;
        break;
      }
      loaded.push_back(std::move(*m));
    }
  }
  if (readable) {
    messages_ = std::move(loaded);
    return;
  }
  // Start empty, but keep the damaged value where the next save cannot
  // overwrite it.
  std::string aside;
  try {
    // `aside` stays empty when the set-aside throws, and then the original value is left in place.
    aside = keep_unreadable(deps_.store, kGroupChatKey, *raw, deps_.loop.now());
  } catch (const std::exception&) {
  }
  if (!aside.empty()) {
    try {
      // Removed only once a copy exists elsewhere.
      deps_.store.removeItem(kGroupChatKey);
    } catch (const std::exception&) {
    }
    log().warn("the stored conversation is unreadable; it was kept under " + aside +
               " and the chat starts empty");
  } else {
    log().warn("the stored conversation is unreadable and could not be set aside; the chat starts empty");
  }
}

const std::vector<GroupMessage>& GroupChat::messages() {
  ensureLoaded();
  return messages_;
}

// `stored_` caches the JSON text of the first `storedCount_` messages. If that cache is empty or
// covers more messages than exist, it is rebuilt from "["; otherwise the closing "]" is dropped
// and only new messages are appended. For example, "[a,b]" plus a third message becomes "[a,b,c]".
// This works because messages change only by push, pop and clear.
void GroupChat::save(bool required) {
  // The stored text is kept and extended by the new message, so a long
  // conversation is not encoded afresh for every message.
  std::string before = stored_;
  size_t beforeCount = storedCount_;
  if (stored_.empty() || storedCount_ > messages_.size()) {
    stored_ = "[";
    storedCount_ = 0;
  } else {
    stored_.pop_back();  // "]"
  }
  for (; storedCount_ < messages_.size(); ++storedCount_) {
    if (storedCount_ > 0) stored_ += ',';
    // The replace handler keeps invalid UTF-8 in a message from throwing.
    stored_ += to_json(messages_[storedCount_]).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  stored_ += ']';
  if (required) {
    try {
      set_item(deps_.store, kGroupChatKey, stored_);
    } catch (...) {
      // A refused required write restores the cache and rethrows so `append` can drop the message.
      stored_ = std::move(before);
      storedCount_ = beforeCount;
      throw;
    }
    saveFailed_ = false;
    return;
  }
  // A refused optional write is logged once until a later save succeeds. The cache keeps the
  // message, so the next save writes it again.
  if (try_set_item(deps_.store, kGroupChatKey, stored_)) {
    saveFailed_ = false;
  } else if (!saveFailed_) {
    saveFailed_ = true;
    log().warn("the conversation could not be saved");
  }
}

// The message is popped if the save throws. The revision and the event come only after the save
// succeeds. The Change points at the vector's last element, which is valid only until the list
// changes again.
void GroupChat::append(GroupMessage message, std::optional<std::string> revealed, bool required) {
  messages_.push_back(std::move(message));
  try {
    save(required);
  } catch (...) {
    messages_.pop_back();
    throw;
  }
  ++revision_;
  if (onChange_) {
    onChange_(Change{Change::Kind::Appended, messages_.size() - 1, &messages_.back(), revision_, std::move(revealed)});
  }
}

std::string GroupChat::apiKey() const {
  auto key = deps_.readApiKey ? deps_.readApiKey() : std::nullopt;
  return key.value_or(std::string());
}

int64_t GroupChat::delay(int64_t base, int64_t spread) {
  // With `uniform()` at 0.5, `delay(800, 400)` gives 800 + 200 = 1000 ms.
  return base + static_cast<int64_t>(std::floor(deps_.random.uniform() * static_cast<double>(spread)));
}

void GroupChat::keep(TaskHandle task) {
  // Finished handles are pruned on every call, and a task already done is not kept.
  std::erase_if(pending_, [](const TaskHandle& t) { return t.done(); });
  if (!task.done()) pending_.push_back(std::move(task));
}

size_t GroupChat::pendingCount() {
  std::erase_if(pending_, [](const TaskHandle& t) { return t.done(); });
  return pending_.size();
}

// Reads the saved roles from the store on every call. The prompt gets up to `kWindow` messages
// before `index`, with the message at `index` passed on its own; were `kWindow` 20, index 25 would
// take messages 5 to 24.
std::vector<ChatMessage> GroupChat::promptFor(const std::string& agentId, size_t index) {
  Json stored = read_json(deps_.store, kAgentRolesKey, Json::object());
  std::string saved;
  if (stored.is_object()) {
    auto it = stored.find(agentId);
    if (it != stored.end() && it->is_string()) saved = it->get<std::string>();
  }
  const TeamMember* member = find_member(agentId);
  std::string_view name = member ? member->name : std::string_view(agentId);
  size_t from = index > kWindow ? index - kWindow : 0;
  std::vector<GroupMessage> window(messages_.begin() + static_cast<ptrdiff_t>(from),
                                   messages_.begin() + static_cast<ptrdiff_t>(index));
  return build_prompt(name, effective_role(agentId, saved), window, messages_[index]);
}

void GroupChat::sendMessage(const std::string& text) {
  ensureLoaded();
  const TeamMember* boss = find_member(kBossId);
  GroupMessage m;
  m.id = generate_id("grp_", deps_.loop.now(), deps_.random);
  m.agentId = std::string(kBossId);
  // Relies on the roster containing the boss.
  m.agentName = std::string(boss->name);
  m.agentIcon = std::string(boss->icon);
  m.content = text;
  m.timestamp = deps_.loop.now();
  m.mentions = parse_mentions(text, mentionCandidates());
  // The user's own message counts only once it is stored: a refused write
  // raises and nobody answers a message that would be gone after a restart.
  append(std::move(m), std::nullopt, true);

  // Read after `append` so the index is that of the stored message.
  const size_t index = messages_.size() - 1;
  const GroupMessage& sent = messages_[index];
  const uint64_t generation = generation_;

  if (sent.mentions.empty()) {
    std::string trimmed = trim_whitespace(sent.content);
    bool discussion = is_discussion_call(trimmed);
    bool greeting = is_greeting(trimmed);
    auto prompt = promptFor(std::string(kDispatcherId), index);
    // The prompt is built first, but without a key only the dispatcher's no-key text is posted and
    // no task starts.
    if (apiKey().empty()) {
      addAgentMessage(std::string(kDispatcherId), std::string(kNoKeyDispatcherText));
      return;
    }
    // The probe for canned lines runs alongside the dispatcher's own answer.
    if (greeting || discussion) {
      keep(spawn([this, prompt, discussion, generation]() { return gate(prompt, discussion, generation); }));
    }
    std::string query = sent.content;
    keep(spawn([this, prompt = std::move(prompt), query = std::move(query), generation]() {
      return answer(std::string(kDispatcherId), prompt, query, generation);
    }));
    return;
  }

  std::vector<std::string> mentions = sent.mentions;
  // The note is spawned even when only the boss or dispatcher is named; an empty note posts
  // nothing.
  keep(spawn([this, mentions, generation]() { return note(mentions, generation); }));
  size_t started = 0;
  for (const auto& id : mentions) {
    // The boss and the dispatcher never answer and do not count toward the cap.
    if (id == kBossId || id == kDispatcherId) continue;
    // One message may name an agent hundreds of times; each answer is a paid request.
    if (started == kMaxAnswersPerMessage) break;
    ++started;
    auto prompt = promptFor(id, index);
    // `messages_` can grow between iterations, so the message is reached by index rather than
    // through `sent`.
    std::string query = messages_[index].content;
    keep(spawn([this, id, prompt = std::move(prompt), query = std::move(query), generation]() {
      return answer(id, prompt, query, generation);
    }));
  }
}

Task<void> GroupChat::note(std::vector<std::string> mentions, uint64_t generation) {
  co_await deps_.loop.sleep(delay(600, 400));
  // A chat cleared during the wait gets no note.
  if (generation != generation_) co_return;
  std::string text = coordination_note(mentions);
  if (!text.empty()) addAgentMessage(std::string(kDispatcherId), text);
}

// A probe request capped at 100 tokens. If it succeeds, each canned speaker posts one of the first
// three lines of its set, the first after 400 ms and the rest 700 ms apart. The generation is
// checked after every wait.
Task<void> GroupChat::gate(std::vector<ChatMessage> prompt, bool discussion, uint64_t generation) {
  co_await deps_.loop.sleep(200);
  if (generation != generation_) co_return;
  std::string key = apiKey();
  if (key.empty()) co_return;
  bool ok = false;
  try {
    CompleteChatOptions options;
    options.max_tokens = 100;
    options.max_body_bytes = kMaxReplyBodyBytes;
    // Only whether the model answers matters; the reply itself is not shown.
    (void)co_await with_time_limit(deps_.loop, deps_.complete(std::move(prompt), key, kModel, options),
                                   kAnswerDeadlineMs);
    ok = true;
  } catch (const CancelledError&) {
    // Cancellation propagates instead of counting as a failed probe.
    throw;
  } catch (const std::exception&) {
  }
  if (!ok) co_return;
  int64_t wait = 400;
  for (auto speaker : kCannedSpeakers) {
    co_await deps_.loop.sleep(wait);
    wait = 700;
    if (generation != generation_) co_return;
    const auto& lines = canned_lines(speaker, discussion);
    addAgentMessage(std::string(speaker), std::string(lines[deps_.random.between(0, 2)]));
  }
}

Task<void> GroupChat::answer(std::string agentId, std::vector<ChatMessage> prompt, std::string query,
                             uint64_t generation) {
  // The key is checked before the wait and again after it, since it may be removed in between.
  if (apiKey().empty()) {
    addAgentMessage(agentId, std::string(kNoKeyAgentText));
    co_return;
  }
  // The mark lasts until the coroutine ends, including early returns and cancellation.
  TypingMark typing(*this, agentId, generation);
  co_await deps_.loop.sleep(delay(800, 400));
  if (generation != generation_) co_return;
  std::string key = apiKey();
  if (key.empty()) {
    addAgentMessage(agentId, std::string(kNoKeyAgentText));
    co_return;
  }
  std::vector<GroupMessageSource> sources;
  // Grounding may replace the last prompt message with knowledge-backed text and attach its
  // sources.
  if (deps_.ground && !prompt.empty()) {
    try {
      if (auto grounded = deps_.ground(query, prompt.back().content, agentId)) {
        prompt.back().content = std::move(grounded->content);
        sources = std::move(grounded->sources);
      }
    } catch (const std::exception& e) {
      // The answer goes ahead without knowledge rather than not at all.
      log().warn(std::string("knowledge search failed: ") + e.what());
    }
  }
  std::string reply;
  bool ok = false;
  try {
    CompleteChatOptions options;
    options.max_tokens = 300;
    options.max_body_bytes = kMaxReplyBodyBytes;
    reply = co_await with_time_limit(deps_.loop, deps_.complete(std::move(prompt), key, kModel, options),
                                     kAnswerDeadlineMs);
    ok = true;
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
  }
  // A reply that lands after a clear is dropped.
  if (generation != generation_) co_return;
  std::string text = ok ? trim_whitespace(reply) : std::string();
  // A failed request, an empty reply or one longer than `kMaxReplyBytes` (counted in bytes) is
  // replaced by the apology.
  if (text.empty() || text.size() > kMaxReplyBytes) {
    addAgentMessage(agentId, std::string(kApologyText));
    co_return;
  }
  addAgentMessage(agentId, text, std::move(sources));
}

// An unknown agent posts nothing. Posting makes the agent visible again in every open filter that
// hid them, and `revealed` tells listeners which agent that was. The save is optional, so a
// refused write does not drop the message.
void GroupChat::addAgentMessage(const std::string& agentId, const std::string& text,
                                std::vector<GroupMessageSource> sources) {
  ensureLoaded();
  const TeamMember* member = find_member(agentId);
  if (!member) return;
  std::optional<std::string> revealed;
  for (auto& [id, entries] : filters_) {
    for (auto& e : entries) {
      if (e.agentId == agentId && !e.visible) {
        e.visible = true;
        revealed = agentId;
      }
    }
  }
  GroupMessage m = memberMessage(*member, agentId, text);
  m.mentions = parse_mentions(text, mentionCandidates());
  m.sources = std::move(sources);
  append(std::move(m), std::move(revealed));
}

GroupMessage GroupChat::memberMessage(const TeamMember& member, const std::string& agentId, const std::string& text) {
  GroupMessage m;
  m.id = generate_id("grp_", deps_.loop.now(), deps_.random);
  m.agentId = agentId;
  m.agentName = std::string(member.name);
  m.agentIcon = std::string(member.icon);
  m.content = text;
  m.timestamp = deps_.loop.now();
  return m;
}

void GroupChat::addExternalMessage(const std::string& text, const std::string& agentId) {
  ensureLoaded();
  const TeamMember* member = find_member(agentId);
  if (!member) return;
  // External messages parse no mentions and reveal no filter.
  GroupMessage m = memberMessage(*member, agentId, text);
  m.isExternal = true;
  append(std::move(m), std::nullopt);
}

void GroupChat::clearChat() {
  ensureLoaded();
  // The generation is bumped before cancelling, so a task that still resumes sees the mismatch.
  ++generation_;
  for (auto& t : pending_) t.cancel();
  pending_.clear();
  typing_.clear();
  messages_.clear();
  // The cache is reset so the next save starts again from "[".
  stored_.clear();
  storedCount_ = 0;
  ++revision_;
  try {
    // A failed removal is only logged; the chat stays cleared in memory.
    deps_.store.removeItem(kGroupChatKey);
  } catch (const std::exception& e) {
    log().warn(std::string("the stored conversation could not be removed: ") + e.what());
  }
  if (onChange_) onChange_(Change{Change::Kind::Cleared, 0, nullptr, revision_, std::nullopt});
}

GroupChat::FilterId GroupChat::openFilter() {
  // At the cap, the entry at the start of `filters_` is dropped to make room.
  if (filters_.size() >= kMaxOpenFilters) filters_.erase(filters_.begin());
  std::vector<FilterEntry> entries;
  // A new filter shows every roster member; ids only increase.
  for (const auto& m : kTeamRoster) entries.push_back(FilterEntry{std::string(m.id), true});
  FilterId id = nextFilter_++;
  filters_.emplace(id, std::move(entries));
  return id;
}

void GroupChat::closeFilter(FilterId id) { filters_.erase(id); }

// False for an unknown filter or an agent not in it.
bool GroupChat::toggleFilter(FilterId id, const std::string& agentId) {
  auto it = filters_.find(id);
  if (it == filters_.end()) return false;
  for (auto& e : it->second) {
    if (e.agentId == agentId) {
      e.visible = !e.visible;
      return true;
    }
  }
  return false;
}

std::vector<GroupChat::FilterEntry> GroupChat::filters(FilterId id) const {
  auto it = filters_.find(id);
  return it == filters_.end() ? std::vector<FilterEntry>{} : it->second;
}

// An unknown filter or agent counts as shown.
bool GroupChat::shows(FilterId id, const std::string& agentId) const {
  auto it = filters_.find(id);
  if (it == filters_.end()) return true;
  for (const auto& e : it->second)
    if (e.agentId == agentId) return e.visible;
  return true;
}

}  // namespace orlinde
