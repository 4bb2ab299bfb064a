// Feeds arbitrary bytes to the knowledge tokenizer, the snippet builder, the
// stored-index decoder and a small index (add, search, remove), which all take
// text from files and the store; the stored text is also read in pieces.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "knowledge/index.hpp"
#include "knowledge/index_store.hpp"
#include "knowledge/knowledge_search.hpp"
#include "knowledge/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orlinde;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tokenize_knowledge_text(text);
  const size_t half = size / 2;
  const std::string_view query = text.substr(0, half), content = text.substr(half);
  generateSnippet(content, query);
  extractTitle("a/b.md", content);
  auto docs = decode_knowledge_documents(text);
  if (docs) {
    auto again = decode_knowledge_documents(encode_knowledge_documents(*docs));
    if (!again || again->size() != docs->size()) __builtin_trap();
    if (encoded_knowledge_documents_size(*docs) != encode_knowledge_documents(*docs).size()) __builtin_trap();
  }
  // Read in pieces of three bytes, the stored text must give the same records.
  size_t at = 0;
  const KnowledgeTextSource read = [&](char* buffer, size_t capacity) {
    const size_t n = std::min<size_t>({3, capacity, size - at});
    std::memcpy(buffer, data + at, n);
    at += n;
    return n;
  };
  std::vector<DocumentPtr> pieces;
  const bool valid = decode_knowledge_documents(read, [&](DocumentPtr d) { pieces.push_back(std::move(d)); });
  if (valid != docs.has_value()) __builtin_trap();
  if (docs) {
    if (pieces.size() != docs->size()) __builtin_trap();
    for (size_t i = 0; i < pieces.size(); ++i)
      if (pieces[i]->id != (*docs)[i]->id || pieces[i]->content.view() != (*docs)[i]->content.view()) __builtin_trap();
  }
  KnowledgeIndex index;
  index.add(std::make_shared<KnowledgeDocument>(KnowledgeDocument{"x.md", std::string(query), std::string(content)}));
  index.add(std::make_shared<KnowledgeDocument>(KnowledgeDocument{"y.md", "", std::string(text)}));
  index.search(query, 20);
  index.search(content.substr(0, 64), 20);
  index.remove("x.md");
  index.search(query, 20);
  return 0;
}
