// Feeds arbitrary bytes to the knowledge tokenizer, the snippet builder, the
// stored-index decoder and a small index (add, search, remove), which all take
// text from files and the store.
#include <cstddef>
#include <cstdint>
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
  if (auto docs = decode_knowledge_documents(text)) {
    auto again = decode_knowledge_documents(encode_knowledge_documents(*docs));
    if (!again || again->size() != docs->size()) __builtin_trap();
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
