// The stored form of the index read in pieces must give what reading it whole
// gives, wherever the pieces are cut (inside escapes, surrogate pairs and
// multi-byte characters).
#include "knowledge/index_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace orlinde {
namespace {

// Hands the decoder the text through a source that gives at most `piece` bytes per call,
// collecting each decoded document, so that any cut position can be tested; it returns nullopt
// when the decoder rejects the text.
std::optional<std::vector<DocumentPtr>> decode_in_pieces(std::string_view text, size_t piece) {
  size_t at = 0;
  KnowledgeTextSource read = [&](char* buffer, size_t capacity) {
    // Once all the text has been handed out, text.size() - at is 0, so every later call copies
    // nothing and returns 0.
    const size_t n = std::min({piece, capacity, text.size() - at});
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    return n;
  };
  std::vector<DocumentPtr> docs;
  if (!decode_knowledge_documents(read, [&](DocumentPtr d) { docs.push_back(std::move(d)); })) return std::nullopt;
  return docs;
}

TEST(StoredDocuments, ReadInPiecesEqualsReadWhole) {
  const std::vector<std::string> texts = {
      R"([{"id":"a.md","title":"A \"q\" \\","content":"line\none\t\u6c49\ud83d\ude00 end"},)"
      R"( {"extra":[1,{"k":null}],"id":"b.md","title":null,"content":"\ud800x \udc00 \ud800\n"} ])",
      R"([])",
      "[{\"id\":\"c.md\",\"title\":\"汉字\",\"content\":\"😀\"}]",
      // Invalid: cut short, raw control character, id missing, trailing text.
      R"([{"id":"a.md","title":"A")",
      "[{\"id\":\"a\nb\"}]",
      R"([{"title":"x"}])",
      R"([] x)",
  };
  for (const std::string& text : texts) {
    const auto whole = decode_knowledge_documents(text);
    // A piece of 1 puts a cut between every pair of bytes, inside each escape and multi-byte
    // character; 64 leaves only a few cuts.
    for (size_t piece : {1, 2, 3, 5, 7, 64}) {
      const auto pieces = decode_in_pieces(text, piece);
      ASSERT_EQ(pieces.has_value(), whole.has_value()) << text << " in pieces of " << piece;
      // The invalid texts only have to fail in both readings; there are no documents to compare.
      if (!whole) continue;
      ASSERT_EQ(pieces->size(), whole->size());
      for (size_t i = 0; i < whole->size(); ++i) {
        EXPECT_EQ((*pieces)[i]->id, (*whole)[i]->id);
        EXPECT_EQ((*pieces)[i]->title, (*whole)[i]->title);
        EXPECT_EQ((*pieces)[i]->content, (*whole)[i]->content) << text << " in pieces of " << piece;
      }
    }
  }
  const auto first = decode_knowledge_documents(texts[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0]->content, "line\none\t\xe6\xb1\x89\xf0\x9f\x98\x80 end");
  // Unpaired surrogates become U+FFFD; an escape after one is still read.
  EXPECT_EQ((*first)[1]->content, "\xef\xbf\xbdx \xef\xbf\xbd \xef\xbf\xbd\n");
  // A null title decodes as an empty string.
  EXPECT_EQ((*first)[1]->title, "");
}

TEST(StoredDocuments, EncodedSizeIsExact) {
  std::vector<DocumentPtr> docs;
  // Quotes, control bytes, backslashes and a multi-byte character must all be counted exactly by
  // the size prediction.
  docs.push_back(std::make_shared<KnowledgeDocument>(KnowledgeDocument{"a\"b.md", "t\x01\x1f", "c\\\n\r\t\b\f汉"}));
  docs.push_back(std::make_shared<KnowledgeDocument>(KnowledgeDocument{"b.md", "", ""}));
  // Zero documents covers the empty list; one and two check the separators between entries.
  for (size_t n : {0, 1, 2}) {
    const std::vector<DocumentPtr> some(docs.begin(), docs.begin() + static_cast<long>(n));
    const std::string text = encode_knowledge_documents(some);
    // The predicted size must equal the encoded length byte for byte.
    EXPECT_EQ(encoded_knowledge_documents_size(some), text.size());
    auto back = decode_knowledge_documents(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ((*back)[i]->title, docs[i]->title);
  }
}

}  // namespace
}  // namespace orlinde
