// Replies belong to the page load that made the call. The window can be
// reloaded (its context menu offers it) and the new page numbers its calls
// from 1 again, so a reply that arrives after its page has gone is dropped
// rather than settling the new page's call of the same number. The page also
// names its load in every message (an envelope `[pageId, message]`), and the
// reply goes back with that name, so the page can tell its own replies.
// Thread: the GTK (loop) thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orlinde {

class PageLoads {
 public:
  // A new document has replaced the one shown.
  void committed() { ++*current_; }
  // `deliver`, run only while the page load that is shown now is still shown.
  std::function<void(std::string)> guard(std::function<void(std::string)> deliver) const;

 private:
  std::shared_ptr<uint64_t> current_ = std::make_shared<uint64_t>(0);
};

// The page-load id of an envelope: 1 to 64 characters of A-Z, a-z, 0-9 and
// "-"; nullopt for anything else.
std::optional<std::string> valid_page_id(std::string_view id);

}  // namespace orlinde
