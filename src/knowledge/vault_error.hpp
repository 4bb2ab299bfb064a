// `ObsidianVaultError`: a failure of the vault service that names the file
// concerned (`filePath`). The only code raised is "UNSUPPORTED_FORMAT".
// Thread: any.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace orlinde {

class ObsidianVaultError : public Error {
 public:
  ObsidianVaultError(const std::string& message, std::string code, std::string filePath)
      : Error(message, std::move(code)), filePath_(std::move(filePath)) {}
  std::string name() const override { return "ObsidianVaultError"; }
  void addFields(Json& out) const override { out["filePath"] = filePath_; }
  const std::string& filePath() const { return filePath_; }

 private:
  std::string filePath_;
};

}  // namespace orlinde
