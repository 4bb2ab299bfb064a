// The single-assistant ("classic") chat: one conversation for the whole run,
// answered by the streamed model request, kept under "orlinde_messages".
//
// What it guarantees beyond the plain send/stream/store cycle:
// - The request is the system prompt plus the newest messages that fit the
//   character budget ("orlinde-chat-context-chars", default 32000); the whole
//   conversation stays stored and shown.
// - The conversation is written on every new message, at the end of a reply
//   and at most every 500 ms while one streams (not on every piece).
// - The page gets one event per change: a message added, new text of a reply
//   (the newly settled Markdown blocks and the change of the open tail,
//   already rendered; pieces arriving within 50 ms go together), a message
//   finished, the chat cleared. Every event carries a revision.
// - A reply longer than `kMaxReplyBytes` is cut there and ends as done with
//   `truncated` set (stored with the record; the page shows a notice).
// - The stream's handle is kept: `stopReply`, `clearChat` and destruction
//   abort it, and callbacks carry their reply's id, so a late end of one
//   reply never touches the next.
// - A stored value that is not a conversation is set aside under another key
//   (never deleted) and the chat starts empty.
// Thread: loop thread only; callbacks arrive on the loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/knowledge_switch.hpp"
#include "agents/markdown.hpp"
#include "models/chat_message.hpp"
#include "models/chat_stream.hpp"
#include "models/model_router.hpp"
#include "platform/event_loop.hpp"
#include "platform/json.hpp"

namespace orlinde {

class LocalStore;
class Random;

inline constexpr const char* kChatMessagesKey = "orlinde_messages";
inline constexpr const char* kChatBudgetKey = "orlinde-chat-context-chars";
inline constexpr int64_t kDefaultChatBudgetChars = 32000;
inline constexpr int64_t kStreamSaveIntervalMs = 500;
inline constexpr int64_t kStreamRenderIntervalMs = 50;
inline constexpr size_t kMaxReplyBytes = 1024 * 1024;

// The fixed system prompt; never stored.
const ChatMessage& chat_system_prompt();

// A started streamed request, reduced to what the chat needs of it.
struct ReplyStream {
  std::function<void()> abort;
};
using StreamChatFn =
    std::function<ReplyStream(std::vector<ChatMessage> messages, const ModelRoute& route, ChatCallbacks)>;

// The request for a conversation: the system prompt, then the newest
// messages not streaming whose contents fit `budgetChars` (counted in code
// points), in order. The newest message is always included.
std::vector<ChatMessage> build_chat_request(const std::vector<ChatMessage>& conversation, int64_t budgetChars);

class SingleChat {
 public:
  struct Deps {
    EventLoop& loop;
    LocalStore& store;
    Random& random;
    // Where a message would go now: the picked model's provider, with its
    // key. Not ready (no key, or a provider not configured): nothing is sent.
    std::function<ModelRoute()> route;
    StreamChatFn streamChat;
    KnowledgeSwitch& knowledge;
    // Delivers an event to the page.
    std::function<void(const std::string& event, const Json& payload)> emit;
  };
  static constexpr const char* kEvent = "agents.chatEvent";

  explicit SingleChat(Deps deps);
  ~SingleChat();
  SingleChat(const SingleChat&) = delete;
  SingleChat& operator=(const SingleChat&) = delete;

  // Does nothing while the picked model's provider is not ready or a reply
  // streams.
  void sendMessage(const std::string& text);
  // Ends the streaming reply, keeping what arrived (status "done").
  void stopReply();
  void clearChat();

  // Everything the page draws: {revision, hasKey, route: {provider,
  // providerLabel, model, ready, local}, isStreaming, knowledge, olderCount,
  // messages: [{id, role, content, timestamp, status, html, tail, sources,
  // model, provider, truncated}]}: the newest `limit` messages (all without one)
  // and how many come before them. A reply names the model that answered it
  // (and "gateway" as its provider when the gateway did).
  Json view(std::optional<size_t> limit = std::nullopt);
  // The up to `limit` messages before the one with `beforeId`, oldest first:
  // {messages, olderCount}. Nothing when that message is gone.
  Json olderMessages(const std::string& beforeId, size_t limit);

  const std::vector<ChatMessage>& messages();
  bool isStreaming() const { return !streamingId_.empty(); }

 private:
  struct Entry {
    ChatMessage message;
    std::vector<KnowledgeSource> sources;
    // Who answered a reply ("" in records written before replies said so).
    std::string model;
    std::string provider;
    // Rendered content: whole, or while streaming the settled part and the
    // open tail.
    std::string html;
    std::string tail;
    bool rendered = false;
    bool truncated = false;  // cut at kMaxReplyBytes
    std::unique_ptr<MarkdownStream> stream;
  };

  void load();
  void save();
  void scheduleSave();
  void cancelSaveTimer();
  Entry* find(const std::string& id);
  void renderWhole(Entry& e);
  Json messageView(Entry& e);
  void announce(const std::string& kind, Json payload);
  void onDelta(const std::string& id, const std::string& piece);
  bool flushPieces(const std::string& id);
  void armRenderTimer(const std::string& id);
  void onEnd(const std::string& id, std::optional<std::string> errorText);
  int64_t budget();

  Deps deps_;
  bool loaded_ = false;
  std::vector<Entry> entries_;
  std::vector<ChatMessage> plain_;  // messages() snapshot
  std::string streamingId_;
  ReplyStream stream_;
  TimerId saveTimer_ = 0;
  TimerId renderTimer_ = 0;
  bool dirty_ = false;
  int64_t revision_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Stored form of one entry: the record, plus its sources and the model and
// provider that answered it, when it has them, and `truncated` when it was cut.
Json chat_record(const ChatMessage& message, const std::vector<KnowledgeSource>& sources,
                 const std::string& model = "", const std::string& provider = "", bool truncated = false);

}  // namespace orlinde
