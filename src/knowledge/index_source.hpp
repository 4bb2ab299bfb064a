// What the knowledge index and the watchers need from a vault: its folder, its
// file list, the Markdown of one file and a file's modification time. The
// program gives them the connected `ObsidianVault` (through the safety
// policy's checked operations); tests give them files in memory.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/task.hpp"

namespace orlinde {

class ObsidianVault;
class SafetyService;
class HostServices;

class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  // Absolute folder of the vault, without a trailing "/".
  virtual std::string vaultPath() const = 0;
  // Every file below the vault, vault-relative, in listing order.
  virtual Task<std::vector<std::string>> listNotes() = 0;
  // The Markdown of one file; throws when it cannot be read or converted.
  virtual Task<std::string> convertToMarkdown(std::string path) = 0;
  // Modification time in ms; nullopt when it cannot be read.
  virtual Task<std::optional<int64_t>> modifiedTime(std::string path) = 0;
};

// The vault's present folder as a source (later changes of `vault` do not
// move it); modification times go through `checked_stat`.
std::unique_ptr<DocumentSource> make_vault_source(const ObsidianVault& vault, SafetyService& safety,
                                                   HostServices& host);

}  // namespace orlinde
