/*
 * Tests the application config store and its YAML reader and writer. The fixture binds an
 * AppConfigFile to a fake host rooted in a temporary directory and gives it the manual loop's
 * clock. It runs load, save and update to completion on that loop. The tests cover defaults
 * without writing anything, sorted round trips that keep unknown keys, the yaml, yml and json
 * lookup order, and refusal of unparsable or oversized files without touching them. They also
 * cover serialized updates, parsing on a worker, and YAML quoting, folding, long keys, scalar
 * types and hostile input.
 */
#include "profile/app_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "platform/fs_ops.hpp"
#include "platform/worker_pool.hpp"
#include "profile/yaml_config.hpp"
#include "support/fake_host.hpp"
#include "support/run_task.hpp"

namespace orlinde {
namespace {

using testing::FakeHostServices;
using testing::run_task;
using testing::TempDir;

// Equal values, whatever the member order.
::testing::AssertionResult same(const Json& a, const Json& b) {
  // nlohmann::json objects keep their keys sorted, so reparsing both dumps makes member order
  // irrelevant to the comparison.
  if (nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a.dump() << "\n  vs " << b.dump();
}

struct ConfigFixture : ::testing::Test {
  TempDir tmp;
  ManualLoop loop;
  FakeHostServices host{loop, tmp.file("appdata")};
  // This store gets no worker pool; the large-file test builds a pooled one. The clock feeds the
  // default installedAt value.
  AppConfigFile file{host, nullptr, [this] { return loop.now(); }};
  std::string dir = tmp.file("appdata/config");

  Json load() { return run_task(loop, file.load()); }
  void save(Json c) { run_task(loop, file.save(std::move(c))); }
  std::string text() { return fs::read_file(dir + "/config.yaml"); }
};

TEST_F(ConfigFixture, DefaultsWhenNoFileExists) {
  Json c = load();
  EXPECT_EQ(c.dump(), R"({"schemaVersion":"v1","language":"zh-CN","theme":"system","firstLaunch":true,)"
                      R"("installedAt":"2023-11-14T22:13:20.000Z","onboardingComplete":false,)"
                      R"("gatewayUrl":"http://127.0.0.1:8000","telemetryEnabled":false})");
  // Loading defaults creates no config directory.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(ConfigFixture, RoundTripSortsKeysAtEveryLevelAndKeepsUnknownKeys) {
  tmp.write("appdata/config/config.yaml",
            "zeta: keep me\ntheme: dark\nnested:\n  b: 1\n  a: [x, y]\nuserProfile:\n  role: 前端工程师\n"
            "  industry: 软件开发\n  projectTypes:\n    - type: software-development\n      confidence: 0.67\n");
  Json c = load();
  EXPECT_EQ(c["theme"], "dark");
  EXPECT_EQ(c["zeta"], "keep me");
  EXPECT_EQ(c["schemaVersion"], "v1");  // missing: "v1"
  save(c);
  // Keys are sorted at every level, including inside list items. Values such as the URL and the
  // timestamp are quoted, while plain words stay bare.
  EXPECT_EQ(text(),
            "firstLaunch: true\n"
            "gatewayUrl: \"http://127.0.0.1:8000\"\n"
            "installedAt: \"2023-11-14T22:13:20.000Z\"\n"
            "language: zh-CN\n"
            "nested:\n"
            "  a:\n"
            "    - x\n"
            "    - \"y\"\n"  // YAML 1.1 reads a bare y as true
            "  b: 1\n"
            "onboardingComplete: false\n"
            "schemaVersion: v1\n"
            "telemetryEnabled: false\n"
            "theme: dark\n"
            "userProfile:\n"
            "  industry: 软件开发\n"
            "  projectTypes:\n"
            "    - confidence: 0.67\n"
            "      type: software-development\n"
            "  role: 前端工程师\n"
            "zeta: keep me\n");
  Json again = load();
  EXPECT_TRUE(same(again, c));
}

TEST_F(ConfigFixture, ReadsYmlThenJsonAndSavesYaml) {
  // With only config.json present, it is the file read; an empty schemaVersion is replaced just as
  // a missing one is.
  tmp.write("appdata/config/config.json", R"({"theme":"light","schemaVersion":""})");
  Json c = load();
  EXPECT_EQ(c["theme"], "light");
  EXPECT_EQ(c["schemaVersion"], "v1");  // empty: "v1"
  // A config.yml takes precedence over config.json once it exists.
  tmp.write("appdata/config/config.yml", "theme: yml\n");
  EXPECT_EQ(load()["theme"], "yml");
  // save writes config.yaml and leaves config.json in place. The theme stays "yml" because the
  // saved values came from the yml file.
  save(load());
  EXPECT_TRUE(std::filesystem::exists(dir + "/config.json"));
  EXPECT_EQ(load()["theme"], "yml");
  // config.yaml in turn takes precedence over config.yml, and a non-empty schemaVersion is kept as
  // written.
  tmp.write("appdata/config/config.yaml", "theme: yaml\nschemaVersion: v7\n");
  EXPECT_EQ(load()["theme"], "yaml");
  EXPECT_EQ(load()["schemaVersion"], "v7");
}

TEST_F(ConfigFixture, AFileThatDoesNotParseFailsAndIsLeftAlone) {
  const std::string broken = "theme: [unclosed\n";
  tmp.write("appdata/config/config.yaml", broken);
  EXPECT_THROW(load(), YamlParseError);
  // update has to load first, so the parse error comes out of it and nothing is written.
  EXPECT_THROW(run_task(loop, file.update([](Json& c) { c["theme"] = "dark"; })), YamlParseError);
  EXPECT_EQ(text(), broken);
  // A top-level list is valid YAML, but it is still refused because a config must be a mapping.
  tmp.write("appdata/config/config.yaml", "- a list\n");
  EXPECT_THROW(load(), YamlParseError);
}

TEST_F(ConfigFixture, UpdatesRunOneAfterAnother) {
  // Both start before either finishes; neither change is lost.
  int done = 0;
  // Both coroutines are spawned before the loop runs, so the two updates overlap unless the store
  // orders them.
  spawn([&]() -> Task<void> {
    co_await file.update([](Json& c) { c["a"] = 1; });
    ++done;
  });
  spawn([&]() -> Task<void> {
    co_await file.update([](Json& c) { c["b"] = 2; });
    ++done;
  });
  loop.runUntil([&] { return done == 2; }, std::chrono::seconds(5));
  Json c = load();
  EXPECT_EQ(c["a"], 1);
  EXPECT_EQ(c["b"], 2);
  // Only config.yaml may remain in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary files left
}

TEST(Yaml, StringsThatReadAsOtherTypesAreQuoted) {
  // Strings that a YAML reader would take as booleans, null, numbers, dates, collections, anchors,
  // aliases, tags or comments, plus strings with edge white space, control characters or line
  // breaks. Each is used both as a value and as a key.
  const char* tricky[] = {"true",  "False", "null", "~",    "1.0",  "0x1F", "1e3", "-5",       ".inf",
                          "yes",   "off",   "",     " lead", "tail ", "a: b", "#x", "- item",  "2024-01-01",
                          "[x]",   "{y}",   "*ref", "&anc", "!tag", "%p",   "@a", "`b",      "line\nbreak",
                          "tab\t", "q\"u",  "back\\slash", "\u2028", "\x01", "中文", "v1", "http://a.b/c"};
  for (const char* s : tricky) {
    Json doc{{"k", s}, {std::string(s), 1}};
    Json back = parse_yaml(emit_yaml(doc));
    EXPECT_TRUE(same(back, doc)) << s << "\n" << emit_yaml(doc);
  }
  // Only the string "true" is quoted; the boolean, null and empty array are written in their plain
  // forms.
  EXPECT_EQ(emit_yaml(Json{{"a", "plain text"}, {"b", "true"}, {"c", true}, {"d", nullptr}, {"e", Json::array()}}),
            "a: plain text\nb: \"true\"\nc: true\nd: null\ne: []\n");
}

TEST(Yaml, LongStringsFoldWithinTheLineWidthAndReadBack) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
  // The 200-character run without spaces cannot be broken, unlike the numbered words before it.
  words += "中文字符" + std::string(200, 'x');
  Json doc{{"userProfile", Json{{"gaps", Json::array({words})}, {"scannedDir", words}}}};
  std::string text = emit_yaml(doc);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    size_t chars = 0;
    // Counts code points by skipping UTF-8 continuation bytes of the form 10xxxxxx, so each
    // Chinese character counts once.
    for (unsigned char c : line) chars += (c & 0xC0) != 0x80;
    // Lines holding the unbreakable run are exempt from the width limit.
    if (line.find("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx") == std::string::npos) EXPECT_LE(chars, 120u) << line;
    start = end + 1;
  }
  EXPECT_TRUE(same(parse_yaml(text), doc));
}

// Implicit keys end at 1024 characters for readers; longer ones, also those
// that only grow past it as invalid bytes become U+FFFD, still read back.
TEST(Yaml, KeysOfAnyLengthReadBack) {
  const std::string longKey(2000, 'k'), grows = "a" + std::string(400, '\xFF');
  // The key holds 401 bytes as written but 1201 once each 0xFF byte becomes the three-byte U+FFFD.
  // The read-back key is therefore used in doc, since the original key cannot survive the round
  // trip.
  const std::string repaired = parse_yaml(emit_yaml(Json{{grows, 1}})).begin().key();
  Json doc{{longKey, 1},
           {"short", Json{{longKey, Json{{"inner", "v"}}}, {"list", Json::array({Json{{longKey, true}, {"b", 2}}})}}},
           {repaired, Json::array({1, 2})}};
  std::string text = emit_yaml(doc);
  // Long keys must be written in the explicit "? " form with a quoted key.
  EXPECT_NE(text.find("? \""), std::string::npos);
  EXPECT_TRUE(same(parse_yaml(text), doc)) << text.substr(0, 400);
  // Writing the parsed text again must give identical text.
  EXPECT_EQ(emit_yaml(parse_yaml(text)), text);
}

TEST(Yaml, TypesOfPlainScalars) {
  // i is beyond the 64-bit integer range, so it is expected to read as a float.
  Json v = parse_yaml("a: 12\nb: -3.5\nc: true\nd: ~\ne: '12'\nf: 0x10\ng: 1e2\nh: hello world\ni: 99999999999999999999\n");
  EXPECT_EQ(v["a"], 12);
  EXPECT_EQ(v["b"], -3.5);
  EXPECT_EQ(v["c"], true);
  EXPECT_TRUE(v["d"].is_null());
  EXPECT_EQ(v["e"], "12");
  EXPECT_EQ(v["f"], 16);
  EXPECT_EQ(v["g"], 100.0);
  EXPECT_EQ(v["h"], "hello world");
  EXPECT_TRUE(v["i"].is_number_float());
  EXPECT_TRUE(parse_yaml("").is_null());
}

TEST(Yaml, HostileDocumentsAreRefused) {
  std::string deep(200, '[');
  std::string deepBlock;
  for (int i = 0; i < 100; ++i) deepBlock += std::string(static_cast<size_t>(i) * 2, ' ') + "k:\n";
  // The anchors would expand to 9^4 = 6561 scalars. The next cases show that any anchor, alias or
  // tag is refused, even a single one.
  const std::string bomb =
      "a: &a [x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
      "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n";
  // Also refused are 200 open brackets, 100 nested block keys, several documents, a complex key,
  // an unclosed flow sequence and tab indentation.
  const std::string cases[] = {
      bomb,
      "a: &x 1\n",
      "a: *x\n",
      "a: !!str &x 1\n",
      deep,
      deepBlock + std::string(200, ' ') + "v: 1\n",
      "a: 1\n---\nb: 2\n",
      "? [a, b]\n: c\n",
      "a: [1, 2\n",
      "\t- tab indent\n",
  };
  for (const auto& text : cases) {
    try {
      parse_yaml(text);
      ADD_FAILURE() << "accepted: " << text.substr(0, 80);
    } catch (const YamlParseError& e) {
      EXPECT_EQ(e.code(), "CONFIG_PARSE_ERROR");
    }
  }
  // Exactly at the limit is fine.
  std::string atLimit = std::string(kMaxYamlDepth, '[') + std::string(kMaxYamlDepth, ']');
  EXPECT_NO_THROW(parse_yaml(atLimit));
  EXPECT_THROW(parse_yaml("[" + atLimit + "]"), YamlParseError);
}

// A file near the size limit, with tens of thousands of keys, is parsed on a
// worker: the loop serves other work meanwhile (here, the work that lets the
// only worker go on), and every key arrives.
TEST_F(ConfigFixture, ALargeFileIsParsedOnAWorkerWhileTheLoopServes) {
  std::string yaml;
  int keys = 0;
  // Each line is "keyN: N"; stopping 32 bytes short keeps the file under kMaxAppConfigBytes.
  for (; yaml.size() + 32 < kMaxAppConfigBytes; ++keys) yaml += "key" + std::to_string(keys) + ": " + std::to_string(keys) + "\n";
  tmp.write("appdata/config/config.yaml", yaml);
  WorkerPool workers{loop, 1};
  AppConfigFile pooled{host, &workers, [this] { return loop.now(); }};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Occupies the only worker until release is set, so the parse cannot start until the loop has
  // run the posted task.
  workers.submit([released] { released.wait(); });

  std::vector<std::string> order;
  Json loaded;
  bool done = false;
  spawn(
      [&]() -> Task<void> {
        loaded = co_await pooled.load();
        order.push_back("loaded");
      },
      [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        done = true;
      });
  // Posted after the spawn, this task releases the worker, so it can only run if load does not
  // block the loop.
  loop.post([&] {
    order.push_back("served");
    release.set_value();
  });
  ASSERT_TRUE(loop.runUntil([&] { return done; }, std::chrono::seconds(20)));
  EXPECT_EQ(order, (std::vector<std::string>{"served", "loaded"}));
  // The expected count is the file's keys plus the default keys; default_app_config(0) is used
  // only for its size.
  EXPECT_EQ(loaded.size(), static_cast<size_t>(keys) + default_app_config(0).size());
  EXPECT_EQ(loaded["key0"], 0);
  EXPECT_EQ(loaded["key" + std::to_string(keys - 1)], keys - 1);
}

// A file over the limit is refused with its own error, before it is parsed,
// and an update leaves it as it is.
TEST_F(ConfigFixture, AFileOverTheSizeLimitIsRefusedAndKept) {
  // The file starts with a valid line, so only its size can cause the refusal.
  std::string yaml = "theme: dark\n" + std::string(kMaxAppConfigBytes, '#') + "\n";
  tmp.write("appdata/config/config.yaml", yaml);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0) {
        load();
      } else {
        run_task(loop, file.update([](Json& c) { c["theme"] = "light"; }));
      }
      ADD_FAILURE() << "an oversized file was accepted";
    } catch (const ConfigTooLargeError& e) {
      EXPECT_EQ(e.code(), "CONFIG_TOO_LARGE");
    }
  }
  // The file is unchanged after both the load and the update.
  EXPECT_EQ(text(), yaml);
}

}  // namespace
}  // namespace orlinde
