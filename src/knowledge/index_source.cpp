#include "knowledge/index_source.hpp"

#include "knowledge/vault.hpp"
#include "safety/checked_ops.hpp"

namespace orlinde {

namespace {

class VaultSource : public DocumentSource {
 public:
  VaultSource(ObsidianVault& vault, SafetyService& safety, HostServices& host)
      : vault_(vault), safety_(safety), host_(host) {}

  std::string vaultPath() const override { return vault_.vaultPath(); }
  Task<std::vector<std::string>> listNotes() override { return vault_.listNotes(); }
  Task<std::string> convertToMarkdown(std::string path) override {
    return vault_.convertToMarkdown(std::move(path));
  }
  Task<std::optional<int64_t>> modifiedTime(std::string path) override {
    try {
      FileStat st = co_await checked_stat(safety_, host_, vault_.resolvePath(path));
      co_return st.mtime;
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      co_return std::nullopt;
    }
  }

 private:
  ObsidianVault& vault_;
  SafetyService& safety_;
  HostServices& host_;
};

}  // namespace

std::unique_ptr<DocumentSource> make_vault_source(ObsidianVault& vault, SafetyService& safety,
                                                   HostServices& host) {
  return std::make_unique<VaultSource>(vault, safety, host);
}

}  // namespace orlinde
