/*
 * Tests the retrieval step that turns search hits into a prompt block, using a fake search that
 * returns canned hits and records the last query and options. The tests cover the score threshold,
 * the default result count, the exact text of entries, context block and footer, the character
 * budget, prompt enhancement, and the global binding of an index to a pipeline.
 */
#include "knowledge/rag.hpp"

#include <gtest/gtest.h>

#include "app/local_store.hpp"
#include "knowledge/tokenizer.hpp"
#include "platform/manual_loop.hpp"

namespace orlinde {
namespace {

// The title is always "T " plus the path, so expected text can be derived from the path alone.
KnowledgeSearchResult hit(double score, std::string path = "a.md", std::string snippet = "s") {
  return {path, "T " + path, std::move(snippet), score, std::nullopt};
}

struct FakeSearch {
  std::vector<KnowledgeSearchResult> hits;
  std::string lastQuery;
  KnowledgeSearchOptions lastOptions;
  // The returned function captures this, so the FakeSearch must outlive any pipeline that uses it.
  RagPipeline::SearchFn fn() {
    return [this](const std::string& q, const KnowledgeSearchOptions& o) {
      lastQuery = q;
      lastOptions = o;
      return hits;
    };
  }
};

TEST(RagPipeline, KeepsHitsAtOrAboveTheThresholdAndAsksForFive) {
  FakeSearch search;
  // With scores 0.8, 0.3, 0.1, 0.09 and 0.05, three are kept, so 0.1 sits at the threshold and
  // 0.09 falls below it.
  search.hits = {hit(0.8, "a.md"), hit(0.3, "b.md"), hit(0.1, "c.md"), hit(0.09, "d.md"), hit(0.05, "e.md")};
  RagPipeline rag(search.fn());
  KnowledgeContext ctx = rag.buildContext("q", {.agentId = "cc"});
  EXPECT_TRUE(ctx.hasKnowledge);
  ASSERT_EQ(ctx.sources.size(), 3u);
  EXPECT_EQ(ctx.sources[2].filePath, "c.md");
  EXPECT_EQ(search.lastOptions.maxResults, 5);
  EXPECT_EQ(search.lastOptions.agentId, "cc");
  rag.buildContext("q", {.maxResults = 9});
  EXPECT_EQ(search.lastOptions.maxResults, 9);

  // A single hit below the threshold gives no knowledge, empty text and an empty source list.
  search.hits = {hit(0.05)};
  KnowledgeContext none = rag.buildContext("q");
  EXPECT_FALSE(none.hasKnowledge);
  EXPECT_TRUE(none.contextText.empty());
  EXPECT_EQ(extractSources(none), "");
}

TEST(RagPipeline, FormatsEntriesBlockAndFooterByteForByte) {
  FakeSearch search;
  search.hits = {hit(1, "notes/a.md", "line1\nline2\nline3"), hit(1, "b.md", "x")};
  RagPipeline rag(search.fn());
  // The title is bold, the path is in backticks after a full-width parenthesis, and each snippet
  // line gets a "> " prefix.
  EXPECT_EQ(rag.formatSourceEntry({"notes/a.md", "标题", "line1\nline2\nline3"}),
            "**标题**（来源: `notes/a.md`）\n> line1\n> line2\n> line3");
  KnowledgeContext ctx = rag.buildContext("q");
  // Entries sit between a fixed header and a closing instruction, separated by "\n\n---\n\n".
  EXPECT_EQ(ctx.contextText,
            "\n## 知识库参考\n\n以下内容来自你的知识库，请在回答时参考。每个条目后标注了来源文件路径，请在回答末尾列出所有"
            "引用的来源。\n\n**T notes/a.md**（来源: `notes/a.md`）\n> line1\n> line2\n> line3\n\n---\n\n**T b.md**（来源: "
            "`b.md`）\n> x\n\n请在回答末尾添加「📚 参考来源」区块，列出你引用的笔记文件路径。\n");
  EXPECT_EQ(rag.buildSourceFooter(ctx.sources),
            "\n📚 **参考来源**\n1. [T notes/a.md](`notes/a.md`)\n2. [T b.md](`b.md`)\n");
  EXPECT_EQ(rag.buildSourceFooter({}), "");
  EXPECT_EQ(extractSources(ctx), "1. T notes/a.md (`notes/a.md`)\n2. T b.md (`b.md`)");
  // "{context}" is replaced literally, whatever the snippet holds.
  EXPECT_NE(rag.buildContextText({{"p", "t", "$& {context}"}}).find("> $& {context}"), std::string::npos);
}

TEST(RagPipeline, BudgetTakesTheFirstEntryAndStopsAtTheFirstOverflow) {
  RagPipeline rag(RagPipeline::SearchFn{});
  // Measures the entry frame in code points with an empty snippet and pads the snippet with 'x',
  // so the entry totals exactly `total` code points; `total` must be at least the frame length.
  auto sourceOfLength = [&](size_t total, const std::string& path) {
    // An entry is the fixed frame plus the snippet: size the snippet to hit `total` characters.
    const size_t frame = count_code_points(rag.formatSourceEntry({path, "t", ""}));
    return KnowledgeSource{path, "t", std::string(total - frame, 'x')};
  };
  // A source counts as taken when its backticked path appears in the built text.
  auto taken = [&](const std::vector<KnowledgeSource>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources)
      if (rag.buildContextText(sources).find("`" + s.filePath + "`") != std::string::npos) out.push_back(s.filePath);
    return out;
  };
  // The first entry is kept even at 6000, over the 4000 default; the next one is then dropped.
  EXPECT_EQ(taken({sourceOfLength(6000, "big"), sourceOfLength(100, "small")}), (std::vector<std::string>{"big"}));
  // 1500 + 3000 overflows, so b stops the build and c is dropped even though 500 more would fit.
  EXPECT_EQ(taken({sourceOfLength(1500, "a"), sourceOfLength(3000, "b"), sourceOfLength(500, "c")}),
            (std::vector<std::string>{"a"}));
  // 1500 + 2500 reaches exactly the 4000 default and both are taken.
  EXPECT_EQ(taken({sourceOfLength(1500, "a"), sourceOfLength(2500, "b")}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rag.buildContextText({}), "");
}

TEST(RagPipeline, EnhancePromptTrimsOnlyWhenKnowledgeIsAdded) {
  FakeSearch search;
  search.hits = {hit(1)};
  RagPipeline rag(search.fn());
  // The prompt is trimmed, then joined to the block, which itself opens with "\n", giving three
  // newlines before the heading.
  const std::string enhanced = rag.enhancePrompt("q", "  prompt \n");
  EXPECT_EQ(enhanced.rfind("prompt\n\n\n## 知识库参考", 0), 0u);
  rag.updateConfig(Json{{"enabled", false}});
  EXPECT_FALSE(rag.getConfig().enabled);
  EXPECT_EQ(rag.getConfig().maxContextChars, 4000);
  // When disabled, the prompt comes back untouched, whitespace included.
  EXPECT_EQ(rag.enhancePrompt("q", "  prompt \n"), "  prompt \n");
}

TEST(BindKnowledgeIndex, BindsTheGivenIndexOrMakesAnEmptyOneOnce) {
  ManualLoop loop;
  auto store = LocalStore::inMemory();
  // Clears any binding left by earlier tests before the factory count is checked.
  reset_knowledge_binding();
  int made = 0;
  set_empty_knowledge_index_factory([&] {
    ++made;
    return std::make_unique<KnowledgeSearch>(loop, *store);
  });
  auto first = bind_knowledge_index();
  ASSERT_TRUE(first);
  KnowledgeSearch* empty = current_knowledge_index();
  ASSERT_NE(empty, nullptr);
  // Binding again without an index reuses the empty one, so the factory runs once.
  bind_knowledge_index();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(current_knowledge_index(), empty);

  KnowledgeSearch mine(loop, *store);
  auto pipeline = bind_knowledge_index(&mine);
  EXPECT_EQ(current_knowledge_index(), &mine);
  EXPECT_EQ(current_rag_pipeline(), pipeline);
  EXPECT_EQ(pipeline->getConfig().maxSearchResults, 5);
  // Resets the binding and the factory so later tests start unbound.
  reset_knowledge_binding();
  set_empty_knowledge_index_factory({});
  EXPECT_EQ(current_knowledge_index(), nullptr);
}

}  // namespace
}  // namespace orlinde
