#include "knowledge/index.hpp"

#include <gtest/gtest.h>

#include "platform/manual_loop.hpp"

namespace orlinde {
namespace {

DocumentPtr doc(std::string id, std::string title, std::string content) {
  return std::make_shared<KnowledgeDocument>(KnowledgeDocument{std::move(id), std::move(title), std::move(content)});
}

std::vector<std::string> ids(const std::vector<IndexHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.doc->id);
  return out;
}

// Three documents small enough to score by hand. Field lengths count distinct
// tokens: titles 1, 1, 0 (mean 2/3); contents 2, 1, 3 (mean 2).
class ThreeDocs : public ::testing::Test {
 protected:
  void SetUp() override {
    index.add(doc("a.md", "alpha", "alpha beta beta"));
    index.add(doc("b.md", "beta", "gamma"));
    index.add(doc("c.md", "", "alpha gamma gamma gamma delta"));
  }
  KnowledgeIndex index;
};

TEST_F(ThreeDocs, ExactTermScoresFollowBm25Plus) {
  // a: title 3 × ln(8/3) × (0.5 + 2.2/2.62) + content ln(1.6) × 1.5;
  // c: content ln(1.6) × (0.5 + 2.2/2.62).
  auto hits = index.search("alpha", 20);
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"a.md", "c.md"}));
  EXPECT_NEAR(hits[0].score, 4.647040571430999, 1e-12);
  EXPECT_NEAR(hits[1].score, 0.6296613506307375, 1e-12);
}

TEST_F(ThreeDocs, PrefixMatchesAreWeightedAndMatchedTokensMultiply) {
  // "gam" and "del" reach "gamma" and "delta" by prefix, weight
  // 0.375 × 5 / (5 + 0.3 × 2); c matches both tokens, so its sum doubles.
  auto hits = index.search("gam del", 20);
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"c.md", "b.md"}));
  EXPECT_NEAR(hits[0].score, 1.4869066606310288, 1e-12);
  EXPECT_NEAR(hits[1].score, 0.2731825368120467, 1e-12);
}

TEST_F(ThreeDocs, FuzzyMatchesAreWeightedByDistance) {
  // "alphx" (5 code points) allows one edit: "alpha" at distance 1, weight 0.45 × 5/6.
  auto hits = index.search("alphx", 20);
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"a.md", "c.md"}));
  EXPECT_NEAR(hits[0].score, 1.7426402142866246, 1e-12);
  EXPECT_NEAR(hits[1].score, 0.23612300648652657, 1e-12);
  // Three code points allow no edit ("bet" finds "beta" by prefix only); a
  // transposition costs two edits.
  EXPECT_TRUE(index.search("bex", 20).empty());
  EXPECT_EQ(index.search("bet", 20).size(), 2u);
  EXPECT_TRUE(index.search("btea", 20).empty());
}

TEST_F(ThreeDocs, RepeatedQueryTokenAddsAgainButCountsOnce) {
  auto once = index.search("alpha", 20);
  auto twice = index.search("alpha alpha", 20);
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_NEAR(twice[0].score, 2 * once[0].score, 1e-12);
  EXPECT_NEAR(twice[1].score, 2 * once[1].score, 1e-12);
}

TEST_F(ThreeDocs, ReaddingAPathReplacesItsDocument) {
  index.add(doc("a.md", "kappa", "kappa"));
  EXPECT_EQ(index.documentCount(), 3u);
  EXPECT_EQ(ids(index.search("alpha", 20)), (std::vector<std::string>{"c.md"}));
  EXPECT_EQ(ids(index.search("kappa", 20)), (std::vector<std::string>{"a.md"}));
  EXPECT_TRUE(index.remove("a.md"));
  EXPECT_FALSE(index.remove("a.md"));
  EXPECT_FALSE(index.has("a.md"));
  EXPECT_TRUE(index.search("kappa", 20).empty());
}

TEST(KnowledgeIndexRanking, CjkQueryMultipliesByMatchedCharacters) {
  KnowledgeIndex index;
  index.add(doc("one.md", "x", "电 其他"));
  index.add(doc("both.md", "x", "电 站"));
  index.add(doc("other.md", "x", "站 其他"));
  auto hits = index.search("电站", 20);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].doc->id, "both.md");
  EXPECT_GT(hits[0].score, 1.5 * hits[1].score);
}

TEST(KnowledgeIndexRanking, PrefixAndMisspelledQueriesFindTheTerm) {
  KnowledgeIndex index;
  index.add(doc("t.md", "Notes", "the transformer hums"));
  index.add(doc("o.md", "Other", "nothing here"));
  EXPECT_EQ(ids(index.search("transf", 20)), (std::vector<std::string>{"t.md"}));
  EXPECT_EQ(ids(index.search("tranformer", 20)), (std::vector<std::string>{"t.md"}));
  // A prefix match is not counted again as a fuzzy one: "transformers" is
  // one edit from "transformer" but "transformer" is no extension of it.
  index.add(doc("p.md", "P", "transformers"));
  auto hits = index.search("transformer", 20);
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"t.md", "p.md"}));
}

TEST(KnowledgeIndexRanking, EqualScoresKeepTheOrderOfEntry) {
  KnowledgeIndex index;
  for (const char* id : {"c.md", "a.md", "b.md"}) index.add(doc(id, "same", "same words"));
  EXPECT_EQ(ids(index.search("same", 20)), (std::vector<std::string>{"c.md", "a.md", "b.md"}));
  // A re-added document enters again, at the end.
  index.add(doc("c.md", "same", "same words"));
  EXPECT_EQ(ids(index.search("same", 20)), (std::vector<std::string>{"a.md", "b.md", "c.md"}));
}

TEST(KnowledgeIndexRanking, LimitAndFilterStillFillTheList) {
  KnowledgeIndex index;
  for (int i = 0; i < 50; ++i) index.add(doc("d" + std::to_string(i) + ".md", "t", "word"));
  auto all = index.search("word", 100);
  ASSERT_EQ(all.size(), 50u);
  auto odd = index.search("word", 10, [](const KnowledgeDocument& d) { return (d.id[1] - '0') % 2 == 1; });
  ASSERT_EQ(odd.size(), 10u);
  for (const auto& h : odd) EXPECT_EQ((h.doc->id[1] - '0') % 2, 1);
}

// Bulk adding (on worker threads) must leave exactly the index that adding
// one document after another leaves: same term ids, postings, scores and
// tie order, also when some documents replace earlier ones.
TEST(KnowledgeIndexBulk, SameIndexAsAddingOneByOne) {
  std::vector<DocumentPtr> docs;
  const char* words[] = {"alpha", "beta", "gamma", "电", "站", "transformer", "Straße", "x-ray", "naïve", "delta"};
  for (int i = 0; i < 600; ++i) {
    std::string content;
    for (int k = 0; k < 5 + i % 17; ++k) content += std::string(words[(i * 7 + k * k) % 10]) + (k % 3 ? " " : "，");
    content += " unique" + std::to_string(i);
    // Every 50th document replaces an earlier one.
    const int id = i % 50 == 49 ? i - 40 : i;
    docs.push_back(doc("n" + std::to_string(id) + ".md", words[i % 10], content));
  }
  KnowledgeIndex one, bulk, streamed;
  for (const auto& d : docs) one.add(d);
  bulk.add(docs[0]);  // an index that is not empty when the bulk starts
  bulk.addAll(std::vector<DocumentPtr>(docs.begin() + 1, docs.end()));
  {
    KnowledgeIndex::BulkAdd adder(streamed, 16);
    for (const auto& d : docs) adder.add(d);
  }  // finished by its destructor
  EXPECT_EQ(bulk.termCount(), one.termCount());
  EXPECT_EQ(bulk.postingCount(), one.postingCount());
  EXPECT_EQ(streamed.documentCount(), one.documentCount());
  for (const char* q : {"alpha", "gam", "transfromer", "电站", "unique4", "strasse x-ray", "naive beta 站"}) {
    const auto expected = one.search(q, 50);
    for (const KnowledgeIndex* other : {&bulk, &streamed}) {
      const auto got = other->search(q, 50);
      ASSERT_EQ(ids(got), ids(expected)) << q;
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].score, expected[i].score) << q;
    }
  }
}

TEST(KnowledgeIndexCleanup, RunsInBatchesOnTheLoopAndKeepsResults) {
  ManualLoop loop;
  KnowledgeIndex::Options opt;
  opt.cleanupBatchTerms = 4;
  KnowledgeIndex index(&loop, opt);
  for (int i = 0; i < 60; ++i) {
    index.add(doc("n" + std::to_string(i) + ".md", "note " + std::to_string(i),
                  "shared term" + std::to_string(i % 7) + " alpha" + std::to_string(i)));
  }
  for (int i = 0; i < 19; ++i) index.remove("n" + std::to_string(i) + ".md");
  EXPECT_FALSE(index.cleanupRunning());  // fewer than 20 removed
  index.remove("n19.md");
  EXPECT_TRUE(index.cleanupRunning());  // 20 ≥ 0.1 × (1 + 40 + 20)
  EXPECT_EQ(index.removedPending(), 20u);
  auto during = index.search("shared term3 alph note", 100);
  loop.runPending();
  loop.advance(0);
  EXPECT_TRUE(index.cleanupRunning());  // one batch done, pausing
  loop.advance(10'000);
  EXPECT_FALSE(index.cleanupRunning());
  EXPECT_EQ(index.removedPending(), 0u);

  auto after = index.search("shared term3 alph note", 100);
  ASSERT_EQ(ids(during), ids(after));
  ASSERT_EQ(after.size(), during.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_DOUBLE_EQ(after[i].score, during[i].score);
}

}  // namespace
}  // namespace orlinde
