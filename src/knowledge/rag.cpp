/*
 * Implements `RagPipeline` and the process-wide index binding. `buildContext` runs the search,
 * keeps hits at or above the score threshold, and `buildContextText` quotes each as a cited entry,
 * joins entries within the character budget and wraps them in the instruction template;
 * `enhancePrompt` appends that block to the trimmed prompt. A single static `Binding` holds the
 * current index, an empty index it owns when the factory made one, and the pipeline built over it.
 */
#include "knowledge/rag.hpp"

#include "knowledge/knowledge_search.hpp"
#include "knowledge/tokenizer.hpp"
#include "platform/text.hpp"

namespace orlinde {

namespace {

const char* kContextTemplate =
    "\n## 知识库参考\n\n以下内容来自你的知识库，请在回答时参考。每个条目后标注了来源文件路径，"
    "请在回答末尾列出所有引用的来源。\n\n{context}\n\n请在回答末尾添加「📚 参考来源」区块，"
    "列出你引用的笔记文件路径。\n";
const char* kFooterTemplate = "\n📚 **参考来源**\n{sources}\n";

// Only the first occurrence is replaced; each template holds its placeholder once.
std::string replace_placeholder(const std::string& tmpl, const std::string& placeholder, const std::string& value) {
  std::string out = tmpl;
  const size_t at = out.find(placeholder);
  if (at != std::string::npos) out.replace(at, placeholder.size(), value);
  return out;
}

// Example: "a\nb" with "\n" → "\n> " gives "a\n> b"; the text after the last match is appended at
// the end.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

// `index` points either at `owned` (an empty index from `factory`) or at an index owned elsewhere.
struct Binding {
  KnowledgeSearch* index = nullptr;
  std::unique_ptr<KnowledgeSearch> owned;
  std::shared_ptr<RagPipeline> pipeline;
  std::function<std::unique_ptr<KnowledgeSearch>()> factory;
};
Binding& binding() {
  static Binding b;
  return b;
}

}  // namespace

Json to_json(const RagConfig& c) {
  return Json{{"maxSearchResults", c.maxSearchResults},
              {"maxContextChars", c.maxContextChars},
              {"minScoreThreshold", c.minScoreThreshold},
              {"enabled", c.enabled}};
}

Json to_json(const KnowledgeContext& context) {
  Json sources = Json::array();
  for (const auto& s : context.sources)
    sources.push_back(Json{{"filePath", s.filePath}, {"title", s.title}, {"snippet", s.snippet}});
  return Json{{"hasKnowledge", context.hasKnowledge}, {"sources", sources}, {"contextText", context.contextText}};
}

// The lambda holds `index` by reference, so the index must outlive this pipeline.
RagPipeline::RagPipeline(KnowledgeSearch& index, RagConfig config)
    : search_([&index](const std::string& q, const KnowledgeSearchOptions& o) { return index.search(q, o); }),
      config_(config) {}

RagPipeline::RagPipeline(SearchFn search, RagConfig config) : search_(std::move(search)), config_(config) {}

void RagPipeline::updateConfig(const Json& subset) {
  if (!subset.is_object()) return;
  // A member of the wrong type is ignored and the earlier value kept.
  if (auto it = subset.find("maxSearchResults"); it != subset.end() && it->is_number_integer())
    config_.maxSearchResults = it->get<int64_t>();
  if (auto it = subset.find("maxContextChars"); it != subset.end() && it->is_number_integer())
    config_.maxContextChars = it->get<int64_t>();
  if (auto it = subset.find("minScoreThreshold"); it != subset.end() && it->is_number())
    config_.minScoreThreshold = it->get<double>();
  if (auto it = subset.find("enabled"); it != subset.end() && it->is_boolean()) config_.enabled = it->get<bool>();
}

KnowledgeContext RagPipeline::buildContext(const std::string& query, const RagOptions& options) const {
  KnowledgeContext context;
  if (!config_.enabled) return context;
  KnowledgeSearchOptions searchOptions;
  searchOptions.agentId = options.agentId;
  // A per-call `maxResults` wins over the configured one.
  searchOptions.maxResults = options.maxResults.value_or(config_.maxSearchResults);
  for (auto& hit : search_(query, searchOptions)) {
    // A hit scoring exactly the threshold is kept; with 0.1, a score of 0.05 is dropped.
    if (hit.score < config_.minScoreThreshold) continue;
    context.sources.push_back({std::move(hit.filePath), std::move(hit.title), std::move(hit.snippet)});
  }
  // Without kept hits `hasKnowledge` stays false and `contextText` stays empty.
  if (context.sources.empty()) return context;
  context.contextText = buildContextText(context.sources);
  context.hasKnowledge = true;
  return context;
}

std::string RagPipeline::formatSourceEntry(const KnowledgeSource& source) const {
  // The literal prefixes the first snippet line with "> " and `replace_all` the rest, so the whole
  // snippet is quoted.
  return "**" + source.title + "**（来源: `" + source.filePath + "`）\n> " +
         replace_all(source.snippet, "\n", "\n> ");
}

std::string RagPipeline::buildContextText(const std::vector<KnowledgeSource>& sources) const {
  std::string joined;
  size_t total = 0;
  bool any = false;
  for (const auto& source : sources) {
    std::string entry = formatSourceEntry(source);
    // The budget counts code points, not bytes.
    const size_t length = count_code_points(entry);
    // The first entry is always taken, however long; separators are not counted. Budget 4000 with
    // 1500-point entries: 1500, 3000, then 4500 > 4000 stops, leaving two. A negative budget acts
    // as 0.
    if (any && total + length > static_cast<size_t>(std::max<int64_t>(0, config_.maxContextChars))) break;
    if (any) joined.append("\n\n---\n\n");
    joined.append(entry);
    total += length;
    any = true;
  }
  // Reached only for an empty `sources`, giving an empty string rather than a template with no
  // entries.
  if (!any) return {};
  return replace_placeholder(kContextTemplate, "{context}", joined);
}

std::string RagPipeline::enhancePrompt(const std::string& query, const std::string& prompt,
                                       const RagOptions& options) const {
  KnowledgeContext context = buildContext(query, options);
  if (!context.hasKnowledge) return prompt;
  // The prompt is returned untouched when nothing was found.
  return std::string(trim_js(prompt)) + "\n\n" + context.contextText;
}

std::string RagPipeline::buildSourceFooter(const std::vector<KnowledgeSource>& sources) const {
  if (sources.empty()) return {};
  std::string lines;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i) lines.push_back('\n');
    // Numbered from 1 as Markdown links, the path in backticks as the link target.
    lines += std::to_string(i + 1) + ". [" + sources[i].title + "](`" + sources[i].filePath + "`)";
  }
  return replace_placeholder(kFooterTemplate, "{sources}", lines);
}

std::string extractSources(const KnowledgeContext& context) {
  // The plain numbered list, without the footer template.
  if (!context.hasKnowledge || context.sources.empty()) return {};
  std::string lines;
  for (size_t i = 0; i < context.sources.size(); ++i) {
    if (i) lines.push_back('\n');
    lines += std::to_string(i + 1) + ". " + context.sources[i].title + " (`" + context.sources[i].filePath + "`)";
  }
  return lines;
}

std::shared_ptr<RagPipeline> bind_knowledge_index(KnowledgeSearch* index) {
  Binding& b = binding();
  if (index) {
    // Binding another index destroys an empty index the binding owned; rebinding the owned one
    // keeps it.
    if (b.owned.get() != index) b.owned.reset();
    b.index = index;
  } else if (!b.index && b.factory) {
    b.owned = b.factory();
    b.index = b.owned.get();
  }
  // Each call makes a new pipeline with the default configuration; settings laid over an earlier
  // pipeline do not carry over.
  b.pipeline = b.index ? std::make_shared<RagPipeline>(*b.index) : nullptr;
  return b.pipeline;
}

KnowledgeSearch* current_knowledge_index() { return binding().index; }
std::shared_ptr<RagPipeline> current_rag_pipeline() { return binding().pipeline; }

void set_empty_knowledge_index_factory(std::function<std::unique_ptr<KnowledgeSearch>()> factory) {
  binding().factory = std::move(factory);
}

void reset_knowledge_binding() {
  Binding& b = binding();
  // The pipeline goes before the owned index it refers to.
  b.pipeline.reset();
  b.index = nullptr;
  b.owned.reset();
}

}  // namespace orlinde
