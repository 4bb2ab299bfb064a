// `KnowledgeDocument`: one indexed file of the vault (its vault-relative path
// as `id`, its title and its whole Markdown), shared between the index, the
// cached document list and the store's writer; never changed once made.
// Thread: any (immutable once shared).
#pragma once

#include <memory>
#include <string>

namespace orlinde {

struct KnowledgeDocument {
  std::string id;
  std::string title;
  std::string content;
};
using DocumentPtr = std::shared_ptr<const KnowledgeDocument>;

}  // namespace orlinde
