/*
 * Tests the checked_ wrappers, which ask SafetyService whether a path or URL is admitted before
 * handing the call to FakeHostServices or an HttpClient. A refusal throws SafetyDeniedError and
 * the host or client receives no call. An admitted call returns the operation's own result or
 * error. Paths are resolved through real_path, so a link that leads out of the folder is refused
 * even when the path reads as inside. checked_fetch follows redirects itself and judges each hop
 * by the same policy, and the batch reads answer nullopt per entry instead of throwing.
 */
#include "safety/checked_ops.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "app/local_store.hpp"
#include "safety/safety_service.hpp"
#include "support/fake_host.hpp"
#include "safety/run_until_done.hpp"

namespace orlinde {
namespace {

using testing::FakeHostServices;
using safety_test::run;
using testing::TempDir;

// Answers every request with 204, a status no other stub here returns, and counts sends so a test
// can show no connection was opened.
class CountingHttp : public HttpClient {
 public:
  int sends = 0;
  Task<HttpResponse> send(HttpRequest request) override {
    ++sends;
    HttpResponse r;
    r.status = 204;
    r.url = request.url;
    co_return r;
  }
};

// Answers each request from a script of (status, Location) pairs and records
// what it was sent.
class ScriptedHttp : public HttpClient {
 public:
  std::vector<std::pair<int, std::string>> script;
  std::vector<HttpRequest> sent;
  Task<HttpResponse> send(HttpRequest request) override {
    HttpResponse r;
    // sent.size() is this request's index, read before the request is recorded; script.at throws
    // once more requests arrive than the script holds.
    std::tie(r.status, std::ignore) = script.at(sent.size());
    // An empty Location string means the response carries no Location header.
    if (!script[sent.size()].second.empty()) r.headers.emplace_back("Location", script[sent.size()].second);
    r.url = request.url;
    sent.push_back(std::move(request));
    co_return r;
  }
};

// Builds home/Company/project under a temp dir, which matches the policy's default project folder
// for that home. It also writes outside/secret.txt and adds a link project/out that points at
// outside. The host and the policy share the same appdata folder.
struct CheckedFixture : ::testing::Test {
  TempDir tmp;
  ManualLoop loop;
  FakeHostServices host{loop, tmp.file("appdata")};
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  SafetyService policy{*store, tmp.file("appdata"), tmp.file("home")};
  std::string project = tmp.file("home/Company/project");

  CheckedFixture() {
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(tmp.file("appdata"));
    tmp.write("outside/secret.txt", "secret");
    // This link is the route out of the project that most tests below try to use.
    std::filesystem::create_directory_symlink(tmp.file("outside"), project + "/out");
  }

  template <typename T>
  std::string reasonOf(Task<T> task) {
    try {
      run(loop, std::move(task));
      return "";
    } catch (const SafetyDeniedError& e) {
      return e.reason();
    }
  }
  void setFileAccess(const std::string& level) {
    // The policy caches its config, so the write takes effect only after invalidate_safety_config.
    store->setItem(kSafetyConfigKey, Json{{"fileAccess", level}}.dump());
    policy.invalidate_safety_config();
  }
};

TEST_F(CheckedFixture, RefusedPathTouchesNothing) {
  const std::string out = tmp.file("outside/secret.txt");
  EXPECT_EQ(reasonOf(checked_read_file(policy, host, out)), "PATH_OUTSIDE_PROJECT");
  EXPECT_EQ(reasonOf(checked_read_text_file(policy, host, out)), "PATH_OUTSIDE_PROJECT");
  EXPECT_EQ(reasonOf(checked_write_text_file(policy, host, tmp.file("outside/new.txt"), "x")), "PATH_OUTSIDE_PROJECT");
  EXPECT_EQ(reasonOf(checked_read_dir(policy, host, tmp.file("outside"))), "PATH_OUTSIDE_PROJECT");
  EXPECT_EQ(reasonOf(checked_mkdir(policy, host, tmp.file("outside/d"))), "PATH_OUTSIDE_PROJECT");
  EXPECT_EQ(reasonOf(checked_exists(policy, host, out)), "PATH_OUTSIDE_PROJECT");
  EXPECT_EQ(reasonOf(checked_stat(policy, host, out)), "PATH_OUTSIDE_PROJECT");
  // Paths that are outside by their text are refused before any host call, path resolution
  // included.
  EXPECT_EQ(host.totalCalls(), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("outside/new.txt")));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("outside/d")));
}

TEST_F(CheckedFixture, ProjectFolderItselfIsAdmittedButNotItsParent) {
  tmp.write("home/Company/project/a.md", "x");
  EXPECT_EQ(reasonOf(checked_read_dir(policy, host, project)), "");
  // A trailing slash on the folder does not change the verdict.
  EXPECT_EQ(reasonOf(checked_read_dir(policy, host, project + "/")), "");
  EXPECT_EQ(reasonOf(checked_read_text_prefix(policy, host, project + "/a.md", 10)), "");
  EXPECT_EQ(reasonOf(checked_read_dir(policy, host, tmp.file("home/Company"))), "PATH_OUTSIDE_PROJECT");
  // The link below the folder still leads out of it.
  EXPECT_EQ(reasonOf(checked_read_text_prefix(policy, host, project + "/out/secret.txt", 10)), "PATH_OUTSIDE_PROJECT");
  // replace_file is judged by the link's target too, even though new.txt does not exist.
  EXPECT_EQ(reasonOf(checked_replace_file(policy, host, project + "/out/new.txt", "x")), "PATH_OUTSIDE_PROJECT");
}

TEST_F(CheckedFixture, RefusedUrlOpensNoConnection) {
  CountingHttp http;
  HttpRequest req;
  req.url = "https://evil.test/chat/completions";
  // A refused host and an unparseable URL both stop before send, so the counter stays at zero.
  EXPECT_EQ(reasonOf(checked_fetch(policy, http, req)), "NETWORK_DOMAIN_NOT_ALLOWED");
  req.url = "no url";
  EXPECT_EQ(reasonOf(checked_fetch(policy, http, req)), "INVALID_URL");
  EXPECT_EQ(http.sends, 0);

  req.url = "https://api.deepseek.com/chat/completions";
  // The allowed host reaches the client once, and its response comes back unchanged.
  HttpResponse r = run(loop, checked_fetch(policy, http, req));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(http.sends, 1);
}

TEST_F(CheckedFixture, EveryRedirectTargetPassesThePolicyFirst) {
  HttpRequest req;
  req.method = "POST";
  req.url = "https://api.deepseek.com/chat/completions";
  // Authorization carries a credential; the hops below check where it may travel.
  req.headers = {{"Authorization", "Bearer sk-secret"}, {"Content-Type", "application/json"}};
  req.body = "{}";

  ScriptedHttp away;
  away.script = {{302, "https://evil.test/steal"}};
  try {
    run(loop, checked_fetch(policy, away, req));
    FAIL() << "followed a redirect off the list";
  } catch (const SafetyDeniedError& e) {
    EXPECT_EQ(e.reason(), "NETWORK_DOMAIN_NOT_ALLOWED");
    EXPECT_EQ(e.resource(), "https://evil.test/steal");
  }
  ASSERT_EQ(away.sent.size(), 1u);
  // The wrapper sends with maxRedirections 0, so the client never follows a Location on its own.
  // The denial names the redirect target, not the first URL.
  EXPECT_EQ(away.sent[0].maxRedirections, 0);

  ScriptedHttp hops;
  // Three hops: a relative 307, then a 303 to another listed host, then a 200.
  hops.script = {{307, "/v2/chat"}, {303, "https://api.openai.com/done"}, {200, ""}};
  HttpResponse r = run(loop, checked_fetch(policy, hops, req));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(hops.sent.size(), 3u);
  // The relative Location is resolved against the current URL's scheme and host.
  EXPECT_EQ(hops.sent[1].url, "https://api.deepseek.com/v2/chat");
  EXPECT_EQ(hops.sent[1].method, "POST");  // 307 keeps the method and body
  // Both headers stay on the 307 hop because the host is unchanged.
  EXPECT_EQ(hops.sent[1].headers.size(), 2u);
  // The 303 turns the next request into a GET without a body.
  EXPECT_EQ(hops.sent[2].method, "GET");
  EXPECT_FALSE(hops.sent[2].body);
  // The DeepSeek key does not travel to another service.
  EXPECT_EQ(hops.sent[2].headers, (HeaderList{{"Content-Type", "application/json"}}));

  ScriptedHttp none;
  none.script = {{302, "https://api.openai.com/"}};
  // With the caller's redirect budget at 0, nothing is followed and the 302 itself is the result.
  req.maxRedirections = 0;
  EXPECT_EQ(run(loop, checked_fetch(policy, none, req)).status, 302);
  EXPECT_EQ(none.sent.size(), 1u);
}

// The batch reads judge each path as the single ones do: refused, led out of
// the folder by a link, missing or unreadable all give nullopt, in place.
TEST_F(CheckedFixture, BatchReadsAnswerEachPathInPlace) {
  tmp.write("home/Company/project/a.md", "alpha");
  tmp.write("home/Company/project/d/b.md", "beta");
  const std::vector<std::string> files{project + "/a.md", tmp.file("outside/secret.txt"), project + "/out/secret.txt",
                                       project + "/missing.md", project + "/d", project + "/d/b.md"};
  // Prefix length 4 trims alpha to alph. The folder d, read as text, fails and gives nullopt like
  // the refused and missing entries.
  EXPECT_EQ(run(loop, checked_read_text_prefixes(policy, host, files, 4)),
            (std::vector<std::optional<std::string>>{"alph", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                     "beta"}));
  // A link to outside, the outside folder itself and a missing folder each give nullopt.
  const std::vector<std::string> folders{project + "/d", project + "/out", tmp.file("outside"), project + "/none"};
  auto listings = run(loop, checked_read_dirs(policy, host, folders));
  ASSERT_EQ(listings.size(), 4u);
  ASSERT_TRUE(listings[0]);
  EXPECT_EQ(listings[0]->size(), 1u);
  EXPECT_FALSE(listings[1]);
  EXPECT_FALSE(listings[2]);
  EXPECT_FALSE(listings[3]);
  // Nothing outside was read or listed.
  EXPECT_EQ(host.callCount("read_dir"), 1);  // "d" only: "none" does not resolve
  EXPECT_EQ(run(loop, checked_read_text_prefixes(policy, host, {}, 4)), (std::vector<std::optional<std::string>>{}));
}

TEST_F(CheckedFixture, LinkOutOfTheProjectIsRefused) {
  const std::string viaLink = project + "/out/secret.txt";
  // Returns without throwing, because this check alone compares only the text of the path.
  policy.check_path_access(viaLink);  // lexically inside
  try {
    run(loop, checked_read_text_file(policy, host, viaLink));
    FAIL() << "read through the link";
  } catch (const SafetyDeniedError& e) {
    EXPECT_EQ(e.reason(), "PATH_OUTSIDE_PROJECT");
    // The resource is the path as passed, not where the link leads.
    EXPECT_EQ(e.resource(), viaLink);
    EXPECT_EQ(std::string(e.what()), "路径被安全策略拒绝: " + viaLink + " (仅允许项目目录)");
  }
  // Targets that do not exist yet are judged by their nearest existing parent.
  EXPECT_EQ(reasonOf(checked_write_text_file(policy, host, project + "/out/new.txt", "x")), "PATH_OUTSIDE_PROJECT");
  // The missing parts a/b also resolve, through their nearest existing parent, to the link's
  // target.
  EXPECT_EQ(reasonOf(checked_mkdir(policy, host, project + "/out/a/b")), "PATH_OUTSIDE_PROJECT");
  EXPECT_EQ(reasonOf(checked_exists(policy, host, project + "/out/missing")), "PATH_OUTSIDE_PROJECT");
  EXPECT_EQ(reasonOf(checked_read_dir(policy, host, project + "/out")), "PATH_OUTSIDE_PROJECT");
  // A link to the folder's parent, walked back down by name.
  std::filesystem::create_directory_symlink(tmp.file("home/Company"), project + "/up");
  // up/other does not exist; its existing parent up resolves to Company, which is outside the
  // project.
  EXPECT_EQ(reasonOf(checked_read_dir(policy, host, project + "/up/other")), "PATH_OUTSIDE_PROJECT");

  // None of the refusals above let a guarded operation reach the host.
  EXPECT_EQ(host.callCount("read_text_file"), 0);
  EXPECT_EQ(host.callCount("write_text_file"), 0);
  EXPECT_EQ(host.callCount("mkdir"), 0);
  EXPECT_EQ(host.callCount("exists"), 0);
  EXPECT_EQ(host.callCount("read_dir"), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("outside/new.txt")));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("outside/a")));
}

TEST_F(CheckedFixture, AdmittedOperationsRunAndReturnTheirResults) {
  // mkdir creates both levels, so a target whose parents do not yet exist is admitted.
  run(loop, checked_mkdir(policy, host, project + "/notes/deep"));
  run(loop, checked_write_text_file(policy, host, project + "/notes/deep/a.md", "# A"));
  EXPECT_EQ(run(loop, checked_read_text_file(policy, host, project + "/notes/deep/a.md")), "# A");
  EXPECT_EQ(run(loop, checked_read_file(policy, host, project + "/notes/deep/a.md")), "# A");
  EXPECT_FALSE(run(loop, checked_exists(policy, host, project + "/notes/missing.md")));
  // Size 3 is the byte length of the text written above.
  EXPECT_EQ(run(loop, checked_stat(policy, host, project + "/notes/deep/a.md")).size, 3u);
  // notes holds only the deep folder.
  EXPECT_EQ(run(loop, checked_read_dir(policy, host, project + "/notes")).size(), 1u);
  // A link that stays inside the folder is fine.
  std::filesystem::create_directory_symlink(project + "/notes", project + "/alias");
  // The alias resolves to project/notes, which is inside the folder, so the read goes through.
  EXPECT_EQ(run(loop, checked_read_text_file(policy, host, project + "/alias/deep/a.md")), "# A");
  // The operation's own failure comes back unchanged.
  EXPECT_THROW(run(loop, checked_read_text_file(policy, host, project + "/none.md")), HostError);
}

TEST_F(CheckedFixture, ProjectFolderThatIsItselfALinkStillWorks) {
  std::filesystem::create_directories(tmp.file("data/proj"));
  // The out link must go first, because removing a folder fails while it still holds an entry.
  std::filesystem::remove(project + "/out");
  std::filesystem::remove(project);
  std::filesystem::create_directory_symlink(tmp.file("data/proj"), project);
  // Succeeds because the folder's own link is resolved as well, so the file's real path under
  // data/proj still counts as inside.
  run(loop, checked_write_text_file(policy, host, project + "/a.md", "a"));
  EXPECT_EQ(run(loop, checked_read_text_file(policy, host, project + "/a.md")), "a");
  // Three .. steps climb from project to the temp root and land on outside, which is refused.
  EXPECT_EQ(reasonOf(checked_read_text_file(policy, host, project + "/../../../outside/secret.txt")),
            "PATH_OUTSIDE_PROJECT");
}

TEST_F(CheckedFixture, AppLevelAppliesTheSameRules) {
  setFileAccess("app");
  // A link inside appdata to outside sets the same trap as the one in the project.
  std::filesystem::create_directory_symlink(tmp.file("outside"), tmp.file("appdata/out"));
  run(loop, checked_write_text_file(policy, host, tmp.file("appdata/logs.txt"), "l"));
  // At app level the reason becomes PATH_OUTSIDE_APP, but the link is still followed.
  EXPECT_EQ(reasonOf(checked_read_text_file(policy, host, tmp.file("appdata/out/secret.txt"))), "PATH_OUTSIDE_APP");
  EXPECT_EQ(reasonOf(checked_read_text_file(policy, host, project + "/x.md")), "PATH_OUTSIDE_APP");

  setFileAccess("all");
  // The count is taken before the read so it can be compared afterwards.
  const int resolutions = host.callCount("real_path");
  EXPECT_EQ(run(loop, checked_read_text_file(policy, host, tmp.file("outside/secret.txt"))), "secret");
  EXPECT_EQ(host.callCount("real_path"), resolutions);  // nothing confined, nothing to resolve
}

TEST_F(CheckedFixture, ResolveRealPathFollowsLinksAndKeepsTheMissingTail) {
  // A link partway along the path is followed to the real file.
  EXPECT_EQ(run(loop, resolve_real_path(host, project + "/out/secret.txt")),
            std::filesystem::canonical(tmp.file("outside/secret.txt")).string());
  // new does not exist, so the remaining tail new/../x is collapsed by name, giving outside's real
  // path plus /x.
  EXPECT_EQ(run(loop, resolve_real_path(host, project + "/out/new/../x")),
            std::filesystem::canonical(tmp.file("outside")).string() + "/x");
}

}  // namespace
}  // namespace orlinde
