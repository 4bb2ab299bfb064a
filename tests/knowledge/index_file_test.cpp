#include "knowledge/index_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs_ops.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

DocumentPtr doc(std::string id, std::string title, std::string content) {
  return std::make_shared<KnowledgeDocument>(KnowledgeDocument{std::move(id), std::move(title), std::move(content)});
}

// What a search returns, scores included, so two indexes can be compared.
std::vector<std::pair<std::string, double>> results(const KnowledgeIndex& index, std::string_view query) {
  std::vector<std::pair<std::string, double>> out;
  for (const IndexHit& h : index.search(query, 20)) out.emplace_back(h.doc->id, h.score);
  return out;
}

// The bytes of a literal, NULs included.
template <size_t N>
std::string raw(const char (&s)[N]) {
  return std::string(s, N - 1);
}

class IndexFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removed and re-added documents, and postings in both the compact lists
    // and the tails, as a running index has them.
    index.add(doc("a.md", "Alpha 计划", "alpha beta beta transformer"));
    index.add(doc("b.md", "beta", "gamma 电站 电站"));
    index.add(doc("gone.md", "", "alpha only here"));
    index.search("alpha", 1);
    index.add(doc("c.md", "", "alpha gamma transformers delta"));
    index.remove("gone.md");
    index.add(doc("b.md", "beta two", "gamma again 电"));
  }
  const std::vector<std::string> queries{"alpha", "transf", "tranformer", "电站 gamma", "beta two", "计"};
  KnowledgeIndex index;
  testing::TempDir dir;
};

TEST_F(IndexFile, WrittenAndReadBackTheIndexSearchesAlike) {
  const std::string path = dir.file("index.bin");
  KnowledgeIndex::Image image = index.image();
  ASSERT_EQ(image.docs.size(), 3u);
  write_index_file(path, image, 12, 42);
  // Packed postings (as a save takes them) make the very same file.
  write_index_file(dir.file("packed.bin"), index.image(true), 12, 42);
  EXPECT_EQ(fs::read_file(dir.file("packed.bin")), fs::read_file(path));
  auto read = read_index_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->generation, 42u);
  EXPECT_EQ(read->covered, 12);
  EXPECT_EQ(read->image.docs[1]->content, "alpha gamma transformers delta");
  EXPECT_TRUE(read->image.docs[1]->content.isMapped());
  EXPECT_EQ(read->image.docs[2]->title, "beta two");
  // The texts alone, for the generation written only.
  auto texts = map_index_texts(path, 42);
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*texts)[i], read->image.docs[i]->content.view());
  EXPECT_FALSE(map_index_texts(path, 41));
  EXPECT_FALSE(map_index_texts(dir.file("packed-missing.bin"), 42));
  KnowledgeIndex restored;
  restored.restore(std::move(read->image));
  EXPECT_EQ(restored.documentCount(), 3u);
  for (const auto& q : queries) EXPECT_EQ(results(restored, q), results(index, q)) << q;

  // The restored index goes on like any other.
  restored.add(doc("d.md", "", "alpha delta"));
  index.add(doc("d.md", "", "alpha delta"));
  restored.remove("a.md");
  index.remove("a.md");
  for (const auto& q : queries) EXPECT_EQ(results(restored, q), results(index, q)) << q;
}

TEST_F(IndexFile, DocumentsLeftOutAreAsIfNeverAdded) {
  KnowledgeIndex::Image image = index.image();
  KnowledgeIndex without;
  without.restore(image, {true, false, true});
  KnowledgeIndex expected;
  for (size_t i : {0u, 2u}) expected.add(image.docs[i]);
  EXPECT_FALSE(without.has(image.docs[1]->id));
  EXPECT_EQ(without.documentCount(), 2u);
  for (const auto& q : queries) EXPECT_EQ(results(without, q), results(expected, q)) << q;
}

TEST_F(IndexFile, DamagedFilesAreRefusedWhole) {
  const std::string path = dir.file("index.bin");
  write_index_file(path, index.image(), -1, 7);
  std::ifstream in(path, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(parse_index_file(good));
  const std::string payload = good.substr(32);
  auto with = [&](size_t at, char byte) {
    std::string b = good;
    b[at] = byte;
    return b;
  };
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"empty", ""},
      {"header only", good.substr(0, 32)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"longer", good + "x"},
      {"magic", with(0, 'X')},
      {"older version", with(8, 1)},
      {"payload byte", with(good.size() - 2, static_cast<char>(good[good.size() - 2] ^ 1))},
      // Sound checksums over unsound payloads.
      {"payload cut", wrap_index_payload(payload.substr(0, payload.size() - 1))},
      {"payload extended", wrap_index_payload(payload + std::string(1, '\0'))},
      {"huge document count", wrap_index_payload(raw("\x01\x00\xff\xff\xff\xff\x0f"))},
      {"huge term count", wrap_index_payload(raw("\x01\x00\x00\xff\xff\xff\xff\x0f"))},
      {"overlong varint", wrap_index_payload(raw("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x00\x00"))},
      // One document "a", one term "a" (not UTF-8, or repeated), postings to a missing document.
      {"bad term", wrap_index_payload(raw("\x01\x00\x01" "\x01" "a\x00\x00\x00\x00" "\x01\x01\xff" "\x00\x00"))},
      {"posting past the documents",
       wrap_index_payload(raw("\x01\x00\x01" "\x01" "a\x00\x00\x00\x00" "\x01\x01" "a" "\x01\x01\x01\x01" "\x00\x00"))},
      // A document "a" with no terms whose content is 3 bytes: fewer or more follow.
      {"content cut short", wrap_index_payload(raw("\x01\x00\x01" "\x01" "a\x00\x03\x00\x00" "\x00" "\x00\x00" "xy"))},
      {"content left over", wrap_index_payload(raw("\x01\x00\x01" "\x01" "a\x00\x03\x00\x00" "\x00" "\x00\x00" "xyzw"))},
  };
  for (const Row& row : rows) {
    auto parsed = parse_index_file(row.bytes);
    if (!parsed) continue;
    KnowledgeIndex fresh;
    EXPECT_THROW(fresh.restore(std::move(parsed->image)), std::invalid_argument) << row.name;
  }
  // Taken whole or not at all, by the reader or by the index it fills.
  const std::string repeated =
      wrap_index_payload(raw("\x01\x00\x01" "\x01" "a\x00\x00\x00\x00" "\x02\x01" "a\x01" "a" "\x00\x00\x00\x00\x00\x00"));
  auto parsed = parse_index_file(repeated);
  ASSERT_TRUE(parsed);
  KnowledgeIndex fresh;
  EXPECT_THROW(fresh.restore(std::move(parsed->image)), std::invalid_argument);
  // Terms out of byte order: the writer sorts them and the dictionary takes
  // its order from them, so such an image is damaged; in order it is taken.
  for (const auto& [terms, taken] : {std::pair{raw("\x02\x01" "b\x01" "a"), false}, {raw("\x02\x01" "a\x01" "b"), true}}) {
    auto image = parse_index_file(
        wrap_index_payload(raw("\x01\x00\x01" "\x01" "a\x00\x00\x00\x00") + terms + raw("\x00\x00\x00\x00\x00\x00")));
    ASSERT_TRUE(image);
    KnowledgeIndex index;
    if (taken) {
      EXPECT_NO_THROW(index.restore(std::move(image->image)));
    } else {
      EXPECT_THROW(index.restore(std::move(image->image)), std::invalid_argument);
    }
  }

  // Not a regular file, or none.
  EXPECT_FALSE(read_index_file(dir.path()));
  EXPECT_FALSE(read_index_file(dir.file("missing.bin")));
}

TEST_F(IndexFile, AFailedWriteLeavesTheEarlierFile) {
  const std::string path = dir.file("index.bin");
  write_index_file(path, index.image(), 5, 1);
  EXPECT_THROW(write_index_file(dir.file("no/such/folder/index.bin"), index.image(), 5, 2), Error);
  // A folder where the temporary file would go.
  fs::make_dir(path + ".tmp", false);
  EXPECT_THROW(write_index_file(path, index.image(), 5, 3), Error);
  auto read = read_index_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->generation, 1u);
}

// The texts read from a file stay readable after the file is replaced (the
// next save renames a new one over it) and after the reader is gone.
TEST_F(IndexFile, MappedTextsOutliveTheFileTheyCameFrom) {
  const std::string path = dir.file("index.bin");
  write_index_file(path, index.image(), 0, 1);
  DocumentPtr kept;
  {
    auto read = read_index_file(path);
    ASSERT_TRUE(read);
    kept = read->image.docs[0];
  }
  KnowledgeIndex other;
  other.add(doc("z.md", "", "something else entirely"));
  write_index_file(path, other.image(), 0, 2);
  EXPECT_EQ(kept->content, "alpha beta beta transformer");
  EXPECT_EQ(read_index_file(path)->image.docs[0]->content, "something else entirely");
}

}  // namespace
}  // namespace orlinde
