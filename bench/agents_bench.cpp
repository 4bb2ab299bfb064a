// Group chat figures: mention scanning of a 1 MB message (target <= 5 ms),
// for the engine's parse and the page's segments, and saving a conversation
// of 10,000 messages after one more message.
#include <benchmark/benchmark.h>

#include "agents/group_chat.hpp"
#include "agents/mentions.hpp"
#include "app/local_store.hpp"
#include "platform/manual_loop.hpp"

namespace orlinde {
namespace {

// About 1 MB of mixed Chinese and English chat with a mention every few words,
// some naming members, some not, with ideographic spaces and punctuation.
std::string one_megabyte_message() {
  const char* pieces[] = {"大家看一下这个方案 ", "@CC，", "我觉得可以。", "@小黑\u3000查一下数据 ", "mail@example.com ",
                          "@nobody? ", "the quick brown fox ", "@codex 写个接口\n", "@@cc ", "电力参数已加载。"};
  std::string text;
  for (size_t i = 0; text.size() < (1u << 20); ++i) text += pieces[i % std::size(pieces)];
  return text;
}

void BM_ScanMentions1MB(benchmark::State& state) {
  const std::string text = one_megabyte_message();
  for (auto _ : state) benchmark::DoNotOptimize(parse_mentions(text, GroupChat::mentionCandidates()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanMentions1MB)->Unit(benchmark::kMillisecond);

void BM_Segments1MB(benchmark::State& state) {
  const std::string text = one_megabyte_message();
  for (auto _ : state) benchmark::DoNotOptimize(mention_segments(text, GroupChat::mentionCandidates()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Segments1MB)->Unit(benchmark::kMillisecond);

// One message appended to a stored conversation of `range(0)` messages
// (the whole list is rewritten, as the stored form requires).
void BM_AppendAndSave(benchmark::State& state) {
  ManualLoop loop;
  SeededRandom random;
  auto store = LocalStore::inMemory(1ull << 32);
  Json stored = Json::array();
  for (int64_t i = 0; i < state.range(0); ++i) {
    GroupMessage m{.id = "grp_" + std::to_string(i), .agentId = "cc", .agentName = "CC", .agentIcon = "🏗️",
                   .content = "第 " + std::to_string(i) + " 条消息，@codex 看一下。", .timestamp = i, .mentions = {"codex"}};
    stored.push_back(to_json(m));
  }
  store->setItem(kGroupChatKey, stored.dump());
  GroupChat chat({loop, random, *store, [] { return std::optional<std::string>(); }, {}, {}});
  benchmark::DoNotOptimize(chat.messages().size());
  for (auto _ : state) chat.addAgentMessage("hermes", "再来一条 @CC");
}
BENCHMARK(BM_AppendAndSave)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orlinde
