// `KnowledgeDocument`: one indexed file of the vault (its vault-relative path
// as `id`, its title and its whole Markdown), shared between the index, the
// cached document list and the store's writer; never changed once made.
// Thread: any (immutable once shared).
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace orlinde {

// A document's text: owned, or a view into a mapped index file that the
// text keeps alive (a large vault's text then stays in the page cache
// instead of being copied onto the heap at every start).
class DocumentText {
 public:
  DocumentText() = default;
  DocumentText(std::string text) : owned_(std::move(text)) {}  // NOLINT: as a std::string
  DocumentText(const char* text) : owned_(text) {}               // NOLINT
  DocumentText(std::string_view text) : owned_(text) {}          // NOLINT
  // A view of `size` bytes at `data`, valid while `keep` lives.
  static DocumentText mapped(const char* data, size_t size, std::shared_ptr<const void> keep) {
    DocumentText t;
    t.data_ = data;
    t.size_ = size;
    t.keep_ = std::move(keep);
    return t;
  }

  std::string_view view() const { return keep_ ? std::string_view(data_, size_) : std::string_view(owned_); }
  operator std::string_view() const { return view(); }  // NOLINT
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  bool isMapped() const { return keep_ != nullptr; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const DocumentText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const DocumentText& t) { return out << t.view(); }

 private:
  std::string owned_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<const void> keep_;
};

struct KnowledgeDocument {
  std::string id;
  std::string title;
  DocumentText content;
};
using DocumentPtr = std::shared_ptr<const KnowledgeDocument>;

}  // namespace orlinde
