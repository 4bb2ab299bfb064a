#include "knowledge/index_source.hpp"

#include "knowledge/vault.hpp"
#include "safety/checked_ops.hpp"

namespace orlinde {

namespace {

// A vault service of its own, pinned to the folder: connecting another vault
// changes the program's vault service, never the folder a rebuild or a
// watcher in progress reads from.
class VaultSource : public DocumentSource {
 public:
  VaultSource(const ObsidianVault& vault, SafetyService& safety, HostServices& host)
      : vault_(vault.at(vault.vaultPath())), safety_(safety), host_(host) {}

  std::string vaultPath() const override { return vault_->vaultPath(); }
  Task<std::vector<std::string>> listNotes() override { return vault_->listNotes(); }
  Task<std::string> convertToMarkdown(std::string path) override {
    return vault_->convertToMarkdown(std::move(path));
  }
  Task<std::optional<int64_t>> modifiedTime(std::string path) override {
    try {
      FileStat st = co_await checked_stat(safety_, host_, vault_->resolvePath(path));
      co_return st.mtime;
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      co_return std::nullopt;
    }
  }

 private:
  std::unique_ptr<ObsidianVault> vault_;
  SafetyService& safety_;
  HostServices& host_;
};

}  // namespace

std::unique_ptr<DocumentSource> make_vault_source(const ObsidianVault& vault, SafetyService& safety,
                                                   HostServices& host) {
  return std::make_unique<VaultSource>(vault, safety, host);
}

}  // namespace orlinde
