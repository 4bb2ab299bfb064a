// The page's small rules, each a table: the statistics' size text, the clamp
// of `maxSearchResults`, the role editor's trim, the provider line and the
// update floor.
#include <gtest/gtest.h>

#include "agents/roster.hpp"
#include "knowledge/vault_config.hpp"
#include "settings/container_status.hpp"
#include "settings/knowledge_settings.hpp"
#include "settings/provider_status.hpp"
#include "settings/update_settings.hpp"

namespace orlinde {
namespace {

TEST(SettingsRules, SizeText) {
  struct {
    uint64_t bytes;
    const char* locale;
    const char* text;
  } rows[] = {
      {0, "zh-CN", "0 字节"},
      {0, "en", "0 bytes"},
      {1023, "zh-CN", "1023 字节"},
      {1023, "en", "1023 bytes"},
      {1024, "en", "1.0 KB"},
      {1536, "zh-CN", "1.5 KB"},
      {1024 * 1024 - 1, "en", "1024.0 KB"},
      {1024 * 1024, "en", "1.0 MB"},
      {5 * 1024 * 1024 + 512 * 1024, "en", "5.5 MB"},
      {3ull << 30, "zh-CN", "3.00 GB"},
      {(1ull << 30) - 1, "en", "1024.0 MB"},
      {1ull << 40, "en", "1024.00 GB"},
  };
  for (const auto& r : rows) EXPECT_EQ(size_text(r.bytes, r.locale), r.text) << r.bytes << " " << r.locale;
}

// Stored values are clamped to 10..500. Fractions truncate (12.7 gives 12), huge doubles and the
// largest uint64 saturate, and a non-number such as the string "200" gives the default 100.
TEST(SettingsRules, MaxSearchResultsIsClampedOnReadAndWrite) {
  struct {
    Json stored;
    int64_t read;
  } rows[] = {
      {9, 10},
      {10, 10},
      {250, 250},
      {500, 500},
      {501, 500},
      {-3, 10},
      {0, 10},
      {12.7, 12},
      {1e300, 500},
      {-1e300, 10},
      {Json(18446744073709551615ull), 500},
      {"200", 100},  // wrong type: the default
  };
  for (const auto& r : rows) {
    VaultConfig c = vault_config_from_json(Json{{"maxSearchResults", r.stored}});
    EXPECT_EQ(c.maxSearchResults, r.read) << r.stored.dump();
  }
}

// Trimming uses the JavaScript white-space set, which takes in no-break space, BOM, em space and
// ideographic space but not zero-width space. An input that trims to empty saves the agent's
// default role, and an unknown agent gets "助手".
TEST(SettingsRules, RoleEditorTrimsWithJavaScriptWhiteSpace) {
  struct {
    const char* id;
    const char* input;
    std::string saved;
  } rows[] = {
      {"cc", "  架构师 ", "架构师"},
      {"cc", "", std::string(default_role("cc"))},
      {"cc", " \t\n", std::string(default_role("cc"))},
      {"cc", "\u3000\u3000", std::string(default_role("cc"))},           // ideographic spaces
      {"cc", "\u00a0\ufeff\u2003", std::string(default_role("cc"))},     // no-break, BOM, em space
      {"cc", "\u3000侦探\u3000", "侦探"},
      {"cc", "\u200b", "\u200b"},                                       // zero-width space is not white space
      {"unknown-agent", " ", "助手"},
  };
  for (const auto& r : rows) EXPECT_EQ(role_to_save(r.id, r.input), r.saved) << r.id << " [" << r.input << "]";
}

// Known providers map to a translation key and an unknown one is shown by its raw name. An empty
// or non-string primaryProvider, the older record shape without it, unparsable text and non-object
// JSON all read as not configured.
TEST(SettingsRules, ProviderLine) {
  struct {
    std::string record;
    const char* nameKey;
    const char* name;
  } rows[] = {
      {R"({"primaryProvider":"deepseek","providers":{}})", "modelConfig.deepseek", ""},
      {R"({"primaryProvider":"qwen"})", "modelConfig.qwen", ""},
      {R"({"primaryProvider":"anthropic"})", "modelConfig.anthropic", ""},
      {R"({"primaryProvider":"mistral"})", "", "mistral"},
      {R"({"configured": true, "provider": "deepseek", "model": "deepseek-chat"})", "modelConfig.statusNotConfigured", ""},
      {R"({"primaryProvider":""})", "modelConfig.statusNotConfigured", ""},
      {R"({"primaryProvider":7})", "modelConfig.statusNotConfigured", ""},
      {"{not json", "modelConfig.statusNotConfigured", ""},
      {"", "modelConfig.statusNotConfigured", ""},
      {"[]", "modelConfig.statusNotConfigured", ""},
  };
  for (const auto& r : rows) {
    Json v = provider_status(r.record);
    EXPECT_EQ(v["nameKey"], r.nameKey) << r.record;
    EXPECT_EQ(v["name"], r.name) << r.record;
  }
}

// A candidate passes only when it is strictly above the floor: an equal version is a replay and a
// lower one a rollback. A prerelease of the floor counts as below it, and parts compare as numbers
// (0.10 is above 0.9). A leading v is accepted, an empty floor admits anything, and an unparsable
// candidate or floor admits nothing.
TEST(SettingsRules, UpdateFloor) {
  struct {
    const char* candidate;
    const char* floor;
    bool allowed;
  } rows[] = {
      {"0.2.0", "", true},
      {"0.2.0", "0.1.0", true},
      {"0.2.0", "0.2.0", false},   // replayed
      {"0.1.9", "0.2.0", false},   // rolled back
      {"0.2.0-beta.1", "0.2.0", false},
      {"0.10.0", "0.9.0", true},
      {"v0.3.0", "0.2.0", true},
      {"garbage", "0.2.0", false},
      {"0.3.0", "garbage", false},  // a damaged floor admits nothing
  };
  for (const auto& r : rows)
    EXPECT_EQ(update_above_floor(r.candidate, r.floor), r.allowed) << r.candidate << " over " << r.floor;
}

// The view reads absent whenever nothing is built, even when info is given. A built container with
// no info, or with info that is not running, reads stopped; only a running one reports its
// details.
TEST(SettingsRules, ContainerView) {
  EXPECT_EQ(container_view(false, std::nullopt), (Json{{"state", "absent"}, {"container", nullptr}}));
  ContainerInfo info{"abc123", "orlinde", "running", "8080:80", "", "Up 2 minutes"};
  EXPECT_EQ(container_view(false, info)["state"], "absent");
  EXPECT_EQ(container_view(true, std::nullopt), (Json{{"state", "stopped"}, {"container", nullptr}}));
  Json running = container_view(true, info);
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["container"]["status"], "Up 2 minutes");
  info.state = "stopped";
  EXPECT_EQ(container_view(true, info)["state"], "stopped");
}

}  // namespace
}  // namespace orlinde
