/*
 * Implements the knowledge switch over the local store and the three callbacks in `Deps`. The
 * choice is read from the store on every call and availability asks the callbacks every time, so
 * both follow the vault and index as they come and go without any cached state. `ground` passes a
 * question through the pipeline only while the switch is active and retrieval found knowledge, and
 * `readSource` checks the path before the vault is asked for anything.
 */
#include "agents/knowledge_switch.hpp"

#include "app/local_store.hpp"
#include "app/store_json.hpp"
#include "platform/error.hpp"

namespace orlinde {
namespace {

// Carries a code ("INVALID_SOURCE_PATH" or "NO_VAULT") that callers can match on, under its own
// error name.
class KnowledgeSourceError : public Error {
 public:
  KnowledgeSourceError(const std::string& message, std::string code) : Error(message, std::move(code)) {}
  std::string name() const override { return "KnowledgeSourceError"; }
};

// The sources the index names are vault-relative; anything that could
// leave the vault (absolute, "..", a backslash or a NUL) is refused before
// the vault sees it.
bool is_vault_relative(const std::string& path) {
  // An empty path is refused as well.
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
      path.find('\0') != std::string::npos) {
    return false;
  }
  size_t start = 0;
  // The `<=` bound lets the last segment be checked too: "a/../b" splits into "a", "..", "b" and
  // is refused, while "a/..b" has the segment "..b" and passes; a trailing slash leaves an empty
  // final segment, which passes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

KnowledgeSwitch::KnowledgeSwitch(Deps deps) : deps_(std::move(deps)) {}

bool KnowledgeSwitch::chosen() const {
  // A missing or non-boolean stored value reads as false, so the switch is off until the user
  // turns it on.
  Json v = read_json(deps_.store, kKnowledgeSwitchKey, false);
  return v.is_boolean() && v.get<bool>();
}

bool KnowledgeSwitch::available() const { return deps_.vaultConnected() && deps_.pipeline() != nullptr; }

bool KnowledgeSwitch::setChosen(bool on) { return try_write_json(deps_.store, kKnowledgeSwitchKey, on); }

Json KnowledgeSwitch::view() const {
  bool vault = deps_.vaultConnected();
  bool ready = vault && deps_.pipeline() != nullptr;
  // A missing vault is reported ahead of a missing index, since the index check only matters once
  // a vault is there.
  std::string reason = !vault ? "chat.knowledgeNoVault" : (!ready ? "chat.knowledgeNoIndex" : "");
  return Json{{"enabled", chosen() && ready}, {"chosen", chosen()}, {"available", ready}, {"reasonKey", reason}};
}

GroundedQuestion KnowledgeSwitch::ground(const std::string& question) const {
  GroundedQuestion out{question, {}};
  if (!active()) return out;
  auto pipeline = deps_.pipeline();
  KnowledgeContext context = pipeline->buildContext(question);
  // With nothing retrieved, the question goes out unchanged and with no sources, the same as when
  // the switch is off.
  if (!context.hasKnowledge) return out;
  out.prompt = pipeline->enhancePrompt(question, question);
  out.sources = std::move(context.sources);
  return out;
}

Task<std::string> KnowledgeSwitch::readSource(std::string path) {
  // The path is checked before the vault connection, so a bad path reports INVALID_SOURCE_PATH
  // even when no vault is connected.
  if (!is_vault_relative(path)) throw KnowledgeSourceError("无效的来源路径: " + path, "INVALID_SOURCE_PATH");
  if (!deps_.vaultConnected()) throw KnowledgeSourceError("未连接知识库", "NO_VAULT");
  co_return co_await deps_.readNote(std::move(path));
}

}  // namespace orlinde
