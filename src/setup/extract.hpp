// In-process archive extraction (libarchive: tar.xz, tar.gz, zip). Entries
// are checked before anything is written: an absolute path, a ".." part, a
// link whose target leads outside the destination, a device, FIFO or socket
// refuses the whole archive. `install_archive` unpacks into a staging folder
// of its own, checks that it holds exactly the expected top-level folder and
// only then renames that folder into place; on any failure or cancel the
// staging folder is removed and the destination is untouched.
// Thread: any (blocking; call on a worker).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace orlinde {

class ExtractError : public Error {
 public:
  explicit ExtractError(const std::string& message) : Error(message, "EXTRACTION_FAILED") {}
  std::string name() const override { return "ExtractError"; }
};

// Unpacks `archive` into the existing folder `dest`. Throws ExtractError;
// stops with CancelledError when `cancel` becomes true between entries.
void extract_archive(const std::string& archive, const std::string& dest,
                     const std::shared_ptr<std::atomic<bool>>& cancel = nullptr);

// Unpacks `archive` into `stagingDir` (created, and removed afterwards) and
// moves its single top-level folder `expectedTop` to `parentDir/expectedTop`,
// replacing a previous copy there. Returns the final path.
std::string install_archive(const std::string& archive, const std::string& stagingDir, const std::string& expectedTop,
                            const std::string& parentDir, const std::shared_ptr<std::atomic<bool>>& cancel = nullptr);

// Why an entry may not be unpacked, or empty when it may. `linkTarget` is the
// symbolic link's target (empty for other entries). Pure, for tests.
std::string entry_refusal(const std::string& path, const std::string& linkTarget, bool hardLink);

}  // namespace orlinde
