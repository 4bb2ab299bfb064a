// The group chat's fixed rules: which unaddressed messages are greetings or
// calls for discussion, the canned lines the team answers them with, the
// texts the engine writes itself, and the prompt an agent answers from.
// Everything that goes to the model is fixed Chinese text, whatever the
// interface language.
// Thread: any.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agents/group_message.hpp"
#include "models/chat_message.hpp"

namespace orlinde {

inline constexpr std::string_view kNoKeyDispatcherText = "API Key 未配置，请在设置页添加。";
inline constexpr std::string_view kNoKeyAgentText = "API Key 未配置，请到设置页添加。";
inline constexpr std::string_view kApologyText = "抱歉，我暂时无法回复，请检查 API 连接。";

// `text` is already trimmed. A greeting begins with one of the Chinese
// openings, or with hi / hello / hey (any case) followed by a word boundary.
bool is_greeting(std::string_view text);
// "(大家|各位|你们) ... (觉得|怎么看|...)" within one line, or a question that
// ends the text, such as "...觉得...吗".
bool is_discussion_call(std::string_view text);

// The agents that add canned lines, in the order they speak.
inline constexpr std::array<std::string_view, 4> kCannedSpeakers{"cc", "hermes", "codex", "flash"};
// The three lines of `agentId`'s row in the greeting or the discussion table.
const std::array<std::string_view, 3>& canned_lines(std::string_view agentId, bool discussion);

// ‘收到，我来协调@CC @Codex一起处理。’ for the mentioned ids without "ling";
// empty when none remain.
std::string coordination_note(const std::vector<std::string>& mentions);

// The five-line system text of agent `name` playing `role`.
std::string system_prompt(std::string_view name, std::string_view role);
// System text, then each message of `window` (the boss as "user", anyone else
// as "assistant"), then `message` as "user"; contents "{agentName}: {content}".
std::vector<ChatMessage> build_prompt(std::string_view name, std::string_view role,
                                      const std::vector<GroupMessage>& window, const GroupMessage& message);

}  // namespace orlinde
