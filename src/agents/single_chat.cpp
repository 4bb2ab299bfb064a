/*
 * Runs the single-agent chat. The conversation is kept as entries in memory, saved as a JSON array
 * under kChatMessagesKey, and each change is announced to the page with a rising revision.
 * sendMessage appends a user entry and a streaming reply entry, then starts the stream with a
 * request trimmed to the character budget; pieces go to onDelta, and onEnd finishes the reply,
 * renders it whole and saves. Timers batch rendering through flushPieces and saving through
 * scheduleSave. Every timer and stream callback checks the shared `alive_` flag, and sendMessage,
 * clearChat, view, olderMessages and messages call load() first, so the store is read once,
 * lazily.
 */
#include "agents/single_chat.hpp"

#include <algorithm>

#include "app/local_store.hpp"
#include "app/store_json.hpp"
#include "logging/logger.hpp"
#include "platform/random.hpp"

namespace orlinde {
namespace {

// Counts bytes that are not continuation bytes, which equals the code points of valid UTF-8; a
// three-byte character counts once.
int64_t code_points(const std::string& s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool one_of(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// Integers get their own test because the JSON library keeps signed and unsigned integers as
// different types. is_number_integer accepts both, so a timestamp parsed as unsigned still passes.
bool member_is(const Json& o, const char* name, Json::value_t type) {
  auto it = o.find(name);
  if (it == o.end()) return false;
  if (type == Json::value_t::number_integer) return it->is_number_integer();
  return it->type() == type;
}

struct StoredRecord {
  ChatMessage message;
  std::vector<KnowledgeSource> sources;
  std::string model;
  std::string provider;
  bool truncated = false;
};

// An absent or non-string member gives an empty string, which chat_record then leaves out.
std::string optional_text(const Json& r, const char* name) {
  auto it = r.find(name);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One stored record, or nothing when it is not one the chat wrote.
std::optional<StoredRecord> parse_record(const Json& r) {
  // Every required member must be present with the right type, and role and status must be values
  // the chat writes; otherwise the record is rejected.
  if (!r.is_object() || !member_is(r, "id", Json::value_t::string) || !member_is(r, "role", Json::value_t::string) ||
      !member_is(r, "content", Json::value_t::string) || !member_is(r, "timestamp", Json::value_t::number_integer) ||
      !member_is(r, "status", Json::value_t::string)) {
    return std::nullopt;
  }
  ChatMessage m;
  m.id = r["id"].get<std::string>();
  m.role = r["role"].get<std::string>();
  m.content = r["content"].get<std::string>();
  m.timestamp = r["timestamp"].get<int64_t>();
  m.status = r["status"].get<std::string>();
  if (!one_of(m.role, {"user", "assistant", "system"}) || !one_of(m.status, {"done", "streaming", "error"})) {
    return std::nullopt;
  }
  std::vector<KnowledgeSource> sources;
  auto it = r.find("sources");
  if (it != r.end() && it->is_array()) {
    for (const Json& s : *it) {
      if (s.is_object() && member_is(s, "filePath", Json::value_t::string) &&
          member_is(s, "title", Json::value_t::string)) {
        // Sources lacking a string filePath and title are dropped one by one without failing the
        // record. The third field is not stored, so it comes back empty.
        sources.push_back({s["filePath"].get<std::string>(), s["title"].get<std::string>(), ""});
      }
    }
  }
  bool truncated = false;
  // An absent or non-boolean "truncated" reads as false.
  if (auto cut = r.find("truncated"); cut != r.end() && cut->is_boolean()) truncated = cut->get<bool>();
  return StoredRecord{std::move(m), std::move(sources), optional_text(r, "model"), optional_text(r, "provider"), truncated};
}

// Only filePath and title are written, matching what parse_record reads back.
Json sources_json(const std::vector<KnowledgeSource>& sources) {
  Json out = Json::array();
  for (const auto& s : sources) out.push_back(Json{{"filePath", s.filePath}, {"title", s.title}});
  return out;
}

// Length in UTF-16 code units (the page's string offsets) of UTF-8 text.
size_t utf16_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // A lead byte of 0xF0 or above starts a code point beyond the BMP, which UTF-16 writes as a
    // surrogate pair. A four-byte emoji counts 2; a three-byte CJK character counts 1.
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// The longest common start of two texts, ending on a code point boundary.
size_t common_prefix(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  // After the byte mismatch, i backs up while either text has a continuation byte at i. "é" (C3
  // A9) against "è" (C3 A8) mismatches at 1, where both hold continuation bytes, so the result is
  // 0.
  size_t i = std::mismatch(a.begin(), a.begin() + static_cast<ptrdiff_t>(n), b.begin()).first - a.begin();
  while (i > 0 && ((i < a.size() && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) ||
                   (i < b.size() && (static_cast<unsigned char>(b[i]) & 0xC0) == 0x80))) {
    --i;
  }
  return i;
}

// The longest start of `s` of at most `max` bytes that ends on a code point boundary.
size_t fitting_prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  // s[i] is the first byte left out; stepping back past continuation bytes cuts before the whole
  // character. With max 4 and two three-byte characters, s[4] is a continuation byte and s[3] a
  // lead byte, so 3 bytes fit.
  size_t i = max;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

}  // namespace

// Built once on first call; its id and timestamp 0 mark it as not part of the stored conversation.
const ChatMessage& chat_system_prompt() {
  static const ChatMessage prompt{"system_prompt", "system",
                                  "你是 Orlinde AI 桌面助手。\n"
                                  "- 保持回答简洁、专业，直接解决问题\n"
                                  "- 不要介绍自己的知识截止日期\n"
                                  "- 不要说自己\"免费\"或\"收费\"，用户通过 API Key 使用\n"
                                  "- 不要主动提其他AI公司或产品\n"
                                  "- 中文用简体，语气自然友好\n"
                                  "- 遇到不确定的问题直接说不知道，不编造",
                                  0, "done"};
  return prompt;
}

// Walks from the newest message back, counting code points, and stops at the first message that
// would exceed the budget. The newest non-streaming message is kept even if it alone is over.
// Example: budget 100, sizes oldest to newest 30, 50, 40. Taking 40 then 50 makes 90; 30 would
// make 120. The request is the prompt, then 50, then 40.
std::vector<ChatMessage> build_chat_request(const std::vector<ChatMessage>& conversation, int64_t budgetChars) {
  std::vector<const ChatMessage*> picked;
  int64_t used = 0;
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    if (it->status == "streaming") continue;
    int64_t n = code_points(it->content);
    // Stop at the first message that does not fit: an older, shorter one
    // taken instead would leave a gap in the conversation.
    if (!picked.empty() && used + n > budgetChars) break;
    used += n;
    picked.push_back(&*it);
  }
  // The system prompt goes first and is not counted against the budget.
  std::vector<ChatMessage> request{chat_system_prompt()};
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) request.push_back(**it);
  return request;
}

// Optional members are written only when set, so a plain message's record is just the to_json form
// of its ChatMessage.
Json chat_record(const ChatMessage& message, const std::vector<KnowledgeSource>& sources, const std::string& model,
                 const std::string& provider, bool truncated) {
  Json r;
  to_json(r, message);
  if (!sources.empty()) r["sources"] = sources_json(sources);
  if (!model.empty()) r["model"] = model;
  if (!provider.empty()) r["provider"] = provider;
  if (truncated) r["truncated"] = true;
  return r;
}

SingleChat::SingleChat(Deps deps) : deps_(std::move(deps)) {}

// alive_ is cleared first, so any timer or stream callback that still fires returns at once.
// streamingId_ is cleared before abort so no end reaches onEnd.
SingleChat::~SingleChat() {
  *alive_ = false;
  cancelSaveTimer();
  if (renderTimer_) deps_.loop.clearTimeout(std::exchange(renderTimer_, 0));
  if (isStreaming()) {
    streamingId_.clear();
    if (stream_.abort) stream_.abort();
  }
  // A reply cut short by the end of the run is kept as far as it came.
  if (dirty_) save();
}

void SingleChat::load() {
  // loaded_ is set before reading, so a failed read is not retried and leaves the chat empty
  // without touching the store.
  if (loaded_) return;
  loaded_ = true;
  std::optional<std::string> raw;
  try {
    raw = deps_.store.getItem(kChatMessagesKey);
  } catch (const std::exception& e) {
    Logger("agents").warn(std::string("[SingleChat] stored conversation unreadable: ") + e.what());
    return;
  }
  if (!raw) return;
  // With exceptions off, invalid JSON parses to a discarded value, which is_array rejects.
  Json parsed = Json::parse(*raw, nullptr, false);
  std::vector<Entry> loaded;
  bool good = parsed.is_array();
  if (good) {
    // All or nothing: one unreadable record rejects the whole stored conversation rather than
    // being dropped alone.
    for (const Json& r : parsed) {
      auto rec = parse_record(r);
      if (!rec) {
        good = false;
        break;
      }
      Entry e;
      e.message = std::move(rec->message);
      e.sources = std::move(rec->sources);
      e.model = std::move(rec->model);
      e.provider = std::move(rec->provider);
      e.truncated = rec->truncated;
      loaded.push_back(std::move(e));
    }
  }
  if (good) {
    entries_ = std::move(loaded);
    return;
  }
  // Not a conversation this chat wrote: kept aside, never overwritten, and
  // the chat starts empty.
  std::string aside;
  try {
    aside = keep_unreadable(deps_.store, kChatMessagesKey, *raw, deps_.loop.now());
  } catch (const std::exception&) {
  }
  // An empty name returned by keep_unreadable, or an exception from it, counts as not kept.
  const bool kept = !aside.empty();
  Logger("agents").warn("[SingleChat] stored conversation is not readable; starting empty",
                        Json{{"keptAs", kept ? Json(aside) : Json(nullptr)}});
  // The stored value is removed only after a copy was kept; otherwise it stays under its key.
  if (kept) {
    try {
      deps_.store.removeItem(kChatMessagesKey);
    } catch (const std::exception&) {
    }
  }
}

void SingleChat::save() {
  // Cleared before writing and set again on failure, so a save that fails leaves the chat dirty.
  dirty_ = false;
  Json all = Json::array();
  for (const auto& e : entries_) all.push_back(chat_record(e.message, e.sources, e.model, e.provider, e.truncated));
  if (!try_write_json(deps_.store, kChatMessagesKey, all)) {
    // The conversation stays whole in memory; the next save tries again.
    dirty_ = true;
    Logger("agents").warn("[SingleChat] the conversation could not be saved");
  }
}

void SingleChat::scheduleSave() {
  // During streaming the first call arms one timer and later calls only mark dirty, so the store
  // is written at most once per kStreamSaveIntervalMs.
  dirty_ = true;
  if (saveTimer_) return;
  std::weak_ptr<bool> alive = alive_;
  saveTimer_ = deps_.loop.setTimeout(kStreamSaveIntervalMs, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    // Cleared before saving, so a save during this callback arms a fresh timer.
    saveTimer_ = 0;
    if (dirty_) save();
  });
}

void SingleChat::cancelSaveTimer() {
  if (saveTimer_) deps_.loop.clearTimeout(std::exchange(saveTimer_, 0));
}

SingleChat::Entry* SingleChat::find(const std::string& id) {
  for (auto& e : entries_) {
    if (e.message.id == id) return &e;
  }
  return nullptr;
}

void SingleChat::renderWhole(Entry& e) {
  // Drops the incremental stream state and renders the whole content. User entries keep no HTML,
  // since the page shows their text as typed.
  e.stream.reset();
  e.tail.clear();
  e.html = e.message.role == "user" ? std::string() : render_markdown(e.message.content);
  e.rendered = true;
}

Json SingleChat::messageView(Entry& e) {
  // Entries read from the store are rendered here, the first time the page asks for them.
  if (!e.rendered) renderWhole(e);
  const ChatMessage& m = e.message;
  Json v{{"id", m.id}, {"role", m.role}, {"timestamp", m.timestamp}, {"status", m.status}};
  // The page shows a user's text as it is and everything else as rendered HTML.
  if (m.role == "user") {
    v["content"] = m.content;
  } else {
    v["html"] = e.html;
    v["tail"] = e.tail;
  }
  if (!e.sources.empty()) v["sources"] = sources_json(e.sources);
  if (!e.model.empty()) v["model"] = e.model;
  if (!e.provider.empty()) v["provider"] = e.provider;
  if (e.truncated) v["truncated"] = true;
  return v;
}

void SingleChat::announce(const std::string& kind, Json payload) {
  payload["kind"] = kind;
  // Each event carries a revision one higher than the last, the same counter view() reports.
  payload["revision"] = ++revision_;
  payload["isStreaming"] = isStreaming();
  deps_.emit(kEvent, payload);
}

int64_t SingleChat::budget() {
  Json v = read_json(deps_.store, kChatBudgetKey, kDefaultChatBudgetChars);
  // A stored value that is not a positive integer falls back to the default.
  if (v.is_number_integer() && v.get<int64_t>() > 0) return v.get<int64_t>();
  return kDefaultChatBudgetChars;
}

void SingleChat::sendMessage(const std::string& text) {
  load();
  // Only one reply streams at a time; a send while streaming, or without a ready route, is dropped
  // without an event.
  if (isStreaming()) return;
  ModelRoute route = deps_.route();
  if (!route.ready()) return;

  GroundedQuestion grounded = deps_.knowledge.ground(text);
  int64_t now = deps_.loop.now();
  Entry user;
  user.message = {generate_id("msg_", now, deps_.random), "user", text, now, "done"};
  Entry reply;
  reply.message = {generate_id("msg_", now, deps_.random), "assistant", "", now, "streaming"};
  reply.sources = grounded.sources;
  reply.model = route.model;
  reply.provider = route.provider;
  reply.stream = std::make_unique<MarkdownStream>();
  // Marked rendered so messageView does not call renderWhole, which would drop the MarkdownStream
  // the reply needs.
  reply.rendered = true;
  std::string replyId = reply.message.id;

  // Built before the reply entry is added, so the request holds past messages and the new question
  // only.
  std::vector<ChatMessage> conversation;
  conversation.reserve(entries_.size() + 1);
  for (const auto& e : entries_) conversation.push_back(e.message);
  conversation.push_back(user.message);
  // The question goes out with its knowledge block; the stored text stays the user's.
  conversation.back().content = grounded.prompt;

  entries_.push_back(std::move(user));
  entries_.push_back(std::move(reply));
  streamingId_ = replyId;
  announce("append", Json{{"messages", Json::array({messageView(entries_[entries_.size() - 2]),
                                                    messageView(entries_.back())})}});
  // Saved at once, so the question is stored even if the reply never arrives.
  save();

  std::weak_ptr<bool> alive = alive_;
  auto live = [alive] { return !alive.expired() && *alive.lock(); };
  ChatCallbacks callbacks{
      [this, live, replyId](const std::string& piece) {
        if (live()) onDelta(replyId, piece);
      },
      [this, live, replyId](const std::string&) {
        if (live()) onEnd(replyId, std::nullopt);
      },
      [this, live, replyId](const Error& error) {
        if (live()) onEnd(replyId, std::string(error.what()));
      }};
  // budget() is read on each send, so a changed setting applies to the next question.
  ReplyStream started = deps_.streamChat(build_chat_request(conversation, budget()), route, std::move(callbacks));
  // Only if the reply did not already end while starting.
  if (streamingId_ == replyId) stream_ = std::move(started);
}

void SingleChat::onDelta(const std::string& id, const std::string& piece) {
  // Pieces for a reply that is no longer streaming (stopped, cleared or replaced) are ignored by
  // id.
  if (id != streamingId_ || piece.empty()) return;
  Entry* e = find(id);
  if (!e) return;
  // The room is clamped at zero, so the unsigned subtraction cannot wrap.
  size_t room = kMaxReplyBytes - std::min(kMaxReplyBytes, e->message.content.size());
  if (piece.size() > room) {
    // A reply this long is cut here, with a notice, rather than carried,
    // stored and sent back with every later question.
    e->message.content.append(piece, 0, fitting_prefix(piece, room));
    e->truncated = true;
    // stream_ is taken out before onEnd clears it, so the abort handle survives. abort runs after
    // the reply is finished, so any end it triggers is ignored.
    ReplyStream stream = std::exchange(stream_, {});
    onEnd(id, std::nullopt);
    if (stream.abort) stream.abort();
    return;
  }
  e->message.content += piece;
  scheduleSave();
  // The first piece after a pause is shown at once; pieces that follow within
  // one interval are rendered and announced together at its end, so a fast
  // stream costs the page one event per interval.
  if (renderTimer_) return;
  flushPieces(id);
  armRenderTimer(id);
}

// The timer re-arms only while flushPieces finds something new. A stalled stream lets it lapse,
// and the next piece is then shown at once.
void SingleChat::armRenderTimer(const std::string& id) {
  std::weak_ptr<bool> alive = alive_;
  renderTimer_ = deps_.loop.setTimeout(kStreamRenderIntervalMs, [this, alive, id] {
    if (alive.expired() || !*alive.lock()) return;
    renderTimer_ = 0;
    if (flushPieces(id)) armRenderTimer(id);
  });
}

bool SingleChat::flushPieces(const std::string& id) {
  // A pending timer is cleared, so a flush from onDelta or onEnd does not leave a second one
  // behind.
  if (renderTimer_) deps_.loop.clearTimeout(std::exchange(renderTimer_, 0));
  Entry* e = find(id);
  // After renderWhole the stream is null, so a finished reply flushes nothing.
  if (!e || !e->stream) return false;
  MarkdownStream::Update update = e->stream->update(e->message.content);
  std::string settled = joined(update.settled);
  if (settled.empty() && update.tail == e->tail) return false;
  // Only what changed goes out: the page keeps the first `tailKeep` UTF-16
  // units of its tail and appends `tailAdd`. A growing open block (a long
  // code fence) costs its new text, not its whole length, per event.
  size_t keep = settled.empty() ? common_prefix(e->tail, update.tail) : 0;
  Json event{{"id", id},
             {"settled", update.settled},
             {"tailKeep", utf16_length(std::string_view(e->tail).substr(0, keep))},
             {"tailAdd", update.tail.substr(keep)}};
  e->html += settled;
  e->tail = std::move(update.tail);
  announce("delta", std::move(event));
  return true;
}

void SingleChat::onEnd(const std::string& id, std::optional<std::string> errorText) {
  // Ends for another id, or arriving after stopReply or clearChat, are ignored.
  if (id != streamingId_) return;
  // Sends what arrived since the last flush before the stream state is dropped.
  flushPieces(id);
  streamingId_.clear();
  stream_ = {};
  cancelSaveTimer();
  if (Entry* e = find(id)) {
    if (errorText) {
      e->message.status = "error";
      // An error keeps any partial text; the error text is stored only when nothing arrived.
      if (e->message.content.empty()) e->message.content = *errorText;
    } else {
      e->message.status = "done";
    }
    // What the page built from deltas, compared below with the full render.
    std::string streamed = e->html + e->tail;
    renderWhole(*e);
    Json view = messageView(*e);
    // Usually the page already shows exactly this: no need to send it again.
    if (view.contains("html") && e->html == streamed) {
      view.erase("html");
      view.erase("tail");
    }
    announce("update", Json{{"message", view}});
  } else {
    // With the entry gone, the event carries only the new isStreaming.
    announce("state", Json::object());
  }
  save();
}

void SingleChat::stopReply() {
  if (!isStreaming()) return;
  std::string id = streamingId_;
  ReplyStream stream = std::exchange(stream_, {});
  // The stream ends with what arrived; whether its own end comes now or
  // later, the reply is finished here and the late end is ignored.
  onEnd(id, std::nullopt);
  if (stream.abort) stream.abort();
}

// Stops any stream without calling onEnd, so no final update or save runs. The stored key is
// removed rather than written empty.
void SingleChat::clearChat() {
  load();
  streamingId_.clear();
  ReplyStream stream = std::exchange(stream_, {});
  if (stream.abort) stream.abort();
  cancelSaveTimer();
  if (renderTimer_) deps_.loop.clearTimeout(std::exchange(renderTimer_, 0));
  // Cleared so neither the destructor nor a later save writes the old entries back.
  dirty_ = false;
  entries_.clear();
  try {
    deps_.store.removeItem(kChatMessagesKey);
  } catch (const std::exception& e) {
    Logger("agents").warn(std::string("[SingleChat] the stored conversation could not be removed: ") + e.what());
  }
  announce("clear", Json::object());
}

Json SingleChat::view(std::optional<size_t> limit) {
  load();
  ModelRoute route = deps_.route();
  // Keeps the newest `limit` entries: 30 entries with limit 20 start at 10 and report olderCount
  // 10. Without a limit, all entries are returned and olderCount is 0.
  size_t from = limit && entries_.size() > *limit ? entries_.size() - *limit : 0;
  Json messages = Json::array();
  for (size_t i = from; i < entries_.size(); ++i) messages.push_back(messageView(entries_[i]));
  return Json{{"revision", revision_},
              {"hasKey", route.ready()},
              {"route", Json{{"provider", route.provider},
                             {"providerLabel", route.providerLabel},
                             {"model", route.model},
                             {"ready", route.ready()},
                             {"local", route.local()}}},
              {"isStreaming", isStreaming()},
              {"knowledge", deps_.knowledge.view()},
              {"olderCount", from},
              {"messages", std::move(messages)}};
}

// Finds beforeId by linear search and returns up to `limit` entries just before it. An unknown id
// gives an empty list and olderCount 0. With beforeId at index 10 and limit 20, from is 0.
Json SingleChat::olderMessages(const std::string& beforeId, size_t limit) {
  load();
  size_t end = 0;
  while (end < entries_.size() && entries_[end].message.id != beforeId) ++end;
  if (end == entries_.size()) return Json{{"messages", Json::array()}, {"olderCount", 0}};
  size_t from = end > limit ? end - limit : 0;
  Json messages = Json::array();
  for (size_t i = from; i < end; ++i) messages.push_back(messageView(entries_[i]));
  return Json{{"messages", std::move(messages)}, {"olderCount", from}};
}

const std::vector<ChatMessage>& SingleChat::messages() {
  load();
  // The member is rebuilt on each call; the returned reference reflects the entries as of that
  // call.
  plain_.clear();
  for (const auto& e : entries_) plain_.push_back(e.message);
  return plain_;
}

}  // namespace orlinde
