// The addresses of the model services the program talks to. This is the one
// place they are written down: the model clients' defaults, the host's HTTP
// allow list and the safety policy's network list are all built from these,
// so they cannot drift apart.
// Thread: any (constants).
#pragma once

#include <string_view>

namespace orlinde::endpoints {

// Base addresses (scheme and host, no trailing "/").
inline constexpr std::string_view kDeepSeekBase = "https://api.deepseek.com";
inline constexpr std::string_view kGatewayBase = "https://gateway.orlinde.example";
inline constexpr std::string_view kDashScopeBase = "https://dashscope.aliyuncs.com";
inline constexpr std::string_view kOpenAiBase = "https://api.openai.com";
inline constexpr std::string_view kAnthropicBase = "https://api.anthropic.com";
inline constexpr std::string_view kGoogleGenerativeLanguageBase = "https://generativelanguage.googleapis.com";

// A gateway running on this machine, by name and by numeric loopback address.
inline constexpr std::string_view kLocalGatewayBase = "http://localhost:8000";
inline constexpr std::string_view kLocalGatewayLoopbackBase = "http://127.0.0.1:8000";
// A local model server (Ollama) on its default port.
inline constexpr std::string_view kLocalModelServerBase = "http://127.0.0.1:11434";

// Host names of the addresses above (as a URL parser yields them).
inline constexpr std::string_view kDeepSeekHost = "api.deepseek.com";
inline constexpr std::string_view kGatewayHost = "gateway.orlinde.example";
inline constexpr std::string_view kDashScopeHost = "dashscope.aliyuncs.com";
inline constexpr std::string_view kOpenAiHost = "api.openai.com";
inline constexpr std::string_view kAnthropicHost = "api.anthropic.com";
inline constexpr std::string_view kGoogleGenerativeLanguageHost = "generativelanguage.googleapis.com";

// The hosted model services, in the order the allow lists name them.
inline constexpr std::string_view kHostedApiHosts[] = {
    kDeepSeekHost, kGatewayHost, kDashScopeHost, kOpenAiHost, kAnthropicHost,
    kGoogleGenerativeLanguageHost,
};

}  // namespace orlinde::endpoints
