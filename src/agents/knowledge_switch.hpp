// The "answer from my notes" switch shared by the chats: whether the user's
// questions pass through the retrieval pipeline before they are sent. Off by
// default and remembered. It is available only while a vault is connected
// and an index is bound; otherwise it stays off and says why. It also reads
// a cited note for the sources panel, through the vault (and so the safety
// policy), and only by a vault-relative path.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "knowledge/rag.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class LocalStore;

inline constexpr const char* kKnowledgeSwitchKey = "orlinde-chat-knowledge";

// A question after retrieval: what to send in its place, and the sources.
struct GroundedQuestion {
  std::string prompt;
  std::vector<KnowledgeSource> sources;
};

class KnowledgeSwitch {
 public:
  struct Deps {
    LocalStore& store;
    // True while a vault is connected.
    std::function<bool()> vaultConnected;
    // The pipeline over the bound index (null when none is bound).
    std::function<std::shared_ptr<RagPipeline>()> pipeline;
    // Reads a vault file as Markdown (notes as they are, documents converted).
    std::function<Task<std::string>(std::string path)> readNote;
  };
  explicit KnowledgeSwitch(Deps deps);

  // The stored choice (the user's, whether or not it can apply now).
  bool chosen() const;
  bool available() const;
  // On only when chosen and available.
  bool active() const { return chosen() && available(); }
  // Remembers the choice; false when the store refused the write.
  bool setChosen(bool on);
  // {enabled, available, reasonKey}: `reasonKey` names the catalog text that
  // says why the switch is disabled ("" when it is not).
  Json view() const;

  // The question grounded in the vault when the switch is on and the index
  // has something above the pipeline's threshold; otherwise the question as
  // it is, without sources.
  GroundedQuestion ground(const std::string& question) const;

  // The text of a cited note. Throws an Error with code "INVALID_SOURCE_PATH"
  // for a path that is not vault-relative, "NO_VAULT" without a vault, or
  // the vault's own error.
  Task<std::string> readSource(std::string path);

 private:
  Deps deps_;
};

}  // namespace orlinde
