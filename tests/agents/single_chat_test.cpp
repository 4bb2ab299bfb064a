/*
 * Tests for SingleChat, the one-to-one chat, run on a manual event loop, an in-memory store, a
 * seeded random source and a scripted stream factory that records each request instead of reaching
 * a model. Each send hands the built messages and the picked route to that factory. The factory
 * returns a ReplyStream whose abort function counts aborts and, unless turned off, ends the reply
 * the way the real stream does. Tests then push deltas, done and errors through the recorded
 * callbacks and check the in-memory messages, the records saved under kChatMessagesKey, the page
 * events and the view. Advancing the loop fires the render and save timers.
 */
#include "agents/single_chat.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/local_store.hpp"
#include "platform/error.hpp"
#include "platform/manual_loop.hpp"
#include "platform/random.hpp"

namespace orlinde {
namespace {

// A streamed request the test drives by hand.
struct ScriptedCall {
  std::vector<ChatMessage> messages;
  std::string apiKey;
  ChatCallbacks callbacks;
  // Counts calls of this request's abort function; tests expect exactly one per stop, clear, cut
  // or shutdown.
  int aborts = 0;
};

class SingleChatTest : public ::testing::Test {
 protected:
  // A key is set from the start so the default route is ready; tests clear or empty it to get an
  // unconfigured route.
  SingleChatTest() { key = "sk-0123456789abcdefghij"; }

  SingleChat& chat() {
    // SingleChat is built on first use, so a test can fill the store or choose a route beforehand;
    // resetting chat_ and calling chat() again acts as a restart that reloads from the store.
    if (!chat_) {
      chat_ = std::make_unique<SingleChat>(SingleChat::Deps{
          loop, *store, random, [this] { return route(); },
          [this](std::vector<ChatMessage> messages, const ModelRoute& r, ChatCallbacks cb) {
            // Each call sits behind a unique_ptr so the raw pointer captured by the abort lambda
            // stays valid while calls grows.
            calls.push_back(std::make_unique<ScriptedCall>(
                ScriptedCall{std::move(messages), r.apiKey.value_or(""), std::move(cb)}));
            ScriptedCall* call = calls.back().get();
            return ReplyStream{[this, call] {
              ++call->aborts;
              // As the real stream does: an abort ends the reply with its text so far.
              if (abortEndsWithDone) call->callbacks.onDone("");
            }};
          },
          knowledge, [this](const std::string& event, const Json& payload) { events.push_back({event, payload}); }});
    }
    return *chat_;
  }

  // The picked model's route: DeepSeek with `key`, or `picked` when set.
  ModelRoute route() {
    // A picked route replaces the default one entirely, including its kind and key.
    if (picked) return *picked;
    ModelRoute r;
    r.choice = r.model = "deepseek-chat";
    r.provider = "deepseek";
    r.providerLabel = "DeepSeek";
    // Only a non-empty key sets the kind and apiKey; without one the route keeps its default kind,
    // which sendMessage treats as not configured.
    if (key && !key->empty()) {
      r.kind = RouteKind::DeepSeek;
      r.apiKey = key;
    }
    return r;
  }

  ScriptedCall& last() { return *calls.back(); }
  // Parses the saved list, or null when nothing is saved, so index checks on a missing value fail
  // loudly.
  Json stored() { return Json::parse(store->getItem(kChatMessagesKey).value_or("null")); }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    // Lists each page event's payload kind in order, for example append, delta, delta, update for
    // one short reply.
    for (auto& [name, payload] : events) out.push_back(payload["kind"]);
    return out;
  }

  ManualLoop loop;
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  SeededRandom random{3};
  std::optional<std::string> key;
  std::optional<ModelRoute> picked;
  bool vault = false;
  std::shared_ptr<RagPipeline> pipeline;
  // Vault and pipeline are read through lambdas so a test can change them after construction; the
  // reader returns "# note " plus the path rather than file text.
  KnowledgeSwitch knowledge{KnowledgeSwitch::Deps{
      *store, [this] { return vault; }, [this] { return pipeline; },
      [](std::string path) -> Task<std::string> { co_return "# note " + path; }}};
  std::vector<std::unique_ptr<ScriptedCall>> calls;
  std::vector<std::pair<std::string, Json>> events;
  // Turned off when a test must deliver an aborted stream's late callbacks by hand.
  bool abortEndsWithDone = true;
  std::unique_ptr<SingleChat> chat_;
};

TEST_F(SingleChatTest, SendStreamsAReplyAndStoresTheConversation) {
  chat().sendMessage("你好");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(last().apiKey, *key);
  // The request holds the system prompt and the user's message only; the empty assistant
  // placeholder is not sent.
  ASSERT_EQ(last().messages.size(), 2u);
  EXPECT_EQ(last().messages[0].id, "system_prompt");
  EXPECT_EQ(last().messages[0].content.rfind("你是 Orlinde AI 桌面助手。\n- 保持", 0), 0u);
  EXPECT_EQ(last().messages[1].content, "你好");
  EXPECT_TRUE(chat().isStreaming());

  const auto& m = chat().messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].status, "streaming");
  // Ids start with "msg_" and a millisecond time, which here is the loop clock's starting value.
  EXPECT_EQ(m[0].id.rfind("msg_1700000000000_", 0), 0u);

  last().callbacks.onDelta("**粗");
  // Waiting a whole interval means the next piece arrives after a pause and is announced at once,
  // giving the second delta event.
  loop.advance(kStreamRenderIntervalMs);
  last().callbacks.onDelta("体**\n\n第二段\n");
  // Done with the full text replaces the content, marks it done and saves it immediately.
  last().callbacks.onDone("**粗体**\n\n第二段\n");
  EXPECT_FALSE(chat().isStreaming());
  EXPECT_EQ(chat().messages()[1].content, "**粗体**\n\n第二段\n");
  EXPECT_EQ(chat().messages()[1].status, "done");
  Json s = stored();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1]["content"], "**粗体**\n\n第二段\n");
  EXPECT_EQ(s[1]["status"], "done");
  EXPECT_EQ(s[0].size(), 5u);  // id, role, content, timestamp, status

  // Per-piece events carry the settled blocks and the open tail, not the list.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"append", "delta", "delta", "update"}));
  const Json& second = events[2].second;
  // The blank line finished the bold paragraph, so it settles; tailKeep 0 tells the page to drop
  // its previous open tail entirely and show tailAdd.
  EXPECT_EQ(second["settled"], Json::array({"<p><strong>粗体</strong></p>"}));
  EXPECT_EQ(second["tailKeep"], 0);
  EXPECT_EQ(second["tailAdd"], "<p>第二段</p>");
  // The page already shows the whole reply: the end does not send it again.
  EXPECT_FALSE(events[3].second["message"].contains("html"));
  EXPECT_EQ(chat().view()["messages"][1]["html"], "<p><strong>粗体</strong></p><p>第二段</p>");
  EXPECT_EQ(events[3].second["revision"], 4);
}

TEST_F(SingleChatTest, NoKeyOrAReplyInFlightSendsNothing) {
  // Both a missing key and an empty key count as unconfigured: nothing is sent, shown or stored.
  key = std::nullopt;
  chat().sendMessage("a");
  key = "";
  chat().sendMessage("a");
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(chat().messages().empty());
  EXPECT_FALSE(store->getItem(kChatMessagesKey));

  key = "sk-0123456789abcdefghij";
  chat().sendMessage("a");
  // A send while a reply streams is ignored, leaving one call and two messages.
  chat().sendMessage("b");
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(chat().messages().size(), 2u);
}

// The picked model's provider decides: not configured sends nothing, and a
// reply keeps the name of the model that answered it.
TEST_F(SingleChatTest, RepliesNameTheirModelAndAnUnconfiguredProviderSendsNothing) {
  // A provider route with no kind or key is not ready, so the send does nothing while the view
  // still names the provider.
  ModelRoute qwen;
  qwen.choice = "qwen-plus";
  qwen.provider = "qwen";
  qwen.providerLabel = "通义千问";
  picked = qwen;
  chat().sendMessage("你好");
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(chat().messages().empty());
  Json view = chat().view();
  EXPECT_FALSE(view["hasKey"].get<bool>());
  EXPECT_EQ(view["route"]["providerLabel"], "通义千问");
  EXPECT_FALSE(view["route"]["ready"].get<bool>());

  ModelRoute local;
  // A local route needs no key, so it sends with an empty apiKey.
  local.kind = RouteKind::Local;
  local.choice = "ollama:llama3:8b";
  local.model = "llama3:8b";
  local.provider = "ollama";
  local.providerLabel = "Ollama";
  picked = local;
  EXPECT_TRUE(chat().view()["route"]["local"].get<bool>());
  chat().sendMessage("你好");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(last().apiKey, "");
  last().callbacks.onDone("");
  // Only the assistant record gains model and provider; the user record has neither.
  EXPECT_EQ(stored()[1]["model"], "llama3:8b");
  EXPECT_EQ(stored()[1]["provider"], "ollama");
  EXPECT_FALSE(stored()[0].contains("model"));
  EXPECT_EQ(chat().view()["messages"][1]["model"], "llama3:8b");

  // Records with and without the name load side by side after a restart.
  Json records = stored();
  // Appends a record without a model field, as saved before replies carried one, to check that
  // both forms load together.
  records.push_back(Json{{"id", "old"}, {"role", "assistant"}, {"content", "旧回复"}, {"timestamp", 1}, {"status", "done"}});
  store->setItem(kChatMessagesKey, records.dump());
  chat_.reset();
  Json messages = chat().view()["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["model"], "llama3:8b");
  EXPECT_FALSE(messages[2].contains("model"));
}

TEST_F(SingleChatTest, ErrorsBecomeTheReplyAndGoBackInTheNextRequest) {
  chat().sendMessage("一");
  // The error's message becomes the reply's content, with status "error" both in memory and in the
  // store.
  last().callbacks.onError(Error("API Key 无效或权限不足", "INVALID_API_KEY"));
  EXPECT_EQ(chat().messages()[1].content, "API Key 无效或权限不足");
  EXPECT_EQ(chat().messages()[1].status, "error");
  EXPECT_FALSE(chat().isStreaming());
  EXPECT_EQ(stored()[1]["status"], "error");

  // Failing halfway keeps the partial text.
  chat().sendMessage("二");
  ASSERT_EQ(calls.size(), 2u);
  // The next request carries the error reply back as history: system prompt, first question, error
  // text, new question.
  ASSERT_EQ(last().messages.size(), 4u);
  EXPECT_EQ(last().messages[2].role, "assistant");
  EXPECT_EQ(last().messages[2].content, "API Key 无效或权限不足");
  last().callbacks.onDelta("部分");
  last().callbacks.onError(Error("网络错误: 连接中断"));
  // The partial text stays as the content; the error's own message does not replace it.
  EXPECT_EQ(chat().messages()[3].content, "部分");
  EXPECT_EQ(chat().messages()[3].status, "error");
}

TEST_F(SingleChatTest, StoredStreamingRepliesAreLeftOutAndDoNotBlock) {
  // A record saved mid-stream must not leave the chat stuck in the streaming state after loading,
  // and it is left out of the next request.
  store->setItem(kChatMessagesKey,
                 R"([{"id":"msg_1_a","role":"user","content":"q","timestamp":1,"status":"done"},
                     {"id":"msg_1_b","role":"assistant","content":"半","timestamp":1,"status":"streaming"}])");
  EXPECT_FALSE(chat().isStreaming());
  chat().sendMessage("再问");
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> contents;
  for (auto& m : last().messages) contents.push_back(m.content);
  EXPECT_EQ(contents, (std::vector<std::string>{chat_system_prompt().content, "q", "再问"}));
}

// Clearing during a reply aborts it; the aborted stream's late end must not
// touch the next reply.
TEST_F(SingleChatTest, ClearDuringAStreamAbortsItAndTheIdGuardHolds) {
  // With done-on-abort off, the first stream stays silent after the clear until the test calls its
  // callbacks below.
  abortEndsWithDone = false;
  chat().sendMessage("一");
  ScriptedCall& first = last();
  first.callbacks.onDelta("旧");
  chat().clearChat();
  EXPECT_EQ(first.aborts, 1);
  EXPECT_FALSE(chat().isStreaming());
  EXPECT_TRUE(chat().messages().empty());
  EXPECT_FALSE(store->getItem(kChatMessagesKey));

  chat().sendMessage("二");
  ASSERT_EQ(calls.size(), 2u);
  // These late callbacks belong to the cleared reply; the id guard keeps them off the new reply,
  // which stays empty and streaming.
  first.callbacks.onDelta("迟到的");
  first.callbacks.onDone("旧迟到的");
  EXPECT_TRUE(chat().isStreaming());
  EXPECT_EQ(chat().messages()[1].content, "");
  last().callbacks.onDelta("新");
  last().callbacks.onDone("新");
  EXPECT_EQ(chat().messages()[1].content, "新");
  EXPECT_EQ(chat().messages()[1].status, "done");
}

TEST_F(SingleChatTest, StopKeepsTheTextAndAllowsTheNextSend) {
  chat().sendMessage("一");
  last().callbacks.onDelta("一半");
  // The abort's done with empty text keeps the streamed "一半" as the content, marks it done and
  // saves it.
  chat().stopReply();
  EXPECT_EQ(last().aborts, 1);
  EXPECT_FALSE(chat().isStreaming());
  EXPECT_EQ(chat().messages()[1].content, "一半");
  EXPECT_EQ(chat().messages()[1].status, "done");
  EXPECT_EQ(stored()[1]["content"], "一半");
  chat().sendMessage("二");
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(SingleChatTest, TheFirstPieceIsShownAtOnceAndLaterOnesPerInterval) {
  chat().sendMessage("一");
  auto deltas = [&] {
    auto k = kinds();
    return std::count(k.begin(), k.end(), "delta");
  };
  last().callbacks.onDelta("第一段");
  // The first piece of a reply is announced immediately.
  EXPECT_EQ(deltas(), 1);  // no wait for the interval
  last().callbacks.onDelta("，接着");
  last().callbacks.onDelta("说");
  // Pieces within the interval are held back, not announced one by one.
  EXPECT_EQ(deltas(), 1);
  loop.advance(kStreamRenderIntervalMs);
  // One timer tick flushes both held pieces in a single delta; further idle intervals announce
  // nothing.
  EXPECT_EQ(deltas(), 2);
  loop.advance(kStreamRenderIntervalMs * 4);
  EXPECT_EQ(deltas(), 2);
  // After a pause the next piece is shown at once again.
  last().callbacks.onDelta("。");
  EXPECT_EQ(deltas(), 3);
}

TEST_F(SingleChatTest, SavesAndPageEventsAreCoalescedWhileStreaming) {
  chat().sendMessage("一");
  // The user message and the empty reply are written as soon as the send happens.
  EXPECT_EQ(stored()[1]["content"], "");  // the new messages are saved at once
  // Fifty pieces five milliseconds apart make 250 ms of streaming.
  for (int i = 0; i < 50; ++i) {
    last().callbacks.onDelta("x");
    loop.advance(5);
  }
  // 250 ms of pieces: not written yet, and announced a few at a time.
  EXPECT_EQ(stored()[1]["content"], "");
  auto k = kinds();
  // At most one delta per interval plus the immediate first one.
  EXPECT_LE(std::count(k.begin(), k.end(), "delta"), 250 / kStreamRenderIntervalMs + 1);
  // Another 250 ms with no pieces lets the coalesced save run; it writes the text so far, still
  // marked streaming.
  loop.advance(250);
  EXPECT_EQ(stored()[1]["content"], std::string(50, 'x'));
  EXPECT_EQ(stored()[1]["status"], "streaming");
  last().callbacks.onDelta("y");
  // Done writes at once with the final status and leaves no render or save timer pending.
  last().callbacks.onDone("");
  EXPECT_EQ(stored()[1]["content"], std::string(50, 'x') + "y");
  EXPECT_EQ(stored()[1]["status"], "done");
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

// The page's side of a delta: keep `tailKeep` UTF-16 units, append `tailAdd`.
std::string apply_tail(const std::string& tail, const Json& delta) {
  // Walks UTF-8 lead bytes: below 0x80 is one byte, 0xF0 and up four bytes counted as two UTF-16
  // units, 0xE0 and up three bytes, else two bytes, each of those one unit; "a😀" with tailKeep 3
  // keeps all five bytes.
  int64_t units = delta["tailKeep"].get<int64_t>();
  size_t i = 0;
  while (units > 0 && i < tail.size()) {
    auto c = static_cast<unsigned char>(tail[i]);
    i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    units -= c >= 0xF0 ? 2 : 1;
  }
  // The kept units must end on a character boundary; tailKeep 1 over "😀" leaves units at -1 and
  // fails here.
  EXPECT_EQ(units, 0);
  return tail.substr(0, i) + delta["tailAdd"].get<std::string>();
}

// A long reply inside a code fence that never closes: every event carries
// only what changed, so the bytes announced stay a small multiple of the
// reply, and the reply ends at the size limit with its notice.
TEST_F(SingleChatTest, AnOpenCodeFenceStreamsByAppendingAndALongReplyIsCut) {
  // The fence opens and never closes, so the whole code block stays the open tail for the rest of
  // the stream.
  chat().sendMessage("写代码");
  last().callbacks.onDelta("好的：\n\n```python\n");
  std::string line = "print('第 n 行 <tag> & \"x\"')  # 😀\n";
  size_t sent = 0;
  int piecesAfterEnd = 0;
  // About 3 MB is offered, well past the reply limit, so the chat must cut the reply and abort the
  // stream.
  while (sent < 3 * 1024 * 1024) {
    // About 1 KB per piece, ending inside a line.
    std::string piece;
    while (piece.size() < 1000) piece += line;
    // Each piece is whole lines past 1000 bytes plus the first seven bytes of another line, so it
    // ends mid-line.
    piece += line.substr(0, 7);
    // Once the cut has aborted the stream no more callbacks come; the loop only counts the pieces
    // that would have been sent.
    if (chat().isStreaming()) {
      last().callbacks.onDelta(piece);
    } else {
      ++piecesAfterEnd;  // the stream was aborted: the peer's later pieces never come
    }
    sent += piece.size();
    loop.advance(10);
  }
  EXPECT_GT(piecesAfterEnd, 0);
  EXPECT_FALSE(chat().isStreaming());
  EXPECT_EQ(last().aborts, 1);

  size_t bytes = 0;
  std::string tail;
  int deltas = 0;
  for (auto& [name, payload] : events) {
    bytes += payload.dump().size();
    if (payload["kind"] == "delta") {
      ++deltas;
      // An unclosed fence never settles, so no settled block may contain a pre element.
      for (auto& block : payload["settled"]) EXPECT_EQ(block.get<std::string>().find("<pre>"), std::string::npos);
      tail = apply_tail(tail, payload);
    }
  }
  const ChatMessage& reply = chat().messages()[1];
  // The cut keeps the content at most kMaxReplyBytes and within eight bytes below it.
  EXPECT_LE(reply.content.size(), kMaxReplyBytes);
  EXPECT_GT(reply.content.size(), kMaxReplyBytes - 8);
  EXPECT_GT(deltas, 100);
  // Re-sending the open block whole would announce hundreds of megabytes.
  EXPECT_LT(bytes, 4 * kMaxReplyBytes) << "events: " << bytes;
  // What the page pieced together is the open block as the service shows it.
  EXPECT_EQ(tail.rfind("<pre><code class=\"language-python\">print(&#39;第 n 行 &lt;tag&gt; &amp; &quot;x&quot;&#39;)", 0), 0u);
  // The rebuilt tail ends with closing tags: the open block is sent as rendered HTML with its
  // fence closed.
  EXPECT_EQ(tail.substr(tail.size() - 13), "</code></pre>");

  EXPECT_EQ(reply.status, "done");
  Json view = chat().view()["messages"][1];
  EXPECT_EQ(view["truncated"], true);
  EXPECT_EQ(events.back().second["message"]["truncated"], true);
  EXPECT_EQ(stored()[1]["truncated"], true);
  EXPECT_EQ(stored()[1]["content"].get<std::string>(), reply.content);
  // The notice survives a restart; a whole reply has none.
  chat_.reset();
  EXPECT_EQ(chat().view()["messages"][1]["truncated"], true);
  chat().sendMessage("短的");
  last().callbacks.onDelta("好");
  last().callbacks.onDone("");
  EXPECT_FALSE(chat().view()["messages"][3].contains("truncated"));
  EXPECT_FALSE(stored()[3].contains("truncated"));
}

TEST_F(SingleChatTest, ShutdownAbortsTheStreamAndKeepsThePartialReply) {
  chat().sendMessage("一");
  ScriptedCall& call = last();
  call.callbacks.onDelta("部分");
  // Destroying the chat aborts the stream; the saved record keeps the partial text and stays
  // marked streaming.
  chat_.reset();
  EXPECT_EQ(call.aborts, 1);
  EXPECT_EQ(stored()[1]["content"], "部分");
  EXPECT_EQ(stored()[1]["status"], "streaming");
}

TEST_F(SingleChatTest, RequestIsBoundedByTheBudget) {
  // A budget of 10 characters: the question has 3 and each stored message 4, so 3 + 4 = 7 fits and
  // one more would make 11.
  store->setItem(kChatBudgetKey, "10");
  Json history = Json::array();
  for (int i = 0; i < 6; ++i) {
    history.push_back({{"id", "m" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"},
                       {"content", std::string("答") + std::to_string(i) + "xx"}, {"timestamp", 1}, {"status", "done"}});
  }
  store->setItem(kChatMessagesKey, history.dump());
  chat().sendMessage("新问题");  // 3 code points; each stored one is 4
  std::vector<std::string> contents;
  for (auto& m : last().messages) contents.push_back(m.content);
  // The system prompt goes out beside the budgeted messages; only the newest stored one fits,
  // while the chat keeps all eight messages.
  EXPECT_EQ(contents, (std::vector<std::string>{chat_system_prompt().content, "答5xx", "新问题"}));
  EXPECT_EQ(chat().messages().size(), 8u);  // the whole conversation stays

  // The newest message goes out even when it alone exceeds the budget.
  last().callbacks.onDone("");
  // Forty characters alone exceed the budget, yet the request still holds the system prompt and
  // this message.
  chat().sendMessage(std::string(40, 'q'));
  ASSERT_EQ(last().messages.size(), 2u);
}

TEST_F(SingleChatTest, ViewsPageThroughALongConversation) {
  Json history = Json::array();
  for (int i = 0; i < 250; ++i) {
    history.push_back({{"id", "m" + std::to_string(i)}, {"role", "user"}, {"content", "c"}, {"timestamp", 1},
                       {"status", "done"}});
  }
  store->setItem(kChatMessagesKey, history.dump());
  // The last 60 of 250 messages start at m190, leaving 190 older ones.
  Json v = chat().view(60);
  EXPECT_EQ(v["olderCount"], 190);
  EXPECT_EQ(v["messages"].size(), 60u);
  EXPECT_EQ(v["messages"][0]["id"], "m190");
  // Up to 100 messages before m190, oldest first: m90 through m189, leaving 90.
  Json older = chat().olderMessages("m190", 100);
  EXPECT_EQ(older["olderCount"], 90);
  EXPECT_EQ(older["messages"].front()["id"], "m90");
  EXPECT_EQ(older["messages"].back()["id"], "m189");
  older = chat().olderMessages("m90", 100);
  EXPECT_EQ(older["olderCount"], 0);
  EXPECT_EQ(older["messages"].size(), 90u);
  // An id not in the conversation gives no messages, and view() without a count returns all 250.
  EXPECT_EQ(chat().olderMessages("gone", 100)["messages"].size(), 0u);
  EXPECT_EQ(chat().view()["messages"].size(), 250u);
}

TEST(ChatRequest, DefaultBudgetKeepsAnOrdinaryConversationWhole) {
  std::vector<ChatMessage> conversation;
  // Twenty short messages fit the default budget, so the request is the system prompt plus all
  // twenty, 21 in all.
  for (int i = 0; i < 20; ++i) conversation.push_back({"m", i % 2 ? "assistant" : "user", "内容", 1, "done"});
  EXPECT_EQ(build_chat_request(conversation, kDefaultChatBudgetChars).size(), 21u);
}

TEST_F(SingleChatTest, UnreadableHistoryIsSetAsideAndTheChatStartsEmpty) {
  struct Row {
    const char* trace;
    std::string value;
  };
  const Row rows[] = {
      {"not JSON", "{oops"},
      {"not an array", R"({"id":"x"})"},
      {"record without content", R"([{"id":"a","role":"user","timestamp":1,"status":"done"}])"},
      {"content of the wrong type", R"([{"id":"a","role":"user","content":5,"timestamp":1,"status":"done"}])"},
      {"unknown status", R"([{"id":"a","role":"user","content":"c","timestamp":1,"status":"weird"}])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trace);
    // Each row reloads, and advancing 1000 ms gives its copy a fresh ".unreadable-" key built from
    // the loop's time.
    chat_.reset();
    loop.advance(1000);
    store->setItem(kChatMessagesKey, row.value);
    EXPECT_TRUE(chat().messages().empty());
    std::optional<std::string> aside =
        store->getItem(std::string(kChatMessagesKey) + ".unreadable-" + std::to_string(loop.now()));
    ASSERT_TRUE(aside);
    EXPECT_EQ(*aside, row.value);
    chat().sendMessage("a");
    // After the set-aside the first send saves a new list of two records.
    EXPECT_EQ(stored().size(), 2u);
    last().callbacks.onDone("");
  }
}

TEST_F(SingleChatTest, AFullStoreKeepsTheConversationInMemory) {
  chat().sendMessage("一");
  last().callbacks.onDone("");
  // A one-byte quota makes every save fail, yet the exchange stays in memory.
  store->setQuota(1);
  chat().sendMessage("二");
  last().callbacks.onDelta("答");
  last().callbacks.onDone("答");
  EXPECT_EQ(chat().messages().size(), 4u);
  store->setQuota(LocalStore::kDefaultQuotaBytes);
  chat().sendMessage("三");
  // With room again the next send writes the whole conversation, all six records.
  EXPECT_EQ(stored().size(), 6u);
}

// With the switch on, the question goes out with the knowledge block and the
// reply keeps its sources; the stored question stays the user's text.
TEST_F(SingleChatTest, KnowledgeSwitchGroundsTheQuestion) {
  vault = true;
  // The pipeline returns a strong result and a weak one; only the strong one reaches the question
  // and the sources.
  pipeline = std::make_shared<RagPipeline>([](const std::string&, const KnowledgeSearchOptions&) {
    return std::vector<KnowledgeSearchResult>{{"notes/plan.md", "计划", "第一步\n第二步", 0.9, std::nullopt},
                                              {"weak.md", "弱", "x", 0.01, std::nullopt}};
  });
  chat().sendMessage("计划是什么");
  EXPECT_EQ(last().messages[1].content, "计划是什么");  // switch off by default

  last().callbacks.onDone("");
  ASSERT_TRUE(knowledge.setChosen(true));
  chat().sendMessage("计划是什么");
  const std::string& sent = last().messages.back().content;
  // The question is sent followed by the knowledge block, while the stored user message stays the
  // plain question.
  EXPECT_EQ(sent.rfind("计划是什么\n\n\n## 知识库参考\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("**计划**（来源: `notes/plan.md`）\n> 第一步\n> 第二步"), std::string::npos);
  EXPECT_EQ(sent.find("weak.md"), std::string::npos);
  EXPECT_EQ(chat().messages()[2].content, "计划是什么");
  // Index 3 is the assistant reply; it keeps the path and title of each source used.
  Json record = stored()[3];
  EXPECT_EQ(record["sources"], Json::parse(R"([{"filePath":"notes/plan.md","title":"计划"}])"));
  EXPECT_EQ(chat().view()["messages"][3]["sources"][0]["title"], "计划");

  // Without a vault the remembered choice cannot apply.
  last().callbacks.onDone("");
  vault = false;
  // The switch stays chosen but is not enabled without a vault, so the next question goes out
  // plain.
  EXPECT_EQ(knowledge.view(), Json::parse(R"({"enabled":false,"chosen":true,"available":false,"reasonKey":"chat.knowledgeNoVault"})"));
  chat().sendMessage("计划是什么");
  EXPECT_EQ(last().messages.back().content, "计划是什么");
}

TEST_F(SingleChatTest, SourcesAreReadOnlyByVaultRelativePaths) {
  vault = true;
  // Absolute paths, paths leaving the vault, backslashes and the empty path are all rejected with
  // INVALID_SOURCE_PATH.
  for (const char* bad : {"/etc/passwd", "../secret.md", "a/../../b.md", "a\\b.md", ""}) {
    SCOPED_TRACE(bad);
    std::string code;
    // The error comes through spawn's completion handler as an exception_ptr; the test rethrows it
    // to read the code.
    spawn(knowledge.readSource(bad), [&](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
      } catch (const Error& err) {
        code = err.code();
      }
    });
    loop.runPending();
    EXPECT_EQ(code, "INVALID_SOURCE_PATH");
  }
  std::string text;
  // A vault-relative path is passed to the reader unchanged.
  auto task = [&]() -> Task<void> { text = co_await knowledge.readSource("notes/plan.md"); };
  spawn(task);
  loop.runPending();
  EXPECT_EQ(text, "# note notes/plan.md");
}

}  // namespace
}  // namespace orlinde
