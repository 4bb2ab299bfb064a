// `RagPipeline`: turns a question into a block of knowledge-base context for a
// model prompt — the index's hits above a score threshold, formatted as
// quoted, cited source entries under a fixed instruction, within a length
// budget — and formats the numbered source list shown under an answer.
// The process-wide current index is what `bind_knowledge_index` builds over.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/knowledge_search.hpp"
#include "platform/json.hpp"

namespace orlinde {

struct RagConfig {
  int64_t maxSearchResults = 5;
  int64_t maxContextChars = 4000;
  double minScoreThreshold = 0.1;
  bool enabled = true;
};
Json to_json(const RagConfig& config);

struct KnowledgeSource {
  std::string filePath;
  std::string title;
  std::string snippet;
};

struct KnowledgeContext {
  bool hasKnowledge = false;
  std::vector<KnowledgeSource> sources;
  std::string contextText;
};
Json to_json(const KnowledgeContext& context);

struct RagOptions {
  std::optional<std::string> agentId;
  std::optional<int64_t> maxResults;
};

class RagPipeline {
 public:
  using SearchFn =
      std::function<std::vector<KnowledgeSearchResult>(const std::string& query, const KnowledgeSearchOptions&)>;

  explicit RagPipeline(KnowledgeSearch& index, RagConfig config = {});
  // Over any search (tests).
  explicit RagPipeline(SearchFn search, RagConfig config = {});

  KnowledgeContext buildContext(const std::string& query, const RagOptions& options = {}) const;
  std::string enhancePrompt(const std::string& query, const std::string& prompt, const RagOptions& options = {}) const;
  std::string buildContextText(const std::vector<KnowledgeSource>& sources) const;
  std::string formatSourceEntry(const KnowledgeSource& source) const;
  std::string buildSourceFooter(const std::vector<KnowledgeSource>& sources) const;

  // Lays the members present in `subset` over the configuration.
  void updateConfig(const Json& subset);
  RagConfig getConfig() const { return config_; }

 private:
  SearchFn search_;
  RagConfig config_;
};

std::string extractSources(const KnowledgeContext& context);

// The current index: `index` when given; otherwise a new empty index (from
// the factory below) if there is none yet. Returns a pipeline with the
// default configuration over it.
std::shared_ptr<RagPipeline> bind_knowledge_index(KnowledgeSearch* index = nullptr);
KnowledgeSearch* current_knowledge_index();
std::shared_ptr<RagPipeline> current_rag_pipeline();
// How `bind_knowledge_index` makes an empty index; set by the knowledge module.
void set_empty_knowledge_index_factory(std::function<std::unique_ptr<KnowledgeSearch>()> factory);
// Forgets the current index and pipeline (shutdown, tests).
void reset_knowledge_binding();

}  // namespace orlinde
