/*
 * Drives GroupChat through its public calls on a manual virtual clock. A scripted model records
 * every request and answers after a fixed latency, the store is in memory, and a change callback
 * logs appended messages with their time relative to the start, plus every typing set. Each test
 * sends messages, advances the clock, and checks what was requested, what appeared and when, what
 * the store holds, and the typing and filter state. A second fixture runs the same chat on the
 * real model client against a loopback peer whose answer stalls, to check that the answer deadline
 * and size limit end it.
 */
#include "agents/group_chat.hpp"

#include <gtest/gtest.h>

#include "agents/group_chat_rules.hpp"
#include "app/local_store.hpp"
#include "models/model_fixture.hpp"
#include "platform/manual_loop.hpp"
#include "support/slow_peer.hpp"

namespace orlinde {
namespace {

// A model on the virtual clock: each call is recorded and answers after
// `latency` ms with `reply(call)` (which may throw to fail the request).
struct FakeModel {
  // One recorded request: what the chat sent and the virtual time at which it was issued.
  struct Call {
    std::vector<ChatMessage> messages;
    std::string key;
    std::string model;
    std::optional<int64_t> maxTokens;
    int64_t at = 0;
  };
  ManualLoop& loop;
  int64_t latency = 100;
  std::vector<Call> calls;
  // The default answer is wrapped in whitespace so tests can see that shown replies are trimmed.
  std::function<std::string(const Call&)> reply = [](const Call&) { return std::string("  好的。\n"); };

  Task<std::string> run(std::vector<ChatMessage> messages, std::string key, std::string model,
                        CompleteChatOptions options) {
    // Records the request before suspending, stamped with the virtual time at which the chat
    // issued it.
    calls.push_back(Call{std::move(messages), std::move(key), std::move(model), options.max_tokens, loop.now()});
    // A copy, not a reference: another request recorded while this one sleeps can reallocate calls
    // and leave a reference dangling, and a test may clear calls meanwhile.
    Call call = calls.back();
    co_await loop.sleep(latency);
    co_return reply(call);
  }
  GroupChat::CompleteFn fn() {
    // Captures this, so the FakeModel must outlive the chat; in the fixture it is declared before
    // chat and is therefore destroyed after it.
    return [this](std::vector<ChatMessage> m, std::string k, std::string model, CompleteChatOptions o) {
      return run(std::move(m), std::move(k), std::move(model), o);
    };
  }
};

struct Seen {
  int64_t at;
  std::string agentId;
  std::string content;
};

class GroupChatTest : public ::testing::Test {
 protected:
  // The virtual start time; logged times subtract it so tests compare offsets such as 200 or 700
  // ms.
  static constexpr int64_t kStart = 1'700'000'000'000;
  ManualLoop loop{kStart};
  SeededRandom random{7};
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  std::optional<std::string> key = std::string("sk-test-key-0123456789");
  FakeModel model{loop};
  std::vector<Seen> seen;
  std::vector<std::vector<std::string>> typing;  // each Typing change's set
  GroupChat::GroundFn ground;
  // Built in a member initializer, so everything make() touches (loop, random, store, key, model,
  // seen, typing, ground) must be declared above this line.
  std::unique_ptr<GroupChat> chat = make();

  std::unique_ptr<GroupChat> make() {
    return std::make_unique<GroupChat>(
        GroupChat::Deps{loop, random, *store, [this] { return key; }, model.fn(),
                        [this](const std::string& q, const std::string& p, const std::string& a) {
                          // ground is read at call time, so a test can set it after construction;
                          // while it is unset, no answer is grounded.
                          return ground ? ground(q, p, a) : std::nullopt;
                        }},
        [this](const GroupChat::Change& c) {
          if (c.kind == GroupChat::Change::Kind::Appended) {
            seen.push_back(Seen{loop.now() - kStart, c.message->agentId, c.message->content});
          }
          if (c.kind == GroupChat::Change::Kind::Typing) typing.push_back(c.typing);
        });
  }
  void runFor(int64_t ms) {
    // Advances in 1 ms steps rather than one jump, so the callback logs each event at the
    // millisecond step in which it ran.
    for (int64_t t = 0; t < ms; ++t) loop.advance(1);
  }
  // Filters the log by author, keeping arrival order.
  std::vector<Seen> from(const std::string& agentId) const {
    std::vector<Seen> out;
    for (const auto& s : seen)
      if (s.agentId == agentId) out.push_back(s);
    return out;
  }
};

TEST_F(GroupChatTest, GreetingGateThenFourCannedLinesAndDispatcherAnswer) {
  chat->sendMessage("大家好");
  runFor(4000);
  // Only two requests are made: the 100-token gate and ling's answer. The four canned lines come
  // from tables, not the model.
  ASSERT_EQ(model.calls.size(), 2u);
  // The gate: at 200 ms, 100 tokens, reply not shown.
  EXPECT_EQ(model.calls[0].at - kStart, 200);
  EXPECT_EQ(model.calls[0].maxTokens, 100);
  EXPECT_EQ(model.calls[0].model, "deepseek-chat");
  // Ling's answer: 800–1200 ms, 300 tokens, trimmed.
  EXPECT_GE(model.calls[1].at - kStart, 800);
  EXPECT_LT(model.calls[1].at - kStart, 1200);
  EXPECT_EQ(model.calls[1].maxTokens, 300);
  ASSERT_EQ(from("ling").size(), 1u);
  EXPECT_EQ(from("ling")[0].content, "好的。");
  // Canned lines 400, 1100, 1800, 2500 ms after the gate returned (at 300 ms).
  const std::pair<const char*, int64_t> canned[] = {{"cc", 700}, {"hermes", 1400}, {"codex", 2100}, {"flash", 2800}};
  for (auto [agent, at] : canned) {
    SCOPED_TRACE(agent);
    auto lines = from(agent);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at, at);
    const auto& row = canned_lines(agent, false);
    EXPECT_NE(std::find(row.begin(), row.end(), lines[0].content), row.end());
  }
  EXPECT_EQ(chat->pendingCount(), 0u);
}

using Ids = std::vector<std::string>;

TEST_F(GroupChatTest, AgentsTypeWhileTheirAnswersArePending) {
  model.latency = 2000;
  chat->sendMessage("@CC @Codex 帮我看看");
  // Each addressed agent is marked typing inside sendMessage itself, before any clock step, with
  // one Typing change per agent: first {cc}, then {cc, codex}.
  EXPECT_EQ(chat->typing(), (Ids{"cc", "codex"}));  // roster order
  EXPECT_EQ(typing, (std::vector<Ids>{{"cc"}, {"cc", "codex"}}));
  runFor(2500);  // ling's note lands; the answers are still on their way
  EXPECT_EQ(from("ling").size(), 1u);
  EXPECT_EQ(chat->typing(), (Ids{"cc", "codex"}));
  // The requests start at 800–1200 ms and take 2000 ms, so both answers land by 3200 ms, well
  // inside the 4500 ms run so far.
  runFor(2000);
  EXPECT_EQ(from("cc").size(), 1u);
  EXPECT_EQ(chat->typing(), Ids{});
  // Two additions, then two removals: the set left after the first answer, and the final empty
  // one.
  ASSERT_EQ(typing.size(), 4u);
  EXPECT_EQ(typing.back(), Ids{});

  // A failed request ends the typing too, and clearing the chat forgets it.
  model.reply = [](const FakeModel::Call&) -> std::string { throw Error("网络错误"); };
  chat->sendMessage("@小黑 在吗");
  EXPECT_EQ(chat->typing(), Ids{"hermes"});
  runFor(4000);
  EXPECT_EQ(chat->typing(), Ids{});
  chat->sendMessage("@小黑 再试一次");
  // Cleared while the hermes request is pending, typing() empties at once without a Typing change.
  // The request's later failure emits none either.
  chat->clearChat();
  EXPECT_EQ(chat->typing(), Ids{});
  runFor(4000);
  EXPECT_EQ(chat->typing(), Ids{});
  EXPECT_EQ(typing.back(), Ids{"hermes"});  // the page forgets it with the cleared event
}

TEST_F(GroupChatTest, DiscussionCallDrawsFromTheDiscussionTable) {
  chat->sendMessage("大家觉得这个方案怎么样？");
  runFor(4000);
  auto lines = from("cc");
  ASSERT_EQ(lines.size(), 1u);
  const auto& row = canned_lines("cc", true);
  EXPECT_NE(std::find(row.begin(), row.end(), lines[0].content), row.end());
}

TEST_F(GroupChatTest, FailedGateMeansNoCannedLines) {
  model.reply = [](const FakeModel::Call& c) -> std::string {
    // The gate is recognised by its 100-token limit; ling's 300-token request still succeeds.
    if (c.maxTokens == 100) throw Error("网络错误: refused");
    return "嗨";
  };
  chat->sendMessage("Hi team");
  runFor(4000);
  EXPECT_EQ(from("cc").size(), 0u);
  EXPECT_EQ(from("flash").size(), 0u);
  ASSERT_EQ(from("ling").size(), 1u);
  EXPECT_EQ(from("ling")[0].content, "嗨");
}

TEST_F(GroupChatTest, MentionsGetTheCoordinationNoteAndOneAnswerEach) {
  chat->sendMessage("@CC @Codex 帮我看看");
  runFor(3000);
  auto note = from("ling");
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].content, "收到，我来协调@CC @Codex一起处理。");
  // The note lands at 600–1000 ms, while the answer requests start at 800–1200 ms.
  EXPECT_GE(note[0].at, 600);
  EXPECT_LT(note[0].at, 1000);
  ASSERT_EQ(model.calls.size(), 2u);
  for (const auto& call : model.calls) {
    EXPECT_GE(call.at - kStart, 800);
    EXPECT_LT(call.at - kStart, 1200);
    EXPECT_EQ(call.maxTokens, 300);
    EXPECT_EQ(call.key, "sk-test-key-0123456789");
  }
  EXPECT_EQ(from("cc").size(), 1u);
  EXPECT_EQ(from("codex").size(), 1u);
}

TEST_F(GroupChatTest, RepeatedMentionsAnswerTwiceButFanOutIsCapped) {
  chat->sendMessage("@cc @cc");
  runFor(3000);
  // A repeated mention is not deduplicated: cc answers once per mention.
  EXPECT_EQ(from("cc").size(), 2u);
  EXPECT_EQ(from("ling")[0].content, "收到，我来协调@CC @CC一起处理。");

  model.calls.clear();
  std::string many;
  for (int i = 0; i < 200; ++i) many += "@cc ";
  chat->sendMessage(many);
  runFor(3000);
  // 200 mentions of cc issue exactly kMaxAnswersPerMessage requests.
  EXPECT_EQ(model.calls.size(), GroupChat::kMaxAnswersPerMessage);
}

TEST_F(GroupChatTest, BossAndDispatcherMentionsStartNoAnswers) {
  // Neither message makes a model request: "@ling" alone yields neither a note nor an answer, and
  // "@阿岚" yields only the coordination note.
  chat->sendMessage("@ling");
  chat->sendMessage("@阿岚 看看");
  runFor(3000);
  EXPECT_TRUE(model.calls.empty());
  auto ling = from("ling");
  ASSERT_EQ(ling.size(), 1u);  // only the note that names the boss
  EXPECT_EQ(ling[0].content, "收到，我来协调@阿岚一起处理。");
}

TEST_F(GroupChatTest, NoKeyTextsDifferForDispatcherAndAddressedAgents) {
  // With no key, the fixed texts are posted synchronously inside sendMessage, at time 0 before any
  // clock step, and no request is ever made.
  key.reset();
  chat->sendMessage("你好");
  ASSERT_EQ(from("ling").size(), 1u);
  EXPECT_EQ(from("ling")[0].content, kNoKeyDispatcherText);
  EXPECT_EQ(from("ling")[0].at, 0);
  chat->sendMessage("@cc @hermes 看看");
  EXPECT_EQ(from("cc")[0].content, kNoKeyAgentText);
  EXPECT_EQ(from("hermes")[0].content, kNoKeyAgentText);
  runFor(3000);
  EXPECT_TRUE(model.calls.empty());
}

TEST_F(GroupChatTest, FailedOrUnusableRepliesBecomeTheApology) {
  const std::string huge(GroupChat::kMaxReplyBytes + 1, 'x');
  // Three ways an answer fails: a thrown API error, a reply of only whitespace (ASCII and the
  // ideographic space U+3000), and a reply one byte over kMaxReplyBytes.
  const std::function<std::string(const FakeModel::Call&)> replies[] = {
      [](const FakeModel::Call&) -> std::string { throw DeepSeekApiError("API Key 无效或权限不足", "INVALID_API_KEY", 401); },
      [](const FakeModel::Call&) -> std::string { return " \n\u3000"; },
      [huge](const FakeModel::Call&) { return huge; },
  };
  for (const auto& reply : replies) {
    // seen is reset each round so that from() sees only this round's flash message.
    seen.clear();
    model.reply = reply;
    chat->sendMessage("@flash 在吗");
    runFor(3000);
    ASSERT_EQ(from("flash").size(), 1u);
    EXPECT_EQ(from("flash")[0].content, kApologyText);
  }
}

TEST_F(GroupChatTest, ClearingDropsPendingAnswers) {
  chat->sendMessage("大家好");
  chat->sendMessage("@cc @codex 看看");
  // At 500 ms the gate has returned (at 300 ms), but no canned line, note or answer is due before
  // 600 ms.
  runFor(500);
  chat->clearChat();
  // Clearing also removes the stored conversation key, not just the in-memory list.
  EXPECT_FALSE(store->getItem(kGroupChatKey).has_value());
  runFor(4000);
  EXPECT_TRUE(chat->messages().empty());
  EXPECT_EQ(chat->pendingCount(), 0u);
}

TEST_F(GroupChatTest, ClearingDuringARequestDropsItsReply) {
  model.latency = 2000;
  chat->sendMessage("@cc 看看");
  // The request started at 800–1200 ms and takes 2000 ms, so at 1500 ms it has not answered.
  runFor(1500);  // the request is in flight
  ASSERT_EQ(model.calls.size(), 1u);
  chat->clearChat();
  chat->sendMessage("@hermes 新话题");
  runFor(5000);
  // cc's reply arrives after both the clear and the new send, yet it must not appear in the new
  // conversation.
  for (const auto& m : chat->messages()) EXPECT_NE(m.agentId, "cc");
}

TEST_F(GroupChatTest, PromptCarriesSystemTextRoleWindowAndMessage) {
  // Stored roles are keyed by agent id; an empty value counts as unset.
  store->setItem("orlinde-agent-roles", R"({"cc":"架构师","hermes":""})");
  // Twelve messages, m0 to m11, alternate between boss (even) and codex (odd), so the ten-message
  // window starts at m2, a boss message.
  for (int i = 0; i < 12; ++i) chat->addAgentMessage(i % 2 ? "codex" : "boss", "m" + std::to_string(i));
  chat->sendMessage("@cc @hermes 看看");
  runFor(3000);
  ASSERT_EQ(model.calls.size(), 2u);
  // The two requests start in random order.
  if (model.calls[0].messages[0].content.find("小黑") != std::string::npos) std::swap(model.calls[0], model.calls[1]);
  const auto& cc = model.calls[0].messages;
  ASSERT_EQ(cc.size(), 12u);  // system, ten earlier messages, the message
  EXPECT_EQ(cc[0].role, "system");
  EXPECT_EQ(cc[0].content,
            "你是CC，Orlinde 的架构师。\n"
            "群成员：阿岚👑、小灵✨、CC🏗️、小黑🧬、Codex📝、闪电🔌、飞书机器人💬、微信机器人💬。\n"
            "- 简洁温暖专业\n- 直接回答问题\n- 不超过5句话");
  EXPECT_EQ(cc[1].role, "user");  // "m2" from the boss
  EXPECT_EQ(cc[1].content, "阿岚: m2");
  EXPECT_EQ(cc[2].role, "assistant");
  EXPECT_EQ(cc[2].content, "Codex: m3");
  EXPECT_EQ(cc[11].role, "user");
  EXPECT_EQ(cc[11].content, "阿岚: @cc @hermes 看看");
  // An empty stored role falls back to the default.
  EXPECT_EQ(model.calls[1].messages[0].content.substr(0, model.calls[1].messages[0].content.find('\n')),
            "你是小黑，Orlinde 的研究员，负责搜索和数据分析。");
}

TEST_F(GroupChatTest, StoredFormAndLazyLoad) {
  chat->addExternalMessage("外部消息 @cc", "feishu-bot");
  chat->addAgentMessage("nobody", "ignored");
  chat->sendMessage("@cc 看看");
  runFor(3000);
  // Four entries: the external message, the boss's message, ling's note and cc's answer. The
  // message from the unknown agent "nobody" was not kept.
  Json stored = Json::parse(*store->getItem(kGroupChatKey));
  ASSERT_EQ(stored.size(), 4u);
  std::vector<std::string> keys;
  for (auto& [k, v] : stored[0].items()) keys.push_back(k);
  // Keys are written in a fixed order. An external message carries isExternal where a user message
  // carries mentions.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agentId", "agentName", "agentIcon", "content", "timestamp",
                                            "isExternal"}));
  keys.clear();
  for (auto& [k, v] : stored[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agentId", "agentName", "agentIcon", "content", "timestamp",
                                            "mentions"}));
  EXPECT_EQ(stored[1]["mentions"], Json::parse(R"(["cc"])"));
  EXPECT_EQ(stored[1]["id"].get<std::string>().rfind("grp_", 0), 0u);

  // An unknown field added to the stored form must survive both a reload and the next write.
  stored[0]["futureField"] = 1;
  store->setItem(kGroupChatKey, stored.dump());
  auto again = make();
  ASSERT_EQ(again->messages().size(), 4u);
  again->addAgentMessage("cc", "later");
  EXPECT_EQ(Json::parse(*store->getItem(kGroupChatKey))[0]["futureField"], 1);
}

TEST_F(GroupChatTest, UnreadableStoredConversationIsSetAsideAndTheChatStartsEmpty) {
  // The bad values are: not JSON, not an array, an entry missing fields, and an entry whose
  // mentions hold a number.
  const char* bad[] = {"not json", R"({"a":1})", R"([{"id":"grp_1","agentId":"cc"}])",
                       R"([{"id":"x","agentId":"cc","agentName":"CC","agentIcon":"i","content":"c","timestamp":1,"mentions":[1]}])"};
  for (const char* value : bad) {
    SCOPED_TRACE(value);
    // A fresh store for each case, so the set-aside key and the new conversation do not mix with
    // the previous case's.
    store = LocalStore::inMemory();
    store->setItem(kGroupChatKey, value);
    auto fresh = make();
    EXPECT_TRUE(fresh->messages().empty());
    // The unreadable text is kept under the prefix followed by the current virtual time in ms.
    auto aside = store->getItem(std::string(kGroupChatUnreadablePrefix) + std::to_string(loop.now()));
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(*aside, value);
    fresh->addAgentMessage("cc", "新的开始");
    // The new conversation overwrites the bad value instead of extending it.
    EXPECT_EQ(Json::parse(*store->getItem(kGroupChatKey)).size(), 1u);
  }
}

// The user's message counts only once stored: with the store full the send
// fails with the store's error, nothing is shown or answered, and the next
// message after space is freed is stored without the refused one.
TEST_F(GroupChatTest, AMessageTheStoreRefusesIsNeitherShownNorAnswered) {
  chat->sendMessage("@cc 第一条");
  runFor(3000);
  const size_t before = chat->messages().size();
  const auto revision = chat->revision();
  const std::string stored = *store->getItem(kGroupChatKey);
  seen.clear();
  // The quota is set to exactly what is already used, so writing the grown conversation must fail.
  store->setQuota(store->usedBytes());
  try {
    chat->sendMessage("@cc 丢失的消息");
    FAIL() << "no error";
  } catch (const StoreFullError& e) {
    EXPECT_EQ(e.code(), "QUOTA_EXCEEDED");
  }
  EXPECT_EQ(chat->messages().size(), before);
  // revision is unchanged, so the refused message produced no visible change.
  EXPECT_EQ(chat->revision(), revision);
  EXPECT_EQ(chat->pendingCount(), 0u);
  runFor(3000);
  EXPECT_TRUE(seen.empty());
  // The stored text is byte-identical to what it was before the refused send.
  EXPECT_EQ(*store->getItem(kGroupChatKey), stored);

  store->setQuota(LocalStore::kDefaultQuotaBytes);
  chat->sendMessage("第二条");
  Json now = Json::parse(*store->getItem(kGroupChatKey));
  ASSERT_EQ(now.size(), before + 1);
  EXPECT_EQ(now.back()["content"], "第二条");
  // A chat rebuilt from the store sees the same count, so the refused message never reached
  // storage.
  EXPECT_EQ(make()->messages().size(), before + 1);
}

TEST_F(GroupChatTest, EachAnswerIsGroundedForItsOwnAgent) {
  std::vector<std::string> asked;
  // Called once per addressed agent, with the raw message as the query. Only cc gets a grounding,
  // which extends the prompt text and names one source file.
  ground = [&](const std::string& query, const std::string& prompt,
               const std::string& agentId) -> std::optional<GroupChat::Grounding> {
    asked.push_back(agentId + "|" + query);
    if (agentId != "cc") return std::nullopt;
    return GroupChat::Grounding{prompt + "\n\n## 知识库参考", {{"01-CC专用/审计.md", "审计"}}};
  };
  chat->sendMessage("@cc @hermes 审计结果");
  runFor(3000);
  std::sort(asked.begin(), asked.end());
  // Sorted because the two requests start in random order.
  EXPECT_EQ(asked, (std::vector<std::string>{"cc|@cc @hermes 审计结果", "hermes|@cc @hermes 审计结果"}));
  for (const auto& call : model.calls) {
    bool cc = call.messages[0].content.starts_with("你是CC");
    // For cc only, the grounded text replaces the final user turn's content; hermes gets the plain
    // message.
    EXPECT_EQ(call.messages.back().content,
              cc ? "阿岚: @cc @hermes 审计结果\n\n## 知识库参考" : "阿岚: @cc @hermes 审计结果");
  }
  for (const auto& m : chat->messages()) {
    if (m.agentId == "cc") {
      ASSERT_EQ(m.sources.size(), 1u);
      EXPECT_EQ(m.sources[0].filePath, "01-CC专用/审计.md");
    } else {
      EXPECT_TRUE(m.sources.empty()) << m.agentId;
    }
  }
  // The sources field is written only for a message that has sources; this checks the last stored
  // message, whichever agent answered last.
  EXPECT_EQ(Json::parse(*store->getItem(kGroupChatKey)).back().contains("sources"),
            chat->messages().back().agentId == "cc");
}

TEST_F(GroupChatTest, AnAgentsMessageRevealsItInHidingFilters) {
  auto view = chat->openFilter();
  // The first toggle on a known view and agent succeeds and hides cc.
  EXPECT_TRUE(chat->toggleFilter(view, "cc"));
  EXPECT_FALSE(chat->shows(view, "cc"));
  chat->addExternalMessage("x", "cc");  // external messages leave the filter alone
  EXPECT_FALSE(chat->shows(view, "cc"));
  chat->sendMessage("@cc 看看");
  runFor(3000);
  // cc's own answer removes cc from this view's hidden set.
  EXPECT_TRUE(chat->shows(view, "cc"));
  EXPECT_FALSE(chat->toggleFilter(view, "nobody"));
  // An unknown agent or an unknown view handle (view + 100) makes the toggle fail.
  EXPECT_FALSE(chat->toggleFilter(view + 100, "cc"));
}

}  // namespace
}  // namespace orlinde

namespace orlinde {
namespace {

// The group chat on the real model client, against a loopback peer that
// stalls: a body that never ends, or one that trickles a byte at a time.
class GroupChatPeerTest : public testing::ModelFixture {};

// Runs a real complete_chat against two stalling endpoints. One trickles 100000 spaces at a byte
// per 10 ms, about 1000 s of real time; the other sends 4096-byte chunks of 'a' with no end.
TEST_F(GroupChatPeerTest, AStalledOrEndlessAnswerEndsWithTheApology) {
  auto stop = testing::make_stop_flag();
  // The body opens a JSON string that is never closed, so no complete reply can be parsed from
  // either endpoint.
  std::string head = R"({"choices":[{"message":{"content":")";
  peer.server().Post("/trickle", testing::trickle_body("application/json", head + std::string(100000, ' '), 10, stop));
  peer.server().Post("/endless", testing::endless_body("application/json", head, std::string(4096, 'a'), stop));
  for (const char* path : {"/trickle", "/endless"}) {
    SCOPED_TRACE(path);
    // An idle limit far away: only the answer's own deadline or the body's
    // size may end it.
    client().update_client_config({peer.url(path), std::nullopt, 3600000});
    std::vector<std::pair<int64_t, std::string>> ling;
    // The last dependency is an empty GroundFn, so no answer here is grounded.
    GroupChat chat(GroupChat::Deps{loop, random, *store, [] { return std::string("sk-test-key-0123456789"); },
                                   [this](std::vector<ChatMessage> m, std::string k, std::string model,
                                          CompleteChatOptions o) {
                                     return client().complete_chat(std::move(m), std::move(k), std::move(model), o);
                                   },
                                   {}},
                   [&](const GroupChat::Change& c) {
                     if (c.kind == GroupChat::Change::Kind::Appended && c.message->agentId == "ling")
                       ling.emplace_back(loop.now(), c.message->content);
                   });
    int64_t sent = loop.now();
    chat.sendMessage("帮我看一下这份计划");
    // The clock moves a second per step while the peer sends a byte every 10 ms.
    for (int step = 0; step < 200 && ling.empty(); ++step) {
      loop.runUntil([&] { return !ling.empty(); }, std::chrono::milliseconds(10));
      loop.advance(1000);
    }
    ASSERT_EQ(ling.size(), 1u);
    EXPECT_EQ(ling[0].second, kApologyText);
    if (std::string(path) == "/trickle") {
      // The trickle can end only by the answer deadline, counted on the virtual clock. The apology
      // therefore lands no earlier than kAnswerDeadlineMs after the send, and within three 1000 ms
      // steps of it.
      EXPECT_GE(ling[0].first - sent, GroupChat::kAnswerDeadlineMs);
      EXPECT_LE(ling[0].first - sent, GroupChat::kAnswerDeadlineMs + 3000);
    }
    EXPECT_EQ(chat.pendingCount(), 0u);
  }
  *stop = true;
}

}  // namespace
}  // namespace orlinde
