// The agent tools the installers put on the machine, pinned: the package,
// its exact version, the commands it provides, the minimum version that
// counts as installed and, for npm packages, the lockfile shipped with the
// program. Tests substitute their own table (a tiny package on a loopback
// registry).
// Thread: any.
#pragma once

#include <string>
#include <vector>

#include "platform/json.hpp"

namespace orlinde {

struct AgentSpec {
  std::string key;          // "codex", "claude-code", "hermes"
  std::string displayName;  // "Codex", "CC (Claude Code)", "Hermes"
  std::string registry;     // "npm" or "pip"
  std::string package;      // "@openai/codex", "hermes-agent"
  std::string version;      // the pinned release
  std::vector<std::string> commands;
  std::string targetVersion;  // the least version that counts as installed
  std::string lockfile;       // npm: the package-lock.json text
  std::string minPython;      // pip: the least Python the package runs on
};

// codex, claude-code, hermes: the default order of installation.
const std::vector<AgentSpec>& builtin_agents();
const AgentSpec* find_agent(const std::vector<AgentSpec>& specs, const std::string& key);

// The package.json that goes beside the shipped lockfile; `npm ci` requires
// the two to agree.
std::string agent_package_json(const AgentSpec& spec);

extern const char* const kCodexLock;
extern const char* const kClaudeCodeLock;

}  // namespace orlinde
