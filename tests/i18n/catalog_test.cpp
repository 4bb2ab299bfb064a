/*
 * Tests the built-in translation catalogs and the Catalog class that serves them. The embedded
 * text must equal the JSON sources byte for byte and their two-space dump. Both locales must hold
 * the same keys, with the same namespace order and counts, and fixed texts and placeholders are
 * checked per key. Catalog starts in zh-CN each time one is made. It falls back from the current
 * locale to English and then to the key itself, and fills {name} placeholders through interpolate.
 * Listeners hear only real locale changes, and an unknown locale throws while the current one
 * stays.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/catalog.hpp"

namespace orlinde {
namespace {

// Binary mode keeps line endings unchanged for the byte comparison. A file that fails to open is
// flagged and then yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ORLINDE_SOURCE_DIR is a macro given at compile time, so the test reads the catalogs from the
// source tree whatever folder it runs in.
std::string source_catalog(const std::string& locale) {
  return read_file(std::string(ORLINDE_SOURCE_DIR) + "/src/i18n/" + locale + ".json");
}

// Collects names made of word characters inside single braces. A set drops repeats and order, so
// {n}/{n} yields just n, and {} or { n } is not matched.
std::set<std::string> placeholders(const std::string& text) {
  // Being static, the pattern is compiled once for all calls.
  static const std::regex re(R"(\{(\w+)\})");
  std::set<std::string> out;
  // (*it)[1] is the first capture group: the bare name without its braces.
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// The embedded copy is what the program shows; the JSON files are what the
// page imports and what people edit. They must never disagree.
TEST(Catalogs, EmbeddedTextEqualsTheJsonFilesByteForByte) {
  for (const std::string locale : {"zh-CN", "en"}) {
    EXPECT_EQ(builtin_catalog_text(locale), source_catalog(locale))
        << locale << ": run tools/gen_catalogs.sh after editing the catalog";
  }
  // A locale other than these two, such as fr, has no embedded text: the text is empty and the
  // tree is null, not an error.
  EXPECT_TRUE(builtin_catalog_text("fr").empty());
  EXPECT_TRUE(builtin_catalog("fr").is_null());
}

TEST(Catalogs, FilesArePlainJsonWithTwoSpaceIndent) {
  for (const std::string locale : {"zh-CN", "en"}) {
    std::string text = source_catalog(locale);
    auto parsed = parse_json(text);  // rejects invalid UTF-8 as well
    ASSERT_TRUE(parsed && parsed->is_object()) << locale;
    // Dumping again with a two-space indent plus one final newline must give back the file
    // exactly, so any other spacing or escaping from a hand edit fails here.
    EXPECT_EQ(text, parsed->dump(2) + "\n") << locale;
    // Apart from the bytes, the parsed file must also equal the embedded tree as a value.
    EXPECT_EQ(*parsed, builtin_catalog(locale)) << locale;
  }
}

// 544 keys, plus modelConfig.secretsUnprotected: the one-time notice that keys
// are kept unprotected when no secret service answers; plus the chat's stop
// button, knowledge switch and sources (six keys); plus modelConfig.saveFailed
// and modelConfig.keyUnreadable (a save the store refused, a key the secret
// store could not read) and gateway.invalidAuthReply (a login reply without
// credentials); plus the settings page's update lines (five keys) and the
// index build's progress and summary (four keys); plus the local models'
// group, the chat's notes on an unconfigured provider and on a local model,
// and the model page's local server card (ten keys); plus chat.replyTooLong (the
// notice under a reply cut at the size limit); plus the group chat's typing
// line; plus "setup": the installation widget's retry, steps and notes (nine
// keys); plus "errors": the texts of the service failures by code (51 keys, ten
// of them the update's), so a failure reads in the interface's language; plus
// the container guide's lines for a Docker socket this user may not open (two
// keys).
TEST(Catalogs, BothHoldTheSame637KeysIn22Namespaces) {
  // Namespaces are listed in the order the tree iterates them, and each count is the number of
  // leaf keys under one namespace. The counts add up to 637.
  const std::vector<std::pair<std::string, size_t>> counts = {
      {"app", 2},         {"common", 15},      {"status", 13},      {"nav", 7},
      {"legacyChat", 2},  {"chat", 21},        {"settings", 38},    {"safety", 22},
      {"modelConfig", 32}, {"taskPanel", 14},  {"office", 19},      {"autoTasks", 9},
      {"dockerGuide", 54}, {"vault", 61},      {"groupChat", 13},   {"profile", 71},
      {"gateway", 50},    {"customAgents", 32}, {"profileAnalysis", 68}, {"onboarding", 34},
      {"setup", 9},       {"errors", 51},
  };
  auto zhKeys = catalog_keys(builtin_catalog("zh-CN"));
  auto enKeys = catalog_keys(builtin_catalog("en"));
  EXPECT_EQ(zhKeys, enKeys);
  EXPECT_EQ(zhKeys.size(), 637u);
  // Turning the list into a set shows that the 637 keys are distinct, which the list size alone
  // does not.
  EXPECT_EQ(std::set<std::string>(zhKeys.begin(), zhKeys.end()).size(), 637u);

  for (const std::string locale : {"zh-CN", "en"}) {
    const Json& tree = builtin_catalog(locale);
    std::vector<std::string> namespaces;
    // it.key() gives each top-level name in iteration order, compared position by position with
    // counts.
    for (auto it = tree.begin(); it != tree.end(); ++it) namespaces.push_back(it.key());
    ASSERT_EQ(namespaces.size(), counts.size()) << locale;
    for (size_t i = 0; i < counts.size(); ++i) {
      EXPECT_EQ(namespaces[i], counts[i].first) << locale;
      // tree[name] selects one namespace, and catalog_keys on it counts only the leaves below it,
      // for example 2 for app (title and subtitle).
      EXPECT_EQ(catalog_keys(tree[counts[i].first]).size(), counts[i].second)
          << locale << " " << counts[i].first;
    }
    // Every leaf is a non-empty text: no numbers, lists or blanks slipped in.
    size_t leaves = 0;
    // Every key must lead to a non-empty text with no space at either end. In zh-CN, three ASCII
    // dots are refused in favour of the single ellipsis character.
    for (const auto& key : catalog_keys(tree)) {
      const std::string* text = find_text(tree, key);
      ASSERT_NE(text, nullptr) << key;
      EXPECT_FALSE(text->empty()) << locale << " " << key;
      EXPECT_TRUE(text->front() != ' ' && text->back() != ' ') << locale << " " << key;
      if (locale == "zh-CN") {
        EXPECT_EQ(text->find("..."), std::string::npos) << key << ": use …";
      }
      ++leaves;
    }
    // count_all walks the tree and counts each non-object node as one leaf. If that total equals
    // the number of text keys, no leaf holds a number, list, boolean or null.
    std::function<size_t(const Json&)> count_all = [&](const Json& node) -> size_t {
      size_t n = 0;
      for (const auto& child : node) n += child.is_object() ? count_all(child) : 1;
      return n;
    };
    EXPECT_EQ(count_all(tree), leaves) << locale << ": a leaf that is not a text";
  }
}

// Each row is a key path and the exact English and Chinese strings it must hold.
struct GivenRow {
  const char* key;
  const char* en;
  const char* zh;
};

// Texts the product fixes, byte for byte.
const GivenRow kGivenRows[] = {
    {"app.title", "Orlinde", "Orlinde"},
    {"app.subtitle", "AI Desktop Assistant", "AI 桌面助手"},
    {"common.delete", "Delete", "删除"},
    {"status.loading", "Loading...", "加载中…"},
    {"status.completed", "Completed", "已完成"},
    {"status.error", "Error", "出错"},
    {"status.idle", "Ready", "就绪"},
    {"status.processing", "Processing...", "处理中…"},
    {"status.saving", "Saving...", "保存中…"},
    {"status.empty", "No content", "暂无内容"},
    {"status.agentIdle", "Agent Idle", "Agent 空闲"},
    {"status.agentBusy", "Agent Busy", "Agent 忙碌"},
    {"status.modelConnected", "Connected", "已连接"},
    {"status.modelDisconnected", "Disconnected", "未连接"},
    {"status.apiOk", "API OK", "API 正常"},
    {"status.apiError", "API Error", "API 异常"},
    {"nav.chat", "Chat", "对话"},
    {"nav.settings", "Settings", "设置"},
    {"nav.language", "Language", "语言"},
    {"nav.switchLegacy", "Classic", "传统模式"},
    {"nav.switchOffice", "Office", "办公室"},
    {"nav.model", "Model", "模型"},
    {"legacyChat.backToOffice", "Back to Office", "返回办公室"},
    {"legacyChat.currentAgent", "AI Assistant", "AI 助手"},
    {"chat.placeholder", "Type a message...", "输入消息…"},
    {"chat.newChat", "New Chat", "新对话"},
    {"chat.sendMessage", "Send", "发送"},
    {"chat.welcome", "Hello! I'm Orlinde AI assistant. How can I help you?", "你好！我是 Orlinde AI 助手，有什么可以帮助你的？"},
    {"chat.errorHint", "Failed to send", "发送失败"},
    {"chat.emptyState", "Start a new conversation", "开始一段新对话"},
    {"chat.justNow", "just now", "刚刚"},
    {"chat.minutesAgo", "{n} min ago", "{n} 分钟前"},
    {"settings.apiKeyHelp", "Get from https://platform.deepseek.com", "从 https://platform.deepseek.com 获取"},
    {"settings.connectionSuccess", "Connection successful", "连接成功"},
    {"settings.connectionFailed", "Connection failed", "连接失败"},
    {"settings.apiKeyInvalid", "Invalid key format", "Key 格式无效"},
    {"settings.containerRunning", "Running", "运行中"},
    {"settings.containerStopped", "Stopped", "已停止"},
    {"settings.containerNotFound", "Not built", "未构建"},
    {"safety.levels.basic", "Basic", "基础保护"},
    {"safety.levels.standard", "Standard", "标准防护"},
    {"safety.levels.strict", "Strict", "严格隔离"},
    {"safety.levels.custom", "Custom", "自定义"},
    {"modelConfig.connectionSuccess", "Connection successful", "连接成功"},
    {"modelConfig.connectionFailed", "Connection failed", "连接失败"},
    {"modelConfig.apiKeyHelp", "Get from {url}", "从 {url} 获取"},
    {"modelConfig.statusConfigured", "Configured", "已配置"},
    {"modelConfig.statusNotConfigured", "Not configured", "未配置"},
    {"modelConfig.statusTesting", "Testing", "测试中"},
    {"modelConfig.statusUntested", "Untested", "未测试"},
    {"taskPanel.nav", "Tasks", "任务"},
    {"taskPanel.statusQueued", "Queued", "排队中"},
    {"taskPanel.statusRunning", "Running", "进行中"},
    {"taskPanel.statusCompleted", "Completed", "已完成"},
    {"taskPanel.statusFailed", "Failed", "失败"},
    {"office.title", "Orlinde Office", "Orlinde 办公室"},
    {"office.subtitle", "Meet Your AI Team", "认识你的 AI 团队"},
    {"office.nav", "Office", "办公室"},
    {"office.status.idle", "Idle", "空闲"},
    {"office.status.busy", "Busy", "忙碌"},
    {"office.status.offline", "Offline", "离线"},
    {"office.status.inactive", "Inactive", "未激活"},
    {"office.agents.boss.name", "Lan", "阿岚"},
    {"office.agents.boss.role", "Boss / You", "Boss / 用户本人"},
    {"office.agents.ling.name", "Ling", "小灵"},
    {"office.agents.ling.role", "Dispatcher", "总调度"},
    {"office.agents.cc.name", "CC", "CC"},
    {"office.agents.cc.role", "Architecture + Security", "架构+安全"},
    {"office.agents.hei.name", "Hei", "小黑"},
    {"office.agents.hei.role", "Research + Data", "研究+数据"},
    {"office.agents.codex.name", "Codex", "Codex"},
    {"office.agents.codex.role", "Code + Docs", "编码+文档"},
    {"office.agents.lightning.name", "Lightning", "闪电"},
    {"office.agents.lightning.role", "Power Expert", "电力专家"},
    {"autoTasks.errorHint", "Failed", "失败"},
    {"dockerGuide.buildError", "Build failed. Please check Docker status and try again.", "构建失败。请检查 Docker 状态后重试。"},
    {"vault.error", "Connection failed", "连接失败"},
    {"vault.pathInvalid", "Path is invalid", "路径无效"},
    {"vault.indexed", "Indexed ({count} files)", "已索引 {count} 个文件"},
    {"vault.searchResultCount", "{count} results found", "找到 {count} 个结果"},
    {"groupChat.title", "💬 Orlinde Team", "💬 Orlinde 团队"},
    {"groupChat.placeholder", "Type a message… Use @ to mention members", "输入消息… 输入 @ 提及成员"},
    {"groupChat.emptyState", "Group chat is ready, start your first message 👋", "群聊已就绪，开始你的第一条消息吧 👋"},
    {"groupChat.yesterday", "Yesterday", "昨天"},
    {"groupChat.memberCount", "Members: {n}", "群成员: {n} 人"},
    {"groupChat.hideMember", "Hide", "隐藏"},
    {"groupChat.showMember", "Show", "显示"},
    {"groupChat.switchLegacy", "Classic Mode", "传统模式"},
    {"profile.nav", "Profile", "画像"},
    {"profile.skillsError", "Load Failed", "加载失败"},
    {"profile.skillsForRole", "{role} Role Skills", "{role} 角色技能"},
    {"profile.indexed", "Indexed {count} files", "已索引 {count} 个文件"},
    {"profile.error", "Failed to load", "加载失败"},
    {"gateway.modeLocal", "Local", "本地"},
    {"gateway.modeGateway", "Gateway", "网关"},
    {"gateway.gatewayUrlPlaceholder", "e.g. https://gateway.orlinde.example", "例如 https://gateway.orlinde.example"},
    {"gateway.connectionSuccess", "Gateway connected", "网关连接正常"},
    {"gateway.connectionFailed", "Gateway connection failed", "网关连接失败"},
    {"gateway.autoDowngrade", "Gateway unavailable, auto-downgraded to local mode", "网关不可用，已自动降级到本地模式"},
    {"gateway.loginSuccess", "Login successful", "登录成功"},
    {"gateway.registerSuccess", "Registration successful", "注册成功"},
    {"gateway.loginFailed", "Login failed", "登录失败"},
    {"gateway.registerFailed", "Registration failed", "注册失败"},
    {"customAgents.create", "New Agent", "新建智能体"},
    {"customAgents.deleteConfirm", "Are you sure you want to delete agent \"{name}\"?", "确定要删除智能体「{name}」吗？"},
    {"customAgents.customAgent", "Custom Agent", "自定义智能体"},
    {"profileAnalysis.scanError", "Scan Error", "扫描出错"},
};

// ASSERT stops at the first missing key, so the lookups below never dereference null.
TEST(Catalogs, GivenTextsInBothLanguages) {
  for (const auto& row : kGivenRows) {
    const std::string* en = find_text(builtin_catalog("en"), row.key);
    const std::string* zh = find_text(builtin_catalog("zh-CN"), row.key);
    ASSERT_NE(en, nullptr) << row.key;
    ASSERT_NE(zh, nullptr) << row.key;
    EXPECT_EQ(*en, row.en) << row.key;
    EXPECT_EQ(*zh, row.zh) << row.key;
  }
}

// Each key's placeholder names must be the same in both languages and belong to the known set.
// Gathered per key, they must match the expected map exactly, so adding or dropping a placeholder
// anywhere means changing this table too.
TEST(Catalogs, EachKeyUsesTheSamePlaceholdersInBothLanguages) {
  // Failure texts take their values from the failure's fields and params.
  const std::set<std::string> known = {"n",       "url",   "count", "role",     "name",   "reason",
                                       "provider", "address", "version", "percent", "floor", "done",
                                       "total",   "indexed", "skipped", "failed", "names", "locale",
                                       "path",    "code",  "filePath", "max",     "value", "fieldLabel", "step"};
  const Json& zh = builtin_catalog("zh-CN");
  const Json& en = builtin_catalog("en");
  // Only keys with at least one placeholder get an entry, so a key without any is absent rather
  // than mapped to an empty set.
  std::map<std::string, std::set<std::string>> used;
  for (const auto& key : catalog_keys(zh)) {
    // Walking the zh-CN keys and looking each one up in en relies on the two key lists matching,
    // which another test checks. The ASSERT still guards a missing en key.
    auto zhNames = placeholders(*find_text(zh, key));
    const std::string* enText = find_text(en, key);
    ASSERT_NE(enText, nullptr) << key;
    EXPECT_EQ(zhNames, placeholders(*enText)) << key;
    for (const auto& name : zhNames) {
      EXPECT_TRUE(known.count(name)) << key << " uses {" << name << "}";
      used[key].insert(name);
    }
  }
  // Thirty keys take placeholders. Keys under errors can nest one level deeper, as
  // errors.INVALID_AGENT_FIELD.tooLong does, and it takes two.
  const std::map<std::string, std::set<std::string>> expected = {
      {"chat.minutesAgo", {"n"}},          {"modelConfig.apiKeyHelp", {"url"}},
      {"vault.indexed", {"count"}},        {"vault.searchResultCount", {"count"}},
      {"groupChat.memberCount", {"n"}},    {"profile.skillsForRole", {"role"}},
      {"profile.indexed", {"count"}},      {"customAgents.deleteConfirm", {"name"}},
      {"modelConfig.saveFailed", {"reason"}}, {"modelConfig.keyUnreadable", {"reason"}},
      {"chat.providerNotConfigured", {"provider"}}, {"modelConfig.localServerFound", {"count"}},
      {"modelConfig.localServerHelp", {"address"}},
      {"settings.updateFound", {"version"}}, {"settings.updateInstalling", {"percent"}},
      {"settings.updateFailed", {"reason"}}, {"settings.updateRefused", {"version", "floor"}},
      {"vault.indexProgress", {"done", "total", "percent"}}, {"vault.indexSummary", {"indexed", "skipped", "failed"}},
      {"groupChat.typing", {"names"}},     {"errors.UNSUPPORTED_LOCALE", {"locale"}},
      {"errors.DIR_NOT_FOUND", {"path"}},  {"errors.EMPTY_FOLDER", {"path"}},
      {"errors.UNSUPPORTED_FORMAT", {"filePath"}}, {"errors.generic", {"code"}},
      {"errors.INVALID_AGENT_FIELD.tooLong", {"fieldLabel", "max"}},
      {"errors.INVALID_AGENT_FIELD.notText", {"fieldLabel"}},
      {"errors.INVALID_AGENT_FIELD.notUtf8", {"fieldLabel"}},
      {"errors.INVALID_AGENT_FIELD.notAllowed", {"fieldLabel", "value"}},
      {"setup.failedAt", {"step"}},
  };
  EXPECT_EQ(used, expected);
}

// The locale choice belongs to each Catalog object, so a new one begins in zh-CN even after
// another was switched to en.
TEST(Catalog, StartsInChineseOnEveryRun) {
  Catalog first;
  first.set_locale("en");
  Catalog next;  // a new run: the choice was never stored
  EXPECT_EQ(next.current_locale(), "zh-CN");
  EXPECT_EQ(next.translate("status.loading"), "加载中…");
}

TEST(Catalog, AppTitleIsTheProductNameInBothLanguages) {
  Catalog catalog;
  EXPECT_EQ(catalog.translate("app.title"), "Orlinde");
  catalog.set_locale("en");
  EXPECT_EQ(catalog.translate("app.title"), "Orlinde");
}

TEST(Catalog, InterpolatesMinutesAgoInBothLanguages) {
  Catalog catalog;
  // Numbers fill placeholders as plain decimals: 5 becomes 5 and 1200 becomes 1200, with no digit
  // grouping.
  EXPECT_EQ(catalog.translate("chat.minutesAgo", {{"n", 5}}), "5 分钟前");
  EXPECT_EQ(catalog.translate("customAgents.deleteConfirm", {{"name", "小助手"}}), "确定要删除智能体「小助手」吗？");
  catalog.set_locale("en");
  EXPECT_EQ(catalog.translate("chat.minutesAgo", {{"n", 5}}), "5 min ago");
  EXPECT_EQ(catalog.translate("customAgents.deleteConfirm", {{"name", "Scout"}}),
            "Are you sure you want to delete agent \"Scout\"?");
  EXPECT_EQ(catalog.translate("vault.indexed", {{"count", 1200}}), "Indexed (1200 files)");
}

TEST(Catalog, SwitchingToEnglishAndBackRestoresEveryChineseText) {
  Catalog catalog;
  const Json& zh = builtin_catalog("zh-CN");
  const Json& en = builtin_catalog("en");
  catalog.set_locale("en");
  EXPECT_EQ(catalog.current_locale(), "en");
  // ASSERT stops at the first mismatch, so a wrong locale reports one failure rather than
  // hundreds.
  for (const auto& key : catalog_keys(en)) ASSERT_EQ(catalog.translate(key), *find_text(en, key)) << key;
  catalog.set_locale("zh-CN");
  EXPECT_EQ(catalog.current_locale(), "zh-CN");
  for (const auto& key : catalog_keys(zh)) ASSERT_EQ(catalog.translate(key), *find_text(zh, key)) << key;
}

TEST(Catalog, FallsBackToEnglishThenToTheKey) {
  // The two trees are passed in directly. chat.onlyEn is missing in zh-CN, so its English text is
  // used and filled with n = 3 to give 3 left. A key missing from both comes back unchanged, as
  // does one that names a namespace or runs past a leaf.
  Catalog catalog(Json::parse(R"({"chat": {"justNow": "刚刚"}})"),
                  Json::parse(R"({"chat": {"justNow": "just now", "onlyEn": "{n} left"}, "x": {"y": "Y"}})"));
  struct Case {
    const char* key;
    const char* zh;
    const char* en;
  } cases[] = {
      {"chat.justNow", "刚刚", "just now"},
      {"chat.onlyEn", "3 left", "3 left"},           // missing in zh-CN
      {"chat.nowhere", "chat.nowhere", "chat.nowhere"},  // missing in both
      {"x", "x", "x"},                                 // a namespace is not a text
      {"x.y.z", "x.y.z", "x.y.z"},                     // deeper than the tree
      {"chat.", "chat.", "chat."},
      {"", "", ""},
  };
  // Both loops pass the same values, which shows that interpolation also applies to English
  // fallback text.
  for (const auto& c : cases) EXPECT_EQ(catalog.translate(c.key, {{"n", 3}}), c.zh) << c.key;
  catalog.set_locale("en");
  for (const auto& c : cases) EXPECT_EQ(catalog.translate(c.key, {{"n", 3}}), c.en) << c.key;
}

TEST(Interpolate, FillsNamedValues) {
  struct Case {
    const char* text;
    Json values;
    const char* expected;
  } cases[] = {
      {"{n} min ago", {{"n", 5}}, "5 min ago"},
      {"{n}/{n}", {{"n", -2}}, "-2/-2"},
      {"{count} files", {{"count", 18446744073709551615ull}}, "18446744073709551615 files"},
      {"{n}", {{"n", 1.5}}, "1.5"},
      {"{n}", {{"n", 0.1}}, "0.1"},
      {"{n}", {{"n", 3.0}}, "3"},
      {"{n}", {{"n", 1e21}}, "1000000000000000000000"},  // plain decimal, no exponent
      {"{n}", {{"n", true}}, "true"},
      {"[{n}]", {{"n", nullptr}}, "[]"},
      {"从 {url} 获取", {{"url", "platform.deepseek.com → API Keys"}}, "从 platform.deepseek.com → API Keys 获取"},
      {"{role} 角色技能", {{"role", "{role}"}}, "{role} 角色技能"},  // values are not expanded again
      {"{name} and {other}", {{"name", "A"}}, "A and {other}"},       // unknown names stay
      {"{ n } {} {{n} {n", {{"n", 1}}, "{ n } {} {1 {n"},            // malformed braces stay
      {"no placeholder", {{"n", 1}}, "no placeholder"},
      {"{n}", Json::array({1}), "{n}"},  // values must be an object
  };
  // Whole-valued doubles print without a fraction (3.0 gives 3), and large ones print in full
  // digits (1e21 gives 22 digits). null prints as nothing and booleans as words. An inserted value
  // is not scanned again, and names with no value or no closing brace stay as written; in {{n} the
  // inner {n} is still filled. Values that are not an object change nothing.
  for (const auto& c : cases) EXPECT_EQ(interpolate(c.text, c.values), c.expected) << c.text;
}

// Setting the locale that is already current notifies no one. addListener returns an id, and once
// removeListener is called with that id, later changes no longer reach the callback.
TEST(Catalog, NotifiesListenersOfActualChangesOnly) {
  Catalog catalog;
  std::vector<std::string> heard;
  size_t id = catalog.addListener([&](const std::string& locale) { heard.push_back(locale); });
  catalog.set_locale("zh-CN");  // no change
  catalog.set_locale("en");
  catalog.set_locale("en");
  catalog.set_locale("zh-CN");
  EXPECT_EQ(heard, (std::vector<std::string>{"en", "zh-CN"}));
  catalog.removeListener(id);
  catalog.set_locale("en");
  EXPECT_EQ(heard.size(), 2u);
}

// The listener removes itself inside its own notification. calls stays at 1, so the removal takes
// effect before the next change.
TEST(Catalog, ListenerMayRemoveItselfWhileBeingNotified) {
  Catalog catalog;
  int calls = 0;
  size_t self = 0;
  // self gets its id from addListener before any notification, and the lambda captures it by
  // reference, so it sees that id.
  self = catalog.addListener([&](const std::string&) {
    ++calls;
    catalog.removeListener(self);
  });
  catalog.set_locale("en");
  catalog.set_locale("zh-CN");
  EXPECT_EQ(calls, 1);
}

// Locale names must match exactly, case and region included, so zh, EN and zh-cn are refused. Each
// refusal throws UnsupportedLocaleError with code UNSUPPORTED_LOCALE and leaves en in place.
TEST(Catalog, RejectsUnknownLocalesAndKeepsTheCurrentOne) {
  Catalog catalog;
  catalog.set_locale("en");
  for (const char* bad : {"fr", "zh", "EN", "zh-cn", ""}) {
    try {
      catalog.set_locale(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const UnsupportedLocaleError& e) {
      EXPECT_EQ(e.code(), "UNSUPPORTED_LOCALE");
    }
    EXPECT_EQ(catalog.current_locale(), "en");
  }
}

}  // namespace
}  // namespace orlinde
