// Parsing JSON objects with `Json` (insertion order kept, members hashed once
// an object grows) against nlohmann's plain ordered list, which scans the
// earlier members on every insert: one object of n members, and a list of
// small records such as the store keeps.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/json.hpp"

namespace {

std::string many_members(int64_t n) {
  std::string text = "{";
  for (int64_t i = 0; i < n; ++i) {
    char member[24];
    std::snprintf(member, sizeof member, "%s\"%06lld\":0", i ? "," : "", static_cast<long long>(i));
    text += member;
  }
  return text + "}";
}

std::string small_records(int64_t n) {
  std::string text = "[";
  for (int64_t i = 0; i < n; ++i) {
    text += i ? "," : "";
    text += R"({"id":"task_1700000000000_abc1234","title":"整理周报","status":"running","progress":40,)"
            R"("createdAt":1700000000000,"updatedAt":1700000000500,"agentId":"cc","detail":"x","tags":["a"]})";
  }
  return text + "]";
}

template <typename J>
void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    J j = J::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ManyMembers_Json(benchmark::State& state) { parse<orlinde::Json>(state, many_members(state.range(0))); }
void BM_ManyMembers_OrderedList(benchmark::State& state) {
  parse<nlohmann::ordered_json>(state, many_members(state.range(0)));
}
void BM_SmallRecords_Json(benchmark::State& state) { parse<orlinde::Json>(state, small_records(state.range(0))); }
void BM_SmallRecords_OrderedList(benchmark::State& state) {
  parse<nlohmann::ordered_json>(state, small_records(state.range(0)));
}

}  // namespace

BENCHMARK(BM_ManyMembers_Json)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyMembers_OrderedList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallRecords_Json)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallRecords_OrderedList)->Arg(1000)->Unit(benchmark::kMillisecond);
