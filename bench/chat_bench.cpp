// Classic chat figures: a 50 KB reply rendered while it streams in 5,000
// pieces (the settled blocks once, the open tail each time), against
// rendering the whole reply at every piece; a 3 MB reply inside a code
// fence that never closes, streamed through the chat service (the bytes of
// events it announces); and a stored conversation of 2,000 messages loaded
// and rendered for the page's first view.
#include <benchmark/benchmark.h>

#include <chrono>

#include "agents/knowledge_switch.hpp"
#include "agents/markdown.hpp"
#include "agents/single_chat.hpp"
#include "app/local_store.hpp"
#include "platform/manual_loop.hpp"
#include "platform/random.hpp"

namespace orlinde {
namespace {

// A reply of about `bytes` bytes shaped like a model's: headings, paragraphs
// with emphasis, lists, code and tables.
std::string sample_reply(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    switch (i % 5) {
      case 0: out += "## 第 " + std::to_string(i) + " 部分\n\n"; break;
      case 1:
        out += "这是一段说明文字，包含 **重点内容** 和 `代码片段`，以及一个链接 https://example.org/docs/" +
               std::to_string(i) + "。\n第二行继续说明。\n\n";
        break;
      case 2: out += "- 第一项要点\n- 第二项要点，稍长一些\n- 第三项\n\n"; break;
      case 3: out += "```python\nfor i in range(10):\n    print(i * " + std::to_string(i) + ")\n```\n\n"; break;
      case 4: out += "| 名称 | 数值 |\n|---|---:|\n| 甲 | 1 |\n| 乙 | 2 |\n\n"; break;
    }
  }
  return out;
}

// Pieces cut on UTF-8 character boundaries, as the stream hands them out.
std::vector<size_t> cut_points(const std::string& text, size_t pieces) {
  std::vector<size_t> ends;
  size_t step = text.size() / pieces;
  for (size_t end = step; ends.size() + 1 < pieces; end += step) {
    size_t e = end;
    while (e < text.size() && (static_cast<unsigned char>(text[e]) & 0xC0) == 0x80) ++e;
    ends.push_back(e);
  }
  ends.push_back(text.size());
  return ends;
}

void BM_StreamedReply50KBIn5000Pieces(benchmark::State& state) {
  std::string reply = sample_reply(50 * 1024);
  auto ends = cut_points(reply, 5000);
  double firstTenth = 0, lastTenth = 0;
  for (auto _ : state) {
    MarkdownStream stream;
    size_t htmlBytes = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto update = stream.update(std::string_view(reply).substr(0, ends[i]));
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      if (i < ends.size() / 10) firstTenth += us;
      if (i >= ends.size() - ends.size() / 10) lastTenth += us;
      for (auto& s : update.settled) htmlBytes += s.size();
      htmlBytes += update.tail.size();
    }
    benchmark::DoNotOptimize(htmlBytes);
  }
  double n = static_cast<double>(state.iterations()) * static_cast<double>(ends.size() / 10);
  state.counters["us_per_piece_first_500"] = firstTenth / n;
  state.counters["us_per_piece_last_500"] = lastTenth / n;
}
BENCHMARK(BM_StreamedReply50KBIn5000Pieces)->Unit(benchmark::kMillisecond);

// What rendering the whole reply at every piece would cost (500 pieces only:
// the full 5,000 take too long to repeat).
void BM_WholeReplyRenderedAtEachOf500Pieces(benchmark::State& state) {
  std::string reply = sample_reply(50 * 1024);
  auto ends = cut_points(reply, 500);
  for (auto _ : state) {
    size_t bytes = 0;
    for (size_t end : ends) bytes += render_markdown(std::string_view(reply).substr(0, end)).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_WholeReplyRenderedAtEachOf500Pieces)->Unit(benchmark::kMillisecond);

// A model that answers with one endless code block: 3 MB in 1 KB pieces, ten
// pieces per render interval. The chat cuts the reply at its size limit.
void BM_Reply3MBInAnOpenCodeFence(benchmark::State& state) {
  std::string line = "    result = compute(values[i], \"参数\") + offset  # 第 i 行 <x>\n";
  std::string piece;
  while (piece.size() < 1024) piece += line;
  const size_t pieces = 3 * 1024 * 1024 / piece.size();
  size_t eventBytes = 0, replyBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ManualLoop loop;
    auto store = LocalStore::inMemory();
    SeededRandom random;
    KnowledgeSwitch knowledge({*store, [] { return false; }, [] { return std::shared_ptr<RagPipeline>(); },
                               [](std::string) -> Task<std::string> { co_return ""; }});
    ChatCallbacks callbacks;
    bool aborted = false;
    eventBytes = 0;
    auto route = [] {
      ModelRoute r;
      r.kind = RouteKind::DeepSeek;
      r.choice = r.model = "deepseek-chat";
      r.provider = "deepseek";
      r.apiKey = "k";
      return r;
    };
    SingleChat chat({loop, *store, random, route,
                     [&](std::vector<ChatMessage>, const ModelRoute&, ChatCallbacks cb) {
                       callbacks = std::move(cb);
                       return ReplyStream{[&] { aborted = true; }};
                     },
                     knowledge, [&](const std::string&, const Json& payload) { eventBytes += payload.dump().size(); }});
    chat.sendMessage("写一个很长的程序");
    state.ResumeTiming();
    callbacks.onDelta("```python\n");
    for (size_t i = 0; i < pieces && !aborted; ++i) {
      callbacks.onDelta(piece);
      loop.advance(5);
    }
    if (!aborted) callbacks.onDone("");
    replyBytes = chat.messages().back().content.size();
  }
  state.counters["reply_MB"] = static_cast<double>(replyBytes) / (1024 * 1024);
  state.counters["event_MB"] = static_cast<double>(eventBytes) / (1024 * 1024);
}
BENCHMARK(BM_Reply3MBInAnOpenCodeFence)->Unit(benchmark::kMillisecond);

void BM_Open2000MessageConversation(benchmark::State& state) {
  Json stored = Json::array();
  std::string reply = sample_reply(600);
  for (int i = 0; i < 2000; ++i) {
    bool user = i % 2 == 0;
    stored.push_back({{"id", "msg_" + std::to_string(i)}, {"role", user ? "user" : "assistant"},
                      {"content", user ? std::string("请解释一下第 ") + std::to_string(i) + " 个问题" : reply},
                      {"timestamp", 1700000000000 + i}, {"status", "done"}});
  }
  std::string value = stored.dump();
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ManualLoop loop;
    auto store = LocalStore::inMemory();
    store->setItem(kChatMessagesKey, value);
    SeededRandom random;
    KnowledgeSwitch knowledge({*store, [] { return false; }, [] { return std::shared_ptr<RagPipeline>(); },
                               [](std::string) -> Task<std::string> { co_return ""; }});
    SingleChat chat({loop, *store, random,
                     [] {
                       ModelRoute route;
                       route.kind = RouteKind::DeepSeek;
                       route.apiKey = "k";
                       return route;
                     },
                     [](std::vector<ChatMessage>, const ModelRoute&, ChatCallbacks) { return ReplyStream{}; }, knowledge,
                     [](const std::string&, const Json&) {}});
    state.ResumeTiming();
    bytes = chat.view().dump().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["view_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Open2000MessageConversation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orlinde
