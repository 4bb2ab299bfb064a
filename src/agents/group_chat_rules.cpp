/*
 * Text rules of the group chat, all working on the UTF-8 bytes. They tell greetings and calls for
 * discussion apart, pick an agent's canned lines and write the dispatcher's coordination note.
 * `build_prompt` assembles a model prompt from the system prompt, a window of earlier messages and
 * the message being answered.
 */
#include "agents/group_chat_rules.hpp"

#include "agents/roster.hpp"
#include "knowledge/convert/text_util.hpp"
#include "platform/text.hpp"

namespace orlinde {
namespace {

// Only ASCII letters, digits and underscore count, so every byte of a multi-byte UTF-8 character
// ends a word: "hello!" and "hi你好" count as greetings, "history" does not.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The lines of `text` as a pattern's "." sees them: line feed, carriage
// return, U+2028 and U+2029 end a line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Always yields at least one line, even for empty text, so `lines.back()` is safe; "a\r\nb"
  // gives "a", "", "b".
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    if (text[i] == '\n' || text[i] == '\r') {
      len = 1;
    } else if (text.compare(i, 3, "\u2028") == 0 || text.compare(i, 3, "\u2029") == 0) {
      len = 3;
    }
    if (len) {
      lines.push_back(text.substr(start, i - start));
      i += len;
      start = i;
    } else {
      ++i;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

constexpr std::array<std::string_view, 13> kGreetingOpenings{
    "大家好", "早上好", "下午好", "晚上好", "晚安", "早", "在吗", "同志们", "各位", "朋友们", "在不在", "哈喽", "嗨"};
constexpr std::array<std::string_view, 3> kGreetingWords{"hi", "hello", "hey"};

constexpr std::array<std::string_view, 3> kAudience{"大家", "各位", "你们"};
constexpr std::array<std::string_view, 9> kAskWords{"觉得", "怎么看", "想法", "建议", "意见",
                                                    "讨论", "议一议", "商量", "提提"};
constexpr std::array<std::string_view, 5> kQuestionWords{"觉得", "怎么看", "有什么想法", "有什么建议",
                                                         "有什么意见"};
constexpr std::array<std::string_view, 4> kQuestionEnds{"吗", "么", "？", "?"};

}  // namespace

// Chinese openings match as plain byte prefixes with no boundary check, so any text starting with
// "早" counts. An English word must be followed by the end of the text or a non-word byte.
bool is_greeting(std::string_view text) {
  for (auto opening : kGreetingOpenings)
    if (text.starts_with(opening)) return true;
  for (auto word : kGreetingWords) {
    if (ascii_istarts_with(text, word) && (text.size() == word.size() || !is_word_byte(text[word.size()]))) {
      return true;
    }
  }
  return false;
}

// Two rules. Any line with an ask word after its earliest audience word counts: for "大家觉得呢",
// `first` is 0 and the rest "觉得呢" holds "觉得". Otherwise the last line must end with a question
// ending and contain a question word before it.
bool is_discussion_call(std::string_view text) {
  auto lines = lines_of(text);
  for (auto line : lines) {
    size_t first = std::string_view::npos;
    // `npos` is the largest value, so audience words that are absent never win the minimum.
    for (auto w : kAudience) first = std::min(first, line.find(w));
    // Every audience word is two ideographs, six bytes.
    if (first != std::string_view::npos && contains_any(line.substr(first + 6), kAskWords)) return true;
  }
  std::string_view last = lines.back();
  for (auto end : kQuestionEnds) {
    if (last.ends_with(end) && contains_any(last.substr(0, last.size() - end.size()), kQuestionWords)) return true;
  }
  return false;
}

const std::array<std::string_view, 3>& canned_lines(std::string_view agentId, bool discussion) {
  static const std::array<std::string_view, 3> kGreeting[4] = {
      {"到。系统正常，随时待命。", "在。审计模块已加载。", "待命中。"},
      {"在的，知识库已同步。", "到岗。研究数据就绪。", "准备好了。"},
      {"🖐️ 代码环境就绪。", "👋 开发环境运行中。", "Ready to go!"},
      {"到岗。工程参数已加载。", "就绪。电力系统正常。", "在的。"},
  };
  static const std::array<std::string_view, 3> kDiscussion[4] = {
      {"从架构角度看，我建议先做风险评估。", "技术层面可行，需要评估资源。", "建议分阶段实施，降低风险。"},
      {"我查一下相关数据和资料再回复。", "之前有类似案例，我整理一下。", "研究了一下，有几个方案供参考。"},
      {"我来出个方案框架。", "代码层面可以实现，需要明确接口。", "建议先定义好边界条件。"},
      {"从工程角度看，方案可行。", "注意施工安全和工期。", "需要落实执行标准和验收条件。"},
  };
  size_t row = 0;
  while (row + 1 < kCannedSpeakers.size() && kCannedSpeakers[row] != agentId) ++row;
  return discussion ? kDiscussion[row] : kGreeting[row];
}

// Skips the dispatcher and ids not on the roster, and joins the rest as space-separated "@name"
// mentions. The result is empty when none remain.
std::string coordination_note(const std::vector<std::string>& mentions) {
  std::string names;
  for (const auto& id : mentions) {
    if (id == kDispatcherId) continue;
    const TeamMember* m = find_member(id);
    if (!m) continue;
    if (!names.empty()) names += ' ';
    names += '@';
    names += m->name;
  }
  if (names.empty()) return {};
  return "收到，我来协调" + names + "一起处理。";
}

// Names the agent and its role, lists the group's members and asks for short, direct answers of at
// most five sentences.
std::string system_prompt(std::string_view name, std::string_view role) {
  std::string out = "你是";
  out += name;
  out += "，Orlinde 的";
  out += role;
  out += "。\n";
  out += "群成员：阿岚👑、小灵✨、CC🏗️、小黑🧬、Codex📝、闪电🔌、飞书机器人💬、微信机器人💬。\n";
  out += "- 简洁温暖专业\n";
  out += "- 直接回答问题\n";
  out += "- 不超过5句话";
  return out;
}

// Window messages become "user" turns for the boss and "assistant" turns for everyone else, each
// prefixed with its author's name. The answered message is always a final "user" turn, whoever
// wrote it.
std::vector<ChatMessage> build_prompt(std::string_view name, std::string_view role,
                                      const std::vector<GroupMessage>& window, const GroupMessage& message) {
  std::vector<ChatMessage> out;
  out.reserve(window.size() + 2);
  out.push_back(ChatMessage{.role = "system", .content = system_prompt(name, role)});
  for (const auto& m : window) {
    out.push_back(ChatMessage{.role = m.agentId == kBossId ? "user" : "assistant",
                              .content = m.agentName + ": " + m.content});
  }
  out.push_back(ChatMessage{.role = "user", .content = message.agentName + ": " + message.content});
  return out;
}

}  // namespace orlinde
