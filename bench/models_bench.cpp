// Event-stream reader throughput on a recorded-style 50 MB chat stream, fed
// in the chunk sizes curl hands over.
#include <benchmark/benchmark.h>

#include <string>

#include "models/sse_reader.hpp"
#include "platform/json.hpp"

namespace {

// Events shaped like DeepSeek's: id, object, created, model, one choice with
// a short delta of mixed Chinese and English text, keep-alive comments now
// and then, and the final "[DONE]".
const std::string& recorded_stream() {
  static const std::string stream = [] {
    const char* pieces[] = {"你好", "，", "我", "是", " DeepSeek", " assistant", "。", "今天", "我们", "来",
                            "讨论", " C++", " coroutines", "：", "\n\n", "首先", "，", "`co_await`", " 会", "挂起"};
    std::string s;
    s.reserve(52 << 20);
    size_t i = 0;
    while (s.size() < (50u << 20)) {
      orlinde::Json event = {
          {"id", "chatcmpl-5f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b"},
          {"object", "chat.completion.chunk"},
          {"created", 1700000000 + static_cast<int>(i / 50)},
          {"model", "deepseek-chat"},
          {"system_fingerprint", "fp_7e73fd9a08"},
          {"choices", {{{"index", 0}, {"delta", {{"content", pieces[i % 20]}}}, {"logprobs", nullptr},
                        {"finish_reason", nullptr}}}}};
      s += "data: " + event.dump() + "\n\n";
      if (i % 500 == 499) s += ": keep-alive\n\n";
      ++i;
    }
    s += "data: [DONE]\n\n";
    return s;
  }();
  return stream;
}

void BM_ChatStreamParser(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  const size_t chunk = static_cast<size_t>(state.range(0));
  size_t deltas = 0;
  for (auto _ : state) {
    orlinde::ChatStreamParser parser;
    auto onDelta = [&](const std::string&) { ++deltas; };
    for (size_t off = 0; off < stream.size(); off += chunk) {
      parser.feed(std::string_view(stream).substr(off, chunk), onDelta);
    }
    parser.finish(onDelta);
    benchmark::DoNotOptimize(parser.text().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["deltas"] = static_cast<double>(deltas) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChatStreamParser)->Arg(16384)->Arg(1024)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
