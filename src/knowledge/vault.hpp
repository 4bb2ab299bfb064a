// `ObsidianVault`: the service over one connected Obsidian vault — paths
// between vault-relative and absolute form, the file walk, note reading and
// writing, the folder tree for display, statistics, validation, a line
// search, the configuration record, and the conversion of any vault file to
// Markdown. Every file access goes through the safety policy's checked
// wrappers, so the user's file access level applies to the vault too.
//
// Paths handed in and out are vault-relative with "/" separators unless they
// begin with "/". Text read from files is decoded as UTF-8 with ill-formed
// bytes replaced by U+FFFD.
// Thread: loop thread only. Document conversion runs on the worker pool when
// one is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/vault_config.hpp"
#include "knowledge/vault_error.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class HostServices;
class LocalStore;
class SafetyService;
class WorkerPool;

struct DirectoryTreeNode {
  std::string name;
  bool isDirectory = false;
  std::vector<DirectoryTreeNode> children;
};
Json to_json(const DirectoryTreeNode& node);

struct VaultStats {
  int64_t totalFiles = 0;
  int64_t markdownFiles = 0;
  int64_t directories = 0;
  int64_t totalSizeBytes = 0;
};
Json to_json(const VaultStats& stats);

struct ValidationResult {
  bool valid = false;
  std::string message;
};
Json to_json(const ValidationResult& result);

struct LineSearchHit {
  std::string path;
  int64_t line = 0;  // 1-based
  std::string content;
  std::string snippet;
};
Json to_json(const LineSearchHit& hit);

class ObsidianVault {
 public:
  // `vaultPath` loses every trailing "/". `workers` (optional) runs document
  // conversion off the loop.
  ObsidianVault(SafetyService& safety, HostServices& host, LocalStore& store, std::string vaultPath,
                WorkerPool* workers = nullptr);

  const std::string& vaultPath() const { return vaultPath_; }
  // Points this service at another vault (connecting, disconnecting with "")
  // and tells the listeners when the path changes.
  void setVaultPath(std::string vaultPath);
  void onPathChange(std::function<void(const std::string& vaultPath)> listener) {
    pathListeners_.push_back(std::move(listener));
  }
  // A service of its own for `vaultPath` (same safety policy, store and
  // workers), whose path nothing else changes.
  std::unique_ptr<ObsidianVault> at(std::string vaultPath) const;
  // Where the current UI locale comes from, for the name order of the tree
  // (default "zh-CN", the locale every run starts in).
  void setLocaleSource(std::function<std::string()> source) { localeSource_ = std::move(source); }

  std::string resolvePath(const std::string& path) const;
  std::string relativePath(const std::string& absolutePath) const;

  Task<std::string> readNote(std::string path);
  Task<void> writeNote(std::string path, std::string text);
  // Throws when the start folder itself cannot be listed (or no vault is
  // connected); folders below it that cannot be listed are skipped.
  Task<std::vector<std::string>> listNotes(std::optional<std::string> subPath = std::nullopt);
  Task<std::string> createNote(std::string title, std::string text, std::optional<std::string> folder = std::nullopt);
  Task<std::vector<LineSearchHit>> searchNotes(std::string query, std::optional<std::string> agentId = std::nullopt);
  // Throws ObsidianVaultError "UNSUPPORTED_FORMAT", DocumentError for a damaged
  // document, or the read's own error.
  Task<std::string> convertToMarkdown(std::string path);
  Task<std::vector<DirectoryTreeNode>> getDirectoryTree();
  VaultConfig getConfig();
  // Lays `partial` over getConfig() and stores it; the stored `vaultPath`
  // stays what `store_vault_path` last wrote. Throws when the store refuses.
  void setConfig(const Json& partial);
  Task<VaultStats> getStats();
  // Never throws: every problem is reported in the message.
  Task<ValidationResult> validate();

 private:
  Task<void> walk(std::string dir, std::vector<std::string>& out);
  using NameLess = std::function<bool(const std::string&, const std::string&)>;
  Task<std::vector<DirectoryTreeNode>> tree(std::string dir, const NameLess& less);

  SafetyService& safety_;
  HostServices& host_;
  LocalStore& store_;
  WorkerPool* workers_;
  std::string vaultPath_;
  std::function<std::string()> localeSource_;
  std::vector<std::function<void(const std::string&)>> pathListeners_;
};

// The file name `createNote` gives a title: lower-cased; only a-z, 0-9,
// U+4E00–U+9FA5, "_", "-" and whitespace kept; whitespace runs become "-",
// "-" runs one "-", "-" stripped at both ends; ".md" appended.
std::string note_file_name(const std::string& title);
// Lower case as JavaScript's toLowerCase (full Unicode mapping).
std::string lower_text(std::string_view text);
// Code points that lower-casing never changes, taken without case mapping by
// lower_text (CJK, kana, Hangul, general and fullwidth punctuation).
bool is_caseless_code_point(uint32_t c);
// Lower-cases bytes that are valid UTF-8 made of ASCII and caseless characters
// only, the usual make-up of Chinese notes, without a trip through UTF-16;
// false (and `out` unspecified) for anything else, invalid bytes included.
bool lower_ascii_and_caseless(std::string_view text, std::string& out);

}  // namespace orlinde
