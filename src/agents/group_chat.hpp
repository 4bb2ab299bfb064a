// `GroupChat`: the one group conversation of the run between the boss and the
// team. It keeps the message list (loaded lazily from "orlinde-group-chat"
// and written back whole after every change), works out whom a message of
// the boss addresses, and paces the answers: the dispatcher "ling" answers
// unaddressed messages (greetings and calls for discussion also draw canned
// lines from four agents, once a gate request has succeeded), while
// mentioned agents answer through the model after ling's coordination note.
// Every delay comes from the loop's clock and the injected random source.
//
// Bounds that keep a busy chat cheap and a cleared one clean: at most `kMaxAnswersPerMessage`
// model answers start for one message, and answers still pending when the
// chat is cleared are cancelled and never land in the new conversation.
//
// Member filters belong to the pages: each open page holds one (all visible
// at first); an agent's new message makes that agent visible again in all.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/group_message.hpp"
#include "agents/mentions.hpp"
#include "agents/roster.hpp"
#include "models/chat_message.hpp"
#include "models/deepseek_client.hpp"
#include "platform/event_loop.hpp"
#include "platform/random.hpp"
#include "platform/task.hpp"

namespace orlinde {

class LocalStore;

inline constexpr const char* kGroupChatKey = "orlinde-group-chat";
// An unreadable stored conversation is moved here (suffix: the time in ms).
inline constexpr const char* kGroupChatUnreadablePrefix = "orlinde-group-chat.unreadable-";

class GroupChat {
 public:
  static constexpr size_t kWindow = 10;
  static constexpr size_t kMaxAnswersPerMessage = 10;
  // Longer model replies are treated as failed (the limit is far above what
  // 300 tokens can produce).
  static constexpr size_t kMaxReplyBytes = 64 * 1024;
  // The reply body is cut off as it arrives past this size: a JSON reply
  // carrying `kMaxReplyBytes` of text, every character escaped, fits in it.
  static constexpr size_t kMaxReplyBodyBytes = 8 * kMaxReplyBytes;
  // An answer not in by then (a peer that stalls or trickles) is given up
  // with the apology.
  static constexpr int64_t kAnswerDeadlineMs = 90000;

  using CompleteFn = std::function<Task<std::string>(std::vector<ChatMessage> messages, std::string apiKey,
                                                     std::string model, CompleteChatOptions options)>;
  // A prompt text grounded in the knowledge base, with the sources it quotes.
  struct Grounding {
    std::string content;
    std::vector<GroupMessageSource> sources;
  };
  // Grounds `prompt` (the last message of an answer's prompt) in what agent
  // `agentId` may read, for the question `query`; nullopt leaves it as it is.
  using GroundFn = std::function<std::optional<Grounding>(const std::string& query, const std::string& prompt,
                                                          const std::string& agentId)>;

  struct Deps {
    EventLoop& loop;
    Random& random;
    LocalStore& store;
    // The stored DeepSeek key, read before each request; nullopt or empty: none.
    std::function<std::optional<std::string>()> readApiKey;
    CompleteFn complete;
    GroundFn ground;  // may be empty
  };

  struct Change {
    // Typing: the set of agents whose answer is pending changed (`typing()`).
    enum class Kind { Appended, Cleared, Typing } kind;
    size_t index = 0;                         // of the appended message
    const GroupMessage* message = nullptr;    // the appended message
    uint64_t revision = 0;                    // of the list after the change
    // The agent an appended message made visible again in some filter.
    std::optional<std::string> revealed;
    std::vector<std::string> typing;  // of a Typing change: `typing()` after it
  };

  struct FilterEntry {
    std::string agentId;
    bool visible = true;
  };
  using FilterId = uint64_t;
  static constexpr size_t kMaxOpenFilters = 32;

  GroupChat(Deps deps, std::function<void(const Change&)> onChange = {});
  ~GroupChat();
  GroupChat(const GroupChat&) = delete;
  GroupChat& operator=(const GroupChat&) = delete;

  // Raises the store's error (StoreFullError, StoreError) when the message
  // cannot be stored; nothing is then added or answered.
  void sendMessage(const std::string& text);
  void addAgentMessage(const std::string& agentId, const std::string& text,
                       std::vector<GroupMessageSource> sources = {});
  void addExternalMessage(const std::string& text, const std::string& agentId);
  void clearChat();

  const std::vector<GroupMessage>& messages();
  // Grows with every change of the list.
  uint64_t revision() const { return revision_; }

  // A filter for one page, all members visible. Opening more than
  // `kMaxOpenFilters` forgets the oldest (a page that vanished unannounced).
  FilterId openFilter();
  void closeFilter(FilterId id);
  // False when the filter or the member is unknown.
  bool toggleFilter(FilterId id, const std::string& agentId);
  // Empty for an unknown filter.
  std::vector<FilterEntry> filters(FilterId id) const;
  // Whether `agentId`'s messages show through filter `id` (true when unknown).
  bool shows(FilterId id, const std::string& agentId) const;

  // The roster as mention candidates, in roster order.
  static std::span<const MentionCandidate> mentionCandidates();

  // Answers and timers still running (tests).
  size_t pendingCount();

  // The agents whose model answer is pending, in roster order, each once.
  std::vector<std::string> typing() const;

 private:
  void ensureLoaded();
  // A message of `member` stamped now, with a fresh id.
  GroupMessage memberMessage(const TeamMember& member, const std::string& agentId, const std::string& text);
  // With `required`, a refused write raises the store's error and leaves
  // the list as it was; otherwise it is logged once and the list goes on.
  void append(GroupMessage message, std::optional<std::string> revealed, bool required = false);
  void save(bool required = false);
  std::string apiKey() const;
  std::vector<ChatMessage> promptFor(const std::string& agentId, size_t index);
  void keep(TaskHandle task);
  Task<void> answer(std::string agentId, std::vector<ChatMessage> prompt, std::string query, uint64_t generation);
  Task<void> gate(std::vector<ChatMessage> prompt, bool discussion, uint64_t generation);
  Task<void> note(std::vector<std::string> mentions, uint64_t generation);
  int64_t delay(int64_t base, int64_t spread);
  void setTyping(const std::string& agentId, int change);
  class TypingMark;

  Deps deps_;
  std::function<void(const Change&)> onChange_;
  std::vector<GroupMessage> messages_;
  std::string stored_;     // the stored text of the first `storedCount_` messages
  size_t storedCount_ = 0;
  bool loaded_ = false;
  bool saveFailed_ = false;
  uint64_t revision_ = 1;
  uint64_t generation_ = 0;
  std::vector<TaskHandle> pending_;
  std::map<FilterId, std::vector<FilterEntry>> filters_;
  std::map<std::string, int> typing_;  // answers pending per agent
  bool closing_ = false;
  FilterId nextFilter_ = 1;
};

}  // namespace orlinde
