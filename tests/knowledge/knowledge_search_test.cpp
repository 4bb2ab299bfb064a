#include "knowledge/knowledge_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/local_store.hpp"
#include "knowledge/memory_source.hpp"
#include "knowledge/index.hpp"
#include "knowledge/index_file.hpp"
#include "knowledge/index_store.hpp"
#include "knowledge/tokenizer.hpp"
#include "knowledge/vault_config.hpp"
#include "platform/fs_ops.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

using testing::MemorySource;
using testing::finish;

TEST(ExtractTitle, HeadingUnderlineOrFileName) {
  struct Case {
    const char* path;
    const char* markdown;
    const char* title;
  } cases[] = {
      {"notes/a.md", "# 项目计划\nbody", "项目计划"},
      {"notes/a.md", "#   Spaced  \t\nbody", "Spaced"},
      {"notes/a.md", "# Title\r\nbody", "Title"},
      {"notes/a.md", "## Second level\nbody", "a"},
      {"notes/a.md", "#NoSpace\nbody", "a"},
      {"notes/a.md", "#   \nbody", ""},
      {"x.md", "Summary\n=======\ntext", "Summary"},
      {"x.md", "Summary\n-------\n", "x"},
      {"my_daily-log.md", "no heading", "my daily log"},
      {"dir/Report.MD", "text", "Report"},
      {"report_2024.docx", "text", "report 2024.docx"},
  };
  for (const Case& c : cases) EXPECT_EQ(extractTitle(c.path, c.markdown), c.title) << c.path << " " << c.markdown;
}

TEST(GenerateSnippet, CentresOnTheBestLinePreferringHeadings) {
  // A heading with one match beats a body line with one match.
  EXPECT_EQ(generateSnippet("alpha body\nfiller\n# alpha head", "alpha", 0), "# alpha head");
  // Two body matches beat one heading match (2 > 1 × 2 is false: equal, first wins).
  EXPECT_EQ(generateSnippet("alpha alpha\n# alpha", "alpha", 0), "alpha alpha");
  // Context lines on both sides, as far as they exist.
  EXPECT_EQ(generateSnippet("1\n2\n3\n4 key\n5\n6\n7\n8", "KEY", 3), "1\n2\n3\n4 key\n5\n6\n7");
  EXPECT_EQ(generateSnippet("key\n2\n3", "key", 3), "key\n2\n3");
  // Occurrences are counted without overlap.
  EXPECT_EQ(generateSnippet("aaa\naa aa", "aa", 0), "aa aa");
  // Characters whose lower case is longer in UTF-8 (Ⱥ: 2 bytes, ⱥ: 3) shift
  // the lowered text against the content; the lines still correspond.
  EXPECT_EQ(generateSnippet("ȺȺȺȺ\nȺ x\nhit Ⱥ\nlast", "hit", 1), "Ⱥ x\nhit Ⱥ\nlast");
  EXPECT_EQ(generateSnippet("İİ\n\n# HIT\n", "hit", 1), "\n# HIT\n");
}

TEST(GenerateSnippet, WithoutMatchTakesTheStartAndCutsOnCharacters) {
  std::string han;
  for (int i = 0; i < 301; ++i) han += "汉";
  const std::string cut = generateSnippet(han, "zzz");
  EXPECT_EQ(count_code_points(cut), 301u);  // 300 characters and the ellipsis
  EXPECT_EQ(cut.substr(cut.size() - 3), "…");
  EXPECT_EQ(generateSnippet("short", "zzz"), "short");
  std::string line(400, 'x');
  EXPECT_EQ(generateSnippet(line + " hit", "hit"), line.substr(0, 300) + "…");
}

class KnowledgeSearchTest : public ::testing::Test {
 protected:
  KnowledgeSearchTest() : store(LocalStore::inMemory()), vault(loop) {
    vault.put("notes/a.md", std::string("# 项目计划\n电站 transformer 检修"));
    vault.put("my_daily-log.md", std::string("daily log about the transformer"));
    vault.put("empty.md", std::string("  \n "));
    vault.put("scan.PDF", std::string("pdf text about 电站"));
    vault.put("broken.docx", std::nullopt);
    vault.put("readme.txt", std::string("transformer"));
    vault.put("img/a.png", std::string("png"));
  }
  std::unique_ptr<KnowledgeSearch> make(KnowledgeSearch::AgentFilter filter = {}) {
    return std::make_unique<KnowledgeSearch>(loop, *store, KnowledgeSearchConfig{}, std::move(filter));
  }
  std::vector<std::string> paths(const std::vector<KnowledgeSearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.filePath);
    return out;
  }
  std::vector<std::string> storedIds() {
    std::vector<std::string> out;
    store->readRecords(kKnowledgeDocsCollection, [&](std::string_view id, int64_t, std::string_view value) {
      EXPECT_EQ(parse_json(std::string(value)).value()["id"], id);
      out.push_back(std::string(id));
    });
    return out;
  }
  std::vector<std::pair<std::string, int64_t>> storedPositions() {
    std::vector<std::pair<std::string, int64_t>> out;
    store->readRecords(kKnowledgeDocsCollection, [&](std::string_view id, int64_t position, std::string_view) {
      out.emplace_back(std::string(id), position);
    });
    return out;
  }
  Json storedMeta() { return parse_json(*store->getItem(kKnowledgeMetaKey)).value(); }

  ManualLoop loop;
  std::unique_ptr<LocalStore> store;
  MemorySource vault;
};

TEST_F(KnowledgeSearchTest, ReindexConvertsCandidatesAndStoresTheIndex) {
  auto ks = make();
  EXPECT_THROW(
      {
        try {
          finish(loop, ks->reindex());
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "KnowledgeSearch not initialized: call initialize(vault) first");
          throw;
        }
      },
      Error);
  finish(loop, ks->initialize(vault));  // nothing stored: rebuilds
  EXPECT_FALSE(ks->isIndexing());
  // .PDF counts (lower-cased extension), .txt and .png do not; the empty note
  // and the broken document are candidates but not documents.
  ASSERT_TRUE(ks->indexMeta());
  EXPECT_EQ(ks->indexMeta()->fileCount, 5);
  EXPECT_EQ(ks->indexMeta()->version, 1);
  EXPECT_EQ(ks->indexMeta()->lastIndexedAt, loop.now());
  EXPECT_EQ(ks->documentCount(), 3u);
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"notes/a.md", "my_daily-log.md", "scan.PDF"}));
  EXPECT_EQ(ks->indexMeta()->vaultPath, "/vault");
  Json meta = to_json(*ks->indexMeta());
  meta["documents"] = "records";
  EXPECT_EQ(storedMeta(), meta);

  auto hits = ks->search("transf");
  ASSERT_EQ(paths(hits), (std::vector<std::string>{"my_daily-log.md", "notes/a.md"}));
  EXPECT_EQ(hits[0].title, "my daily log");
  EXPECT_EQ(hits[1].title, "项目计划");
  EXPECT_FALSE(hits[0].agentId);
  EXPECT_TRUE(ks->search("  \t ").empty());
  EXPECT_EQ(ks->search("transformer", {.maxResults = 1}).size(), 1u);
}

TEST_F(KnowledgeSearchTest, RebuildWhileRunningReturnsAtOnce) {
  auto ks = make();
  finish(loop, ks->initialize(vault));
  const int before = vault.listCalls;
  bool firstDone = false;
  spawn(ks->reindex(), [&](std::exception_ptr) { firstDone = true; });
  EXPECT_TRUE(ks->isIndexing());
  finish(loop, ks->reindex());  // returns without listing again
  EXPECT_EQ(vault.listCalls, before + 1);
  loop.runUntil([&] { return firstDone; });
  EXPECT_FALSE(ks->isIndexing());
}

TEST_F(KnowledgeSearchTest, AgentFilterStillFillsTheLimit) {
  for (int i = 0; i < 6; ++i) {
    vault.put("01-CC专用/n" + std::to_string(i) + ".md", std::string("report report report"));
    vault.put("00-通用/n" + std::to_string(i) + ".md", std::string("report"));
  }
  auto ks = make();
  finish(loop, ks->initialize(vault));
  auto hits = ks->search("report", {.maxResults = 4, .agentId = "hermes"});
  ASSERT_EQ(hits.size(), 4u);
  for (const auto& h : hits) {
    EXPECT_EQ(h.filePath.rfind("00-通用/", 0), 0u) << h.filePath;
    EXPECT_EQ(h.agentId, "hermes");
  }
  // Without an agent the private folder ranks first.
  EXPECT_EQ(ks->search("report", {.maxResults = 1})[0].filePath.rfind("01-CC专用/", 0), 0u);
}

TEST_F(KnowledgeSearchTest, UpdatesReplaceAddAndRemoveDocuments) {
  auto ks = make();
  finish(loop, ks->initialize(vault));
  loop.advance(1000);

  vault.put("notes/a.md", std::string("# 新标题\nreplaced text"));
  finish(loop, ks->updateIndex("notes/a.md"));
  EXPECT_EQ(ks->documentCount(), 3u);
  EXPECT_EQ(ks->search("replaced")[0].title, "新标题");
  EXPECT_TRUE(ks->search("检修").empty());
  EXPECT_EQ(ks->indexMeta()->lastIndexedAt, loop.now());
  // Only the changed document's record was written: the others keep the
  // positions the rebuild gave them (a rewrite of all would renumber them).
  EXPECT_EQ(storedPositions(), (std::vector<std::pair<std::string, int64_t>>{
                                   {"my_daily-log.md", 1}, {"scan.PDF", 2}, {"notes/a.md", 3}}));

  vault.erase("notes/a.md");
  loop.advance(1000);
  finish(loop, ks->updateIndex("notes/a.md"));  // conversion fails: the document leaves
  EXPECT_EQ(ks->documentCount(), 2u);
  EXPECT_EQ(ks->indexMeta()->lastIndexedAt, loop.now());
  EXPECT_EQ(ks->indexMeta()->fileCount, 5);  // updates never change the count
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"my_daily-log.md", "scan.PDF"}));

  vault.put("my_daily-log.md", std::string("   "));
  finish(loop, ks->updateIndex("my_daily-log.md"));  // empty now: stays out
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"scan.PDF"}));

  const int converts = vault.convertCalls;
  finish(loop, ks->updateIndex("readme.txt"));  // not indexable
  EXPECT_EQ(vault.convertCalls, converts);

  ks->removeFromIndex("scan.PDF");
  ks->removeFromIndex("never-indexed.md");
  EXPECT_EQ(ks->documentCount(), 0u);
  EXPECT_TRUE(ks->search("pdf").empty());
}

TEST_F(KnowledgeSearchTest, UpdatesDuringARebuildNeverDuplicateAPath) {
  auto ks = make();
  finish(loop, ks->initialize(vault));
  bool rebuilt = false;
  spawn(ks->reindex(), [&](std::exception_ptr) { rebuilt = true; });
  bool updated = false;
  spawn(ks->updateIndex("notes/a.md"), [&](std::exception_ptr) { updated = true; });
  spawn(ks->updateIndex("scan.PDF"), [&](std::exception_ptr) {});
  loop.runUntil([&] { return rebuilt && updated; });
  loop.runPending();
  EXPECT_EQ(ks->documentCount(), 3u);
  EXPECT_EQ(ks->documents().size(), 3u);
  auto ids = storedIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"my_daily-log.md", "notes/a.md", "scan.PDF"}));
  EXPECT_EQ(ks->search("检修").size(), 1u);
}

TEST_F(KnowledgeSearchTest, ABurstOfUpdatesIsStoredOffTheLoopAndEachWaitsForItsState) {
  testing::TempDir dir;
  store = LocalStore::open(dir.file("store.db")).store;
  auto ks = make();
  finish(loop, ks->initialize(vault));

  // Each update resolves once the stored documents hold its own change.
  std::vector<std::string> storedWhenDone(5);
  int done = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string path = "burst/" + std::to_string(i) + ".md";
    vault.put(path, "# note " + std::to_string(i) + "\nburst text");
    spawn(ks->updateIndex(path), [&, i](std::exception_ptr e) {
      EXPECT_FALSE(e);
      for (const auto& id : storedIds()) {
        if (id == "burst/" + std::to_string(i) + ".md") storedWhenDone[static_cast<size_t>(i)] = id;
      }
      ++done;
    });
  }
  ASSERT_TRUE(loop.runUntil([&] { return done == 5; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(storedWhenDone[static_cast<size_t>(i)], "burst/" + std::to_string(i) + ".md");

  std::vector<std::string> ids;
  for (const auto& d : ks->documents()) ids.push_back(d->id);
  // The rebuilt ones are in the index file; the records are the changes.
  EXPECT_EQ(storedIds(), std::vector<std::string>(ids.end() - 5, ids.end()));
  ks.reset();
  auto reloaded = make();
  finish(loop, reloaded->initialize(vault));
  EXPECT_EQ(reloaded->documentCount(), ids.size());
  EXPECT_EQ(reloaded->search("burst").size(), 5u);
}

TEST_F(KnowledgeSearchTest, StoredIndexLoadsWithoutReadingTheVault) {
  auto first = make();
  finish(loop, first->initialize(vault));
  auto expected = first->search("电站 transformer");
  first.reset();

  vault.listCalls = vault.convertCalls = 0;
  auto second = make();
  EXPECT_EQ(second->documentCount(), 3u);  // loaded at construction
  finish(loop, second->initialize(vault));
  EXPECT_EQ(vault.listCalls, 0);
  EXPECT_EQ(vault.convertCalls, 0);
  auto again = second->search("电站 transformer");
  ASSERT_EQ(again.size(), expected.size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].filePath, expected[i].filePath);
    EXPECT_EQ(again[i].snippet, expected[i].snippet);
    EXPECT_DOUBLE_EQ(again[i].score, expected[i].score);
  }
}

TEST_F(KnowledgeSearchTest, UnusableStoredIndexIsForgottenAndRebuilt) {
  struct Case {
    const char* meta;
    const char* docs;
    bool loads;
  } cases[] = {
      {R"({"lastIndexedAt":1,"fileCount":1,"version":1})", R"([{"id":"a.md","title":"A","content":"x \"q\" \u6c49\n"}])", true},
      {R"({"lastIndexedAt":1,"fileCount":1,"version":2})", R"([{"id":"a.md","title":"A","content":"x"}])", false},
      {R"({"lastIndexedAt":1,"fileCount":1,"version":1})", R"([{"id":"a.md","title":"A","content":"x"})", false},
      {R"({"lastIndexedAt":1,"fileCount":1,"version":1})", R"([{"title":"no id","content":"x"}])", false},
      {R"({"lastIndexedAt":1,"fileCount":1,"version":1})", R"([{"id":"a.md","title":7,"content":"x"}])", false},
      {R"(not json)", R"([])", false},
  };
  store_vault_path(*store, "/vault");  // the older form is taken to be of the connected vault
  for (const Case& c : cases) {
    store->setItem(kKnowledgeMetaKey, c.meta);
    store->setItem(kKnowledgeDocsKey, c.docs);
    auto ks = make();
    EXPECT_EQ(ks->documentCount(), c.loads ? 1u : 0u) << c.docs;
    if (c.loads) {
      EXPECT_EQ(ks->documents()[0]->content, "x \"q\" 汉\n");
    }
    vault.listCalls = 0;
    finish(loop, ks->initialize(vault));
    EXPECT_EQ(vault.listCalls, c.loads ? 0 : 1) << c.meta << c.docs;
  }
}

TEST_F(KnowledgeSearchTest, RepeatedStoredIdKeepsItsLastVersion) {
  store_vault_path(*store, "/vault");
  store->setItem(kKnowledgeMetaKey, R"({"lastIndexedAt":1,"fileCount":2,"version":1})");
  store->setItem(kKnowledgeDocsKey, R"([{"id":"a.md","title":"A","content":"old words"},)"
                                    R"({"id":"b.md","title":"B","content":"other"},)"
                                    R"({"id":"a.md","title":"A","content":"new words"}])");
  auto ks = make();
  finish(loop, ks->initialize(vault));
  ASSERT_EQ(ks->documents().size(), 2u);
  EXPECT_EQ(ks->documents()[0]->id, "b.md");
  EXPECT_EQ(ks->documents()[1]->content, "new words");
  EXPECT_EQ(ks->documentCount(), 2u);
  EXPECT_TRUE(ks->search("old").empty());
  EXPECT_EQ(paths(ks->search("new")), (std::vector<std::string>{"a.md"}));
}

// A save the store refuses is the caller's error, not a silent warning: the
// index is served from memory but would be gone at the next start.
TEST_F(KnowledgeSearchTest, FailedSavesAreReportedAndTheIndexStaysInMemory) {
  auto ks = make();
  finish(loop, ks->initialize(vault));
  EXPECT_FALSE(ks->saveError());
  store->setQuota(store->usedBytes() - 1);  // no room for the meta
  try {
    finish(loop, ks->reindex());
    ADD_FAILURE() << "a rebuild that could not be stored reported success";
  } catch (const StoreFullError& e) {
    EXPECT_EQ(e.code(), "QUOTA_EXCEEDED");
  }
  EXPECT_FALSE(ks->isIndexing());
  ASSERT_TRUE(ks->saveError());
  EXPECT_EQ(ks->search("检修").size(), 1u);

  vault.put("new.md", std::string("brand new note"));
  finish(loop, ks->updateIndex("new.md"));
  EXPECT_EQ(ks->documentCount(), 4u);
  EXPECT_FALSE(ks->saveIndex());
  EXPECT_TRUE(ks->saveError());

  // With room again the next write clears it.
  store->setQuota(LocalStore::kDefaultQuotaBytes);
  EXPECT_TRUE(ks->saveIndex());
  EXPECT_FALSE(ks->saveError());
  auto reloaded = make();
  EXPECT_EQ(reloaded->documentCount(), 4u);
}

// The documents are not the settings' room: a collection far larger than the
// quota is stored whole.
TEST_F(KnowledgeSearchTest, DocumentsLargerThanTheQuotaAreStored) {
  for (int i = 0; i < 20; ++i) vault.put("big/" + std::to_string(i) + ".md", "# big\n" + std::string(4000, 'x'));
  store->setQuota(store->usedBytes() + 4096);
  auto ks = make();
  finish(loop, ks->initialize(vault));
  EXPECT_FALSE(ks->saveError());
  EXPECT_EQ(make()->documentCount(), 23u);
}

class IndexFileTest : public KnowledgeSearchTest {
 protected:
  IndexFileTest() { store = LocalStore::open(dir.file("store.db")).store; }
  std::string indexFile() const { return dir.file("knowledge-index.bin"); }
  std::string readFile() const {
    std::ifstream in(indexFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeFile(const std::string& bytes) const { std::ofstream(indexFile(), std::ios::binary) << bytes; }
  // Sets (or, with nullopt, deletes) the vault file and updates the index.
  void ks_update(KnowledgeSearch& ks, const std::string& path, std::optional<std::string> markdown) {
    if (!ks.bound()) finish(loop, ks.initialize(vault));
    if (markdown) vault.put(path, std::move(markdown));
    else vault.erase(path);
    finish(loop, ks.updateIndex(path));
  }
  testing::TempDir dir;
};

// The texts live in the index file; the store holds only what changed after
// it, and a start reads the file and takes those changes from the records.
TEST_F(IndexFileTest, AStartReadsTheFileAndTakesLaterChangesFromTheRecords) {
  auto first = make();
  finish(loop, first->initialize(vault));
  ASSERT_TRUE(parse_index_file(readFile()));
  const std::string written = readFile();
  EXPECT_TRUE(storedPositions().empty());
  EXPECT_EQ(storedMeta()["documents"], "file");
  // Once written, the texts are served from the file, not from the copies
  // the conversions made.
  for (const auto& d : first->documents()) EXPECT_TRUE(d->content.isMapped()) << d->id;
  EXPECT_EQ(paths(first->search("检修")), (std::vector<std::string>{"notes/a.md"}));
  EXPECT_EQ(first->search("检修")[0].snippet, "# 项目计划\n电站 transformer 检修");

  vault.put("notes/a.md", std::string("# 新标题\nreplaced text 电站"));
  finish(loop, first->updateIndex("notes/a.md"));
  vault.erase("my_daily-log.md");
  finish(loop, first->updateIndex("my_daily-log.md"));
  vault.put("added.md", std::string("added transformer note"));
  finish(loop, first->updateIndex("added.md"));
  // An update writes its record (an empty one for a removal), never the file.
  EXPECT_EQ(readFile(), written);
  EXPECT_EQ(storedPositions(), (std::vector<std::pair<std::string, int64_t>>{
                                   {"notes/a.md", 0}, {"my_daily-log.md", 1}, {"added.md", 2}}));
  const auto expected = first->search("电站 transformer replaced");
  std::vector<std::string> ids;
  for (const auto& d : first->documents()) ids.push_back(d->id);
  first.reset();

  vault.listCalls = vault.convertCalls = 0;
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred);
    KnowledgeSearchConfig config;
    config.deferLoad = deferred;
    KnowledgeSearch second(loop, *store, config);
    if (deferred) {
      EXPECT_EQ(second.documentCount(), 0u);
      EXPECT_EQ(finish(loop, second.load()), KnowledgeSearch::LoadOutcome::Loaded);
    }
    finish(loop, second.initialize(vault));
    EXPECT_EQ(vault.listCalls + vault.convertCalls, 0);
    std::vector<std::string> loaded;
    for (const auto& d : second.documents()) loaded.push_back(d->id);
    EXPECT_EQ(loaded, ids);
    EXPECT_TRUE(second.documents()[0]->content.isMapped());
    const auto again = second.search("电站 transformer replaced");
    ASSERT_EQ(again.size(), expected.size());
    for (size_t i = 0; i < again.size(); ++i) {
      EXPECT_EQ(again[i].filePath, expected[i].filePath);
      EXPECT_EQ(again[i].snippet, expected[i].snippet);
      EXPECT_DOUBLE_EQ(again[i].score, expected[i].score);
    }
  }

  // A full write folds the changes into a new file and drops their records.
  {
    auto third = make();
    ASSERT_TRUE(third->saveIndex());
    EXPECT_TRUE(storedPositions().empty());
    EXPECT_EQ(parse_index_file(readFile())->covered, 2);
    // Further changes go on from there; the document removed from the file
    // and the one added after it are both read back.
    ks_update(*third, "added.md", std::nullopt);
    ks_update(*third, "late.md", std::string("late transformer"));
  }
  // A record older than the file (a clean-up cut short) is not a change.
  store->putRecord(kKnowledgeDocsCollection, "scan.PDF", 1,
                   encode_knowledge_document(KnowledgeDocument{"scan.PDF", "tampered", "tampered"}));
  auto fourth = make();
  EXPECT_TRUE(fourth->search("tampered").empty());
  std::vector<std::string> now;
  for (const auto& d : fourth->documents()) now.push_back(d->id);
  EXPECT_EQ(now, (std::vector<std::string>{"scan.PDF", "notes/a.md", "late.md"}));
}

// A file that cannot serve is never half read: the stored index is forgotten,
// rebuilt from the vault at initialize, and a new file written.
TEST_F(IndexFileTest, ADamagedFileIsForgottenAndRebuiltFromTheVault) {
  auto first = make();
  finish(loop, first->initialize(vault));
  const auto expected = paths(first->search("transformer 电站"));
  // A change after the file, of a note gone from the vault since: its record
  // must not pass for a change after the rebuilt file.
  ks_update(*first, "gone.md", std::string("gone words"));
  vault.erase("gone.md");
  first.reset();
  const std::string good = readFile();
  std::string olderVersion = good;
  olderVersion[8] = 1;
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"flipped byte", [&] {
         std::string b = good;
         b[b.size() - 3] ^= 0x10;
         return b;
       }()},
      {"empty", ""},
      {"older version", olderVersion},
      {"another generation", ""},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string(row.name) == "another generation") {
      write_index_file(indexFile(), KnowledgeIndex().image(), -1, 5);
    } else {
      writeFile(row.bytes);
    }
    KnowledgeSearchConfig config;
    config.deferLoad = true;
    KnowledgeSearch ks(loop, *store, config);
    EXPECT_EQ(finish(loop, ks.load()), KnowledgeSearch::LoadOutcome::Damaged);
    EXPECT_FALSE(ks.indexMeta());
    vault.listCalls = 0;
    finish(loop, ks.initialize(vault));
    EXPECT_EQ(vault.listCalls, 1);
    EXPECT_EQ(paths(ks.search("transformer 电站")), expected);
    auto rewritten = parse_index_file(readFile());
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->image.docs.size(), 3u);
    EXPECT_EQ(storedMeta()["generation"], rewritten->generation);
    EXPECT_TRUE(storedPositions().empty());
    EXPECT_EQ(make()->documentCount(), 3u);
  }
}

// A save that stopped after the meta named its file but before the file took
// the usual name leaves it under the other; one that stopped before naming
// it leaves a file nobody reads.
TEST_F(IndexFileTest, AFileLeftUnderTheOtherNameIsFoundOnlyWhenNamed) {
  auto first = make();
  finish(loop, first->initialize(vault));
  first.reset();
  const std::string good = readFile();
  writeFile("an older file");
  std::ofstream(indexFile() + ".next", std::ios::binary) << good;
  {
    auto ks = make();
    EXPECT_EQ(ks->documentCount(), 3u);
    EXPECT_EQ(readFile(), good);
    EXPECT_FALSE(fs::exists(indexFile() + ".next"));
  }
  write_index_file(indexFile() + ".next", KnowledgeIndex().image(), -1, 5);
  auto ks = make();
  EXPECT_EQ(ks->documentCount(), 3u);
}

// An index stored as records (before texts moved to the file) loads once
// from them, older file or not, and moves into a file.
TEST_F(IndexFileTest, AnIndexStoredAsRecordsMovesIntoTheFile) {
  store->putRecord(kKnowledgeDocsCollection, "b.md", 4,
                   encode_knowledge_document(KnowledgeDocument{"b.md", "B", "beta words"}));
  store->putRecord(kKnowledgeDocsCollection, "a.md", 9,
                   encode_knowledge_document(KnowledgeDocument{"a.md", "A", "alpha words"}));
  store->setItem(kKnowledgeMetaKey,
                 R"({"lastIndexedAt":5,"fileCount":2,"version":1,"vaultPath":"/vault","documents":"records","generation":7})");
  std::string older = wrap_index_payload(std::string("\x07\x00\x00", 3));
  older[8] = 1;
  writeFile(older);
  {
    auto ks = make();
    EXPECT_EQ(ks->documentCount(), 2u);
    finish(loop, ks->indexFileWritten());
  }
  EXPECT_TRUE(storedPositions().empty());
  EXPECT_EQ(storedMeta()["documents"], "file");
  EXPECT_EQ(storedMeta()["fileCount"], 2);
  auto ks = make();
  finish(loop, ks->initialize(vault));
  EXPECT_EQ(vault.listCalls, 0);
  std::vector<std::string> ids;
  for (const auto& d : ks->documents()) ids.push_back(d->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b.md", "a.md"}));
  EXPECT_EQ(paths(ks->search("alpha")), (std::vector<std::string>{"a.md"}));
}

// The file is the stored index: a rebuild whose file cannot be written fails
// and says so, and what is stored stays the earlier index.
TEST_F(IndexFileTest, AFileThatCannotBeWrittenFailsTheSave) {
  auto ks = make();
  finish(loop, ks->initialize(vault));
  const Json metaBefore = storedMeta();
  const std::string before = readFile();
  // A folder with something in it where the new file would be moved.
  fs::make_dir(indexFile() + ".next", false);
  std::ofstream(indexFile() + ".next/x") << "x";
  vault.put("new.md", std::string("brand new note"));
  EXPECT_THROW(finish(loop, ks->reindex()), Error);
  EXPECT_TRUE(ks->saveError());
  EXPECT_EQ(ks->documentCount(), 4u);  // served from memory meanwhile
  EXPECT_EQ(storedMeta(), metaBefore);
  EXPECT_EQ(readFile(), before);
  EXPECT_EQ(make()->documentCount(), 3u);

  std::filesystem::remove_all(indexFile() + ".next");
  EXPECT_TRUE(ks->saveIndex());
  EXPECT_FALSE(ks->saveError());
  EXPECT_EQ(make()->documentCount(), 4u);
}

TEST_F(KnowledgeSearchTest, TheSingleValueFormIsReadOnceAndMigratedToRecords) {
  store_vault_path(*store, "/vault");
  store->setItem(kKnowledgeMetaKey, R"({"lastIndexedAt":5,"fileCount":2,"version":1})");
  store->setItem(kKnowledgeDocsKey, R"([{"id":"b.md","title":"B","content":"beta words"},)"
                                    R"({"id":"a.md","title":"A","content":"alpha words"}])");
  std::vector<std::string> ids;
  {
    auto ks = make();
    loop.runPending();
    for (const auto& d : ks->documents()) ids.push_back(d->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b.md", "a.md"}));
  }
  EXPECT_FALSE(store->getItem(kKnowledgeDocsKey));
  EXPECT_EQ(storedIds(), ids);
  EXPECT_EQ(storedMeta()["documents"], "records");
  EXPECT_EQ(storedMeta()["vaultPath"], "/vault");
  EXPECT_EQ(storedMeta()["fileCount"], 2);

  // What a load restores and a search finds is the same from the records.
  auto ks = make();
  finish(loop, ks->initialize(vault));
  EXPECT_EQ(vault.listCalls, 0);
  EXPECT_EQ(ks->documents().size(), 2u);
  EXPECT_EQ(ks->documents()[0]->id, "b.md");
  EXPECT_EQ(paths(ks->search("alpha")), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(ks->indexMeta()->lastIndexedAt, 5);
}

TEST_F(KnowledgeSearchTest, AnIndexOfAnotherVaultIsKeptButNotServed) {
  auto ks = make();
  finish(loop, ks->initialize(vault));
  const auto storedBefore = storedPositions();

  MemorySource other(loop, "/other");
  other.put("b/one.md", std::string("transformer in the other vault"));
  finish(loop, ks->initialize(other));
  EXPECT_EQ(other.listCalls, 0);  // not rebuilt on its own: the stored index stays until the user rebuilds
  EXPECT_FALSE(ks->serving());
  EXPECT_TRUE(ks->search("transformer").empty());
  finish(loop, ks->updateIndex("b/one.md"));  // takes nothing into the other vault's index
  EXPECT_EQ(other.convertCalls, 0);
  EXPECT_EQ(storedPositions(), storedBefore);

  // A new start bound to the other vault serves nothing either.
  auto restarted = make();
  finish(loop, restarted->initialize(other));
  EXPECT_TRUE(restarted->search("transformer").empty());

  finish(loop, ks->reindex());
  EXPECT_TRUE(ks->serving());
  EXPECT_EQ(ks->indexMeta()->vaultPath, "/other");
  EXPECT_EQ(paths(ks->search("transformer")), (std::vector<std::string>{"b/one.md"}));
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"b/one.md"}));
}

TEST_F(KnowledgeSearchTest, AVaultChangeCancelsARunningRebuildWhichStoresNothing) {
  auto ks = make();
  finish(loop, ks->initialize(vault));
  const auto storedBefore = storedPositions();
  const Json metaBefore = storedMeta();

  for (const char* change : {"bind", "unbind"}) {
    SCOPED_TRACE(change);
    vault.put("notes/a.md", std::string("# 项目计划\nrewritten during the rebuild"));
    MemorySource other(loop, "/other");
    // The change comes while the third candidate converts: two are in the index.
    int convertedAfter = -1;
    vault.onConvert = [&](const std::string& path) {
      if (convertedAfter >= 0) ++convertedAfter;
      if (path != "scan.PDF" || convertedAfter >= 0) return;
      convertedAfter = 0;
      ASSERT_TRUE(ks->isIndexing());
      if (std::string(change) == "bind") ks->bind(&other);
      else ks->unbind();
      EXPECT_FALSE(ks->isIndexing());
    };
    bool rebuilt = false;
    spawn(ks->reindex(), [&](std::exception_ptr) { rebuilt = true; });
    ASSERT_TRUE(loop.runUntil([&] { return rebuilt; }));
    loop.runPending();
    vault.onConvert = nullptr;
    EXPECT_EQ(convertedAfter, 0);  // no file converted after the change
    EXPECT_EQ(other.convertCalls, 0);
    // Nothing stored; the index is the stored one again.
    EXPECT_EQ(storedPositions(), storedBefore);
    EXPECT_EQ(storedMeta(), metaBefore);
    EXPECT_EQ(ks->documents().size(), 3u);
    EXPECT_EQ(ks->documentCount(), 3u);
    finish(loop, ks->initialize(vault));
    EXPECT_EQ(ks->search("rewritten").size(), 0u);
    EXPECT_EQ(ks->search("检修").size(), 1u);
  }
}

TEST_F(KnowledgeSearchTest, AFailedListingLeavesTheIndexAsItWas) {
  auto ks = make();
  finish(loop, ks->initialize(vault));
  const auto storedBefore = storedPositions();
  vault.failListing = true;
  EXPECT_THROW(finish(loop, ks->reindex()), Error);
  EXPECT_FALSE(ks->isIndexing());
  EXPECT_EQ(ks->documentCount(), 3u);
  EXPECT_EQ(ks->search("检修").size(), 1u);
  EXPECT_EQ(storedPositions(), storedBefore);
  EXPECT_EQ(ks->indexMeta()->fileCount, 5);
}

// With one tokenizing thread the rebuild's loader adds each document to the
// index at once, ahead of the cached list; an initialize that rebuilt the
// index from that list meanwhile left the loader adding to a freed index.
TEST_F(KnowledgeSearchTest, InitializeDuringARebuildWaitsForIt) {
  KnowledgeSearchConfig config;
  config.indexThreads = 1;
  auto ks = std::make_unique<KnowledgeSearch>(loop, *store, config);
  finish(loop, ks->initialize(vault));
  vault.put("zz.md", std::string("zeta note"));  // the last candidate

  bool initialized = false;
  vault.onConvert = [&](const std::string& path) {
    if (path == "my_daily-log.md") {
      // An update meanwhile takes the converted documents into the list.
      vault.put("notes/new.md", std::string("fresh note"));
      spawn(ks->updateIndex("notes/new.md"));
    } else if (path == "broken.docx") {
      spawn(ks->initialize(vault), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        EXPECT_FALSE(ks->isIndexing());  // waited for the rebuild
        initialized = true;
      });
    }
  };
  spawn(ks->reindex(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  ASSERT_TRUE(loop.runUntil([&] { return initialized; }));
  vault.onConvert = nullptr;
  std::vector<std::string> ids;
  for (const auto& d : ks->documents()) ids.push_back(d->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"notes/a.md", "notes/new.md", "my_daily-log.md", "scan.PDF", "zz.md"}));
  EXPECT_EQ(ks->documentCount(), 5u);
  EXPECT_EQ(paths(ks->search("zeta")), (std::vector<std::string>{"zz.md"}));
  EXPECT_EQ(ks->search("transformer").size(), 2u);
}

}  // namespace
}  // namespace orlinde
