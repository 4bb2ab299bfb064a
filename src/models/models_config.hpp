// Where the model services live. The base addresses come from the program's
// one list of endpoints; this struct lets a test (or a future setting) point
// every client at other hosts, such as fake peers on 127.0.0.1.
// Thread: any (plain data).
#pragma once

#include <string>

#include "safety/endpoints.hpp"

namespace orlinde {

struct ModelEndpoints {
  std::string deepseekBase{endpoints::kDeepSeekBase};
  std::string dashscopeBase{endpoints::kDashScopeBase};
  std::string openaiBase{endpoints::kOpenAiBase};
  std::string anthropicBase{endpoints::kAnthropicBase};
  // The gateway used until the user enters another address.
  std::string gatewayDefault{endpoints::kLocalGatewayBase};

  std::string deepseekChatUrl() const { return deepseekBase + "/chat/completions"; }
};

// Sites where the user gets a key (shown in the provider cards' help line).
inline constexpr const char* kDeepSeekKeyHelpHost = "platform.deepseek.com";
inline constexpr const char* kOpenAiKeyHelpHost = "platform.openai.com";
inline constexpr const char* kAnthropicKeyHelpHost = "console.anthropic.com";

// Time limits until the response headers, in milliseconds.
inline constexpr int64_t kModelRequestTimeoutMs = 30000;
inline constexpr int64_t kGatewayJsonTimeoutMs = 15000;
inline constexpr int64_t kGatewayHealthTimeoutMs = 5000;
inline constexpr int64_t kGatewayJsonBodyDeadlineMs = 60000;

}  // namespace orlinde
