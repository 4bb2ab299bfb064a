#include "setup/agent_specs.hpp"

namespace orlinde {

const std::vector<AgentSpec>& builtin_agents() {
  // Both npm packages declare engines the pinned Node.js 22.12.0 meets
  // (codex: node >=16; claude-code: node >=18.0.0).
  static const std::vector<AgentSpec> specs = {
      {"codex", "Codex", "npm", "@openai/codex", "0.171.0", {"codex"}, "0.1.0", kCodexLock, ""},
      {"claude-code", "CC (Claude Code)", "npm", "@anthropic-ai/claude-code", "2.1.346", {"claude"}, "1.0.0",
       kClaudeCodeLock, ""},
      // 0.19.0 is the newest release the package index listed when this pin
      // was last moved; anything from 0.12.0 on counts as installed.
      {"hermes", "Hermes", "pip", "hermes-agent", "0.19.0", {"hermes"}, "0.12.0", "", "3.11.0"},
  };
  return specs;
}

const AgentSpec* find_agent(const std::vector<AgentSpec>& specs, const std::string& key) {
  for (const auto& s : specs)
    if (s.key == key) return &s;
  return nullptr;
}

std::string agent_package_json(const AgentSpec& spec) {
  Json j{{"name", "orlinde-" + spec.key},
         {"version", "0.0.1"},
         {"private", true},
         {"dependencies", Json{{spec.package, spec.version}}}};
  return j.dump(2) + "\n";
}

}  // namespace orlinde
