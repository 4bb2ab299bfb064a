/*
 * Tests the text-only parts of the safety policy: normalize_path, SafetyService's path and URL
 * checks at each level, url_host_key, the host lists and the texts of SafetyDeniedError. The
 * fixture puts a SafetyService over an in-memory store. setAccess writes a config record and
 * invalidates the cached one. The two verdict helpers turn an allowed call into "" and a denial
 * into its reason. None of these paths touch the disk, so only their text is judged.
 */
#include <gtest/gtest.h>

#include "app/local_store.hpp"
#include "safety/normalize_path.hpp"
#include "safety/safety_service.hpp"
#include "safety/url_host_key.hpp"

namespace orlinde {
namespace {

constexpr const char* kHome = "/Users/brenlo";
// The default project folder for kHome, held with one trailing slash.
constexpr const char* kProject = "/Users/brenlo/Company/project/";
constexpr const char* kAppData = "/home/u/.local/share/com.brackwell.orlinde";

struct PolicyFixture : ::testing::Test {
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  SafetyService policy{*store, kAppData, kHome};

  // The policy caches its config, so each write is followed by invalidation, or the old levels
  // would keep applying.
  void setAccess(const std::string& file, const std::string& net) {
    store->setItem(kSafetyConfigKey, Json{{"fileAccess", file}, {"networkAccess", net}}.dump());
    policy.invalidate_safety_config();
  }
  // "" when allowed, else the denial's reason.
  std::string pathVerdict(const std::string& path) {
    try {
      policy.check_path_access(path);
      return "";
    } catch (const SafetyDeniedError& e) {
      return e.reason();
    }
  }
  std::string urlVerdict(const std::string& url) {
    try {
      policy.check_url_access(url);
      return "";
    } catch (const SafetyDeniedError& e) {
      return e.reason();
    }
  }
};

TEST(NormalizePath, FollowsTheLexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/Users/brenlo/Company/project/../other.txt", "/Users/brenlo/Company/other.txt"},
      {"/a/b/", "/a/b"},
      {"/a/b///", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"a/../../b", "b"},
      {"C:\\x\\..\\y", "C:\\x\\..\\y"},  // backslashes are ordinary characters
      {"", ""},
      {"/", ""},
      {"/a/..", ""},
      // Empty segments are what the OS makes of them: nothing. Otherwise
      // "sub//../.." would look one level deeper than it is.
      {"/p/sub//../../x", "/x"},
      {"a//b", "a/b"},
      // ".." cannot climb above the root of an absolute path.
      {"/../etc/passwd", "/etc/passwd"},
  };
  // No result keeps a .. segment, a trailing slash or a doubled slash; the root alone normalizes
  // to nothing, as /a/.. does.
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}

// The folder must match by whole segment and exact case, so projectX and a lowercase users are
// refused. Relative and backslash paths never match, and the empty segment in sub//../../x does
// not hide a climb out. An unknown level admits everything, as all does.
TEST_F(PolicyFixture, PathChecksPerFileLevel) {
  struct Case {
    const char* fileAccess;
    std::string path;
    const char* reason;
  } cases[] = {
      {"project", std::string(kProject) + "notes/a.md", ""},
      {"project", "/Users/brenlo/Company/project/../other.txt", "PATH_OUTSIDE_PROJECT"},
      // The folder itself (a scan root) is admitted.
      {"project", "/Users/brenlo/Company/project/", ""},
      {"project", "/Users/brenlo/Company/project", ""},
      {"project", "/Users/brenlo/Company/project/..", "PATH_OUTSIDE_PROJECT"},
      {"project", "/Users/brenlo/Company", "PATH_OUTSIDE_PROJECT"},
      {"project", "/Users/brenlo/Company/projectX/a", "PATH_OUTSIDE_PROJECT"},
      {"project", "/users/brenlo/Company/project/a", "PATH_OUTSIDE_PROJECT"},  // case-sensitive
      {"project", "Company/project/a.md", "PATH_OUTSIDE_PROJECT"},
      {"project", "\\Users\\brenlo\\Company\\project\\a.md", "PATH_OUTSIDE_PROJECT"},
      {"project", "/Users/brenlo/Company/project/sub//../../x", "PATH_OUTSIDE_PROJECT"},
      {"project", std::string(kAppData) + "/logs/a.log", "PATH_OUTSIDE_PROJECT"},
      {"app", std::string(kAppData) + "/logs/a.log", ""},
      {"app", kAppData, ""},
      {"app", std::string(kAppData) + "-evil/x", "PATH_OUTSIDE_APP"},
      {"app", std::string(kProject) + "a.md", "PATH_OUTSIDE_APP"},
      {"all", "/etc/passwd", ""},
      {"all", "relative", ""},
      {"whatever", "/etc/passwd", ""},
  };
  // Each case sets its file level afresh with networkAccess api, so no case inherits another's
  // cached config.
  for (const auto& c : cases) {
    setAccess(c.fileAccess, "api");
    EXPECT_EQ(pathVerdict(c.path), c.reason) << c.fileAccess << " " << c.path;
  }
}

// Under api, a URL is reduced to its host key, lowercased, with percent escapes decoded and a
// default port dropped, then matched against the list. A trailing dot, userinfo or a fragment
// cannot make another host look listed. localhost passes on 8000 but not on 8001 or 2375. Under
// local, [0:0::1] matches as [::1] does. all admits even unparseable text, while an unknown level
// still rejects invalid URLs and admits any valid one.
TEST_F(PolicyFixture, UrlChecksPerNetworkLevel) {
  struct Case {
    const char* networkAccess;
    const char* url;
    const char* reason;
  } cases[] = {
      {"api", "https://api.deepseek.com/chat/completions", ""},
      {"api", "https://api.deepseek.com:8443/chat/completions", "NETWORK_DOMAIN_NOT_ALLOWED"},
      {"api", "https://api.deepseek.com:443/x", ""},    // default port: bare host
      {"api", "http://api.deepseek.com:443/x", ""},     // not http's default: "host:443"
      {"api", "ftp://api.openai.com/x", ""},            // scheme plays no part
      {"api", "https://API.DeepSeek.COM/x", ""},
      {"api", "https://gateway.orlinde.example/v1", ""},
      {"api", "https://dashscope.aliyuncs.com/x", ""},
      {"api", "https://api.anthropic.com/x", ""},
      {"api", "https://generativelanguage.googleapis.com/x", ""},
      {"api", "http://localhost:8000/api/chat", ""},
      {"api", "http://127.0.0.1:8000/x", ""},
      {"api", "http://localhost:8001/x", "NETWORK_DOMAIN_NOT_ALLOWED"},
      {"api", "http://localhost:2375/version", "NETWORK_DOMAIN_NOT_ALLOWED"},
      // Nothing may smuggle another host past the list.
      {"api", "https://api.deepseek.com@evil.test/", "NETWORK_DOMAIN_NOT_ALLOWED"},
      {"api", "https://evil.test#@api.deepseek.com", "NETWORK_DOMAIN_NOT_ALLOWED"},
      {"api", "https://api.deepseek.com.evil.test/", "NETWORK_DOMAIN_NOT_ALLOWED"},
      {"api", "https://evil%2etest/", "NETWORK_DOMAIN_NOT_ALLOWED"},
      {"api", "https://api.deepseek.com./", "NETWORK_DOMAIN_NOT_ALLOWED"},
      {"api", "https://api%2Edeepseek.com/", ""},  // the host the connection reaches
      {"api", "not a url", "INVALID_URL"},
      {"api", "/chat/completions", "INVALID_URL"},
      {"api", "api.deepseek.com", "INVALID_URL"},
      {"local", "http://localhost:2375/version", "NETWORK_NOT_LOCAL"},
      {"local", "http://localhost/x", ""},
      {"local", "http://[::1]/x", ""},
      {"local", "http://[0:0::1]/x", ""},
      {"local", "http://[::1]:8000/x", "NETWORK_NOT_LOCAL"},
      {"local", "http://127.0.0.1:8000/x", ""},
      {"local", "http://0.0.0.0:8000/x", ""},
      {"local", "https://localhost:443/x", ""},
      {"local", "https://api.deepseek.com/x", "NETWORK_NOT_LOCAL"},
      {"local", "http://localhost@evil.test/", "NETWORK_NOT_LOCAL"},
      {"local", "::nonsense", "INVALID_URL"},
      {"all", "::nonsense", ""},
      {"all", "https://evil.test/", ""},
      {"whatever", "::nonsense", "INVALID_URL"},
      {"whatever", "https://evil.test/", ""},
  };
  for (const auto& c : cases) {
    setAccess("project", c.networkAccess);
    EXPECT_EQ(urlVerdict(c.url), c.reason) << c.networkAccess << " " << c.url;
  }
}

TEST(UrlHostKey, NamesHostAndNonDefaultPort) {
  EXPECT_EQ(url_host_key("https://api.deepseek.com/x"), "api.deepseek.com");
  EXPECT_EQ(url_host_key("https://api.deepseek.com:8443/x"), "api.deepseek.com:8443");
  EXPECT_EQ(url_host_key("http://[::1]:8000/"), "[::1]:8000");
  // The explicit length 36 keeps the NUL and the tail after it, which a string built from the bare
  // literal would cut off; an embedded NUL makes the key nullopt.
  EXPECT_EQ(url_host_key(std::string("https://api.deepseek.com\0@evil.test/", 36)), std::nullopt);
}

TEST(SafetyHostLists, HaveTheirEntries) {
  // The counts pin the list sizes, so any added or removed entry shows up here.
  EXPECT_EQ(api_hosts().size(), 14u);
  EXPECT_EQ(local_hosts().size(), 12u);
  // Entries may carry an explicit port, which is how http on port 443 matched above.
  EXPECT_EQ(api_hosts()[1], "api.deepseek.com:443");
}

TEST_F(PolicyFixture, DenialCarriesResourceAsPassedAndDetailedMessage) {
  const std::string path = "/Users/brenlo/Company/project/../other.txt";
  try {
    policy.check_path_access(path);
    FAIL() << "not denied";
  } catch (const SafetyDeniedError& e) {
    // The resource is the path as passed, not its normalized form.
    EXPECT_EQ(e.resource(), path);
    EXPECT_EQ(std::string(e.what()), "路径被安全策略拒绝: " + path + " (仅允许项目目录)");
    // toUserMessage names the level that refused, while what() repeats the resource.
    EXPECT_EQ(e.toUserMessage(), "文件路径不在项目目录范围内（安全等级：project）");
    Json j = e.toJson();
    EXPECT_EQ(j["name"], "SafetyDeniedError");
    EXPECT_EQ(j["reason"], "PATH_OUTSIDE_PROJECT");
    EXPECT_EQ(j["resource"], path);
  }
}

TEST(SafetyDeniedErrorTexts, PerReason) {
  struct Case {
    const char* reason;
    const char* message;
    const char* user;
  } cases[] = {
      {"PATH_OUTSIDE_PROJECT", "路径被安全策略拒绝: R (仅允许项目目录)", "文件路径不在项目目录范围内（安全等级：project）"},
      {"PATH_OUTSIDE_APP", "路径被安全策略拒绝: R (仅允许应用目录)", "文件路径不在应用目录范围内（安全等级：app）"},
      {"INVALID_URL", "无效的 URL: R", "URL 格式无效"},
      {"NETWORK_DOMAIN_NOT_ALLOWED", "网络请求被安全策略拒绝: R (仅允许 api.deepseek.com)",
       "网络请求域名不在允许列表中（安全等级：api）"},
      {"NETWORK_NOT_LOCAL", "网络请求被安全策略拒绝: R (仅允许本地地址)", "网络请求目标不是本地地址（安全等级：local）"},
      {"X", "安全策略拒绝: X", "安全策略拒绝: X"},
  };
  for (const auto& c : cases) {
    // An unknown reason falls back to a generic text that names the reason, not the resource, in
    // both messages.
    SafetyDeniedError e = SafetyDeniedError::forReason(c.reason, "R");
    EXPECT_STREQ(e.what(), c.message) << c.reason;
    EXPECT_EQ(e.toUserMessage(), c.user) << c.reason;
  }
}

TEST_F(PolicyFixture, ConfigIsCachedUntilInvalidated) {
  setAccess("app", "local");
  EXPECT_EQ(pathVerdict(std::string(kProject) + "a"), "PATH_OUTSIDE_APP");
  // Written behind the policy's back: the cache still rules.
  store->setItem(kSafetyConfigKey, R"({"fileAccess":"project","networkAccess":"api"})");
  // Still the app verdict, read from the cached config.
  EXPECT_EQ(pathVerdict(std::string(kProject) + "a"), "PATH_OUTSIDE_APP");
  policy.invalidate_safety_config();
  // After invalidation the stored project level is read, and the same path passes.
  EXPECT_EQ(pathVerdict(std::string(kProject) + "a"), "");
}

TEST_F(PolicyFixture, OnboardingSeedTakesEffectWithoutInvalidation) {
  // Nothing stored: the defaults apply and nothing is cached.
  EXPECT_EQ(policy.load_safety_config().fileAccess, "project");
  EXPECT_EQ(urlVerdict("https://api.deepseek.com/"), "");
  store->setItem(kSafetyConfigKey,
                 R"({"configured":true,"level":"strict","fileAccess":"app","networkAccess":"local"})");
  // The seed changes the network level to local, which refuses the API host at once.
  EXPECT_EQ(urlVerdict("https://api.deepseek.com/"), "NETWORK_NOT_LOCAL");
}

TEST_F(PolicyFixture, StoredRecordMergesOverDefaults) {
  // Unknown fields survive the merge and come back out through to_json; missing ones take the
  // defaults.
  store->setItem(kSafetyConfigKey, R"({"networkAccess":"local","future":[1,2]})");
  SafetyConfig c = policy.load_safety_config();
  EXPECT_EQ(c.level, "standard");
  EXPECT_EQ(c.fileAccess, "project");
  EXPECT_EQ(c.networkAccess, "local");
  EXPECT_EQ(c.projectDirectory, kProject);  // older records know no folder
  EXPECT_EQ(to_json(c)["future"], Json::array({1, 2}));

  // Text that is not JSON, a number and an array all fall back to the defaults; invalidating first
  // drops the record cached by the load above.
  for (const char* bad : {"{not json", "42", "[]"}) {
    policy.invalidate_safety_config();
    store->setItem(kSafetyConfigKey, bad);
    EXPECT_EQ(policy.load_safety_config(), policy.defaults()) << bad;
  }
}

TEST_F(PolicyFixture, StoredProjectDirectoryIsHeldWithOneSlash) {
  store->setItem(kSafetyConfigKey, R"({"projectDirectory":"/srv/data//proj///"})");
  // Runs of slashes collapse and exactly one trailing slash is kept, so the prefix check matches
  // at a segment boundary.
  EXPECT_EQ(policy.projectDirectory(), "/srv/data/proj/");
  EXPECT_EQ(pathVerdict("/srv/data/proj/a.md"), "");
  EXPECT_EQ(pathVerdict(std::string(kProject) + "a.md"), "PATH_OUTSIDE_PROJECT");

  // A folder that would admit the whole disk, or depends on where the
  // program runs, is not taken.
  for (const char* bad : {R"({"projectDirectory":"/"})", R"({"projectDirectory":"rel/dir"})",
                          R"({"projectDirectory":7})"}) {
    // Invalidated each time so the previous folder is not served from the cache.
    policy.invalidate_safety_config();
    store->setItem(kSafetyConfigKey, bad);
    EXPECT_EQ(policy.projectDirectory(), kProject) << bad;
  }
}

TEST_F(PolicyFixture, ListenersRunInOrderAndAFailingOneIsSkipped) {
  std::vector<int> heard;
  policy.addChangeListener([&] { heard.push_back(1); });
  policy.addChangeListener([&] { throw std::runtime_error("boom"); });
  policy.addChangeListener([&] { heard.push_back(3); });
  // The throwing listener is passed over, and the ones after it still run in the order they were
  // added.
  policy.invalidate_safety_config();
  EXPECT_EQ(heard, (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace orlinde
