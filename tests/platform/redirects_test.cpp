/*
 * follow_redirects and same_origin are tested against ScriptedHttp, a fake client that replays one
 * scripted (status, Location) answer per request and keeps every request it received. That lets
 * each test read back what each hop carried. The tests check how origins compare, and that
 * authorization and key headers, once dropped on a change of origin, stay dropped. They also check
 * that a check callback sees each resolved target before it is requested, that a file: target is
 * refused, and that the redirect limit ends the chain.
 */
#include "platform/redirects.hpp"

#include <gtest/gtest.h>

#include "platform/manual_loop.hpp"
#include "support/run_task.hpp"

namespace orlinde {
namespace {

using testing::run_task;

// Answers each hop from a script of (status, Location) pairs and records what
// it was sent.
class ScriptedHttp : public HttpClient {
 public:
  std::vector<std::pair<int, std::string>> script;
  std::vector<HttpRequest> sent;
  Task<HttpResponse> send(HttpRequest request) override {
    HttpResponse r;
    // script.at throws if more requests arrive than answers were scripted, so an extra hop fails
    // the test.
    r.status = script.at(sent.size()).first;
    // An empty Location string means the answer carries no Location header at all.
    if (!script[sent.size()].second.empty()) r.headers.emplace_back("Location", script[sent.size()].second);
    r.url = request.url;
    // Pushed only after the script was read, so sent.size() above is the index of the current hop.
    sent.push_back(std::move(request));
    co_return r;
  }
};

TEST(Redirects, SameOriginComparesSchemeHostAndPort) {
  struct {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"https://api.deepseek.com/v1", "https://api.deepseek.com/v2?x=1", true},
      {"https://api.deepseek.com/v1", "https://API.deepseek.com:443/v1", true},
      {"https://api.deepseek.com/v1", "http://api.deepseek.com/v1", false},
      {"http://api.deepseek.com/v1", "http://api.deepseek.com:443/v1", false},
      {"https://api.deepseek.com/v1", "https://api.deepseek.com:8443/v1", false},
      {"https://api.deepseek.com/v1", "https://api.deepseek.com.evil.test/v1", false},
      {"https://api.deepseek.com/v1", "https://evil.test/https://api.deepseek.com/v1", false},
      {"https://api.deepseek.com/v1", "file:///etc/passwd", false},
      {"not a url", "not a url", false},
  };
  // Host case is ignored and an explicit 443 on https equals the implied port; 443 on http is not
  // http's default, so that pair differs.
  for (const auto& r : rows) EXPECT_EQ(same_origin(r.a, r.b), r.same) << r.a << " vs " << r.b;
}

TEST(Redirects, AKeyIsNotResentAfterADowngradeToPlainHttpOnTheSameHost) {
  ManualLoop loop;
  ScriptedHttp http;
  http.script = {{302, "http://api.deepseek.com/chat"}, {301, "https://api.deepseek.com/back"}, {200, ""}};
  HttpRequest req;
  req.url = "https://api.deepseek.com/chat";
  req.headers = {{"authorization", "Bearer sk-secret"}, {"X-Api-Key", "k"}, {"Accept", "*/*"}};
  HttpResponse r = run_task(loop, follow_redirects(http, req));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(http.sent.size(), 3u);
  // Each hop goes out with maxRedirections 0, so the client never follows a redirect itself and
  // follow_redirects walks the chain.
  for (const auto& hop : http.sent) EXPECT_EQ(hop.maxRedirections, 0);
  EXPECT_EQ(http.sent[0].headers.size(), 3u);
  const HeaderList plain{{"Accept", "*/*"}};
  // Hop two changes the scheme to http, which is another origin, so authorization and X-Api-Key
  // are removed whatever their case and only Accept is kept.
  EXPECT_EQ(http.sent[1].headers, plain);
  // Once dropped, they stay dropped, even back on the first origin.
  EXPECT_EQ(http.sent[2].headers, plain);
}

TEST(Redirects, EveryHopIsCheckedBeforeItIsContactedAndTheLimitHolds) {
  ManualLoop loop;
  std::vector<std::string> checked;
  auto check = [&](const std::string& url) {
    checked.push_back(url);
    if (url.find("evil") != std::string::npos) throw HttpError("refused " + url);
  };
  ScriptedHttp http;
  http.script = {{307, "/two"}, {302, "https://evil.test/x"}};
  HttpRequest req;
  req.url = "https://a.test/one";
  EXPECT_THROW(run_task(loop, follow_redirects(http, req, check)), HttpError);
  EXPECT_EQ(checked, (std::vector<std::string>{"https://a.test/two", "https://evil.test/x"}));
  EXPECT_EQ(http.sent.size(), 2u);

  ScriptedHttp local;
  local.script = {{302, "file:///etc/passwd"}};
  // Without a check callback, a file: target still throws, after the one request that answered
  // with it.
  EXPECT_THROW(run_task(loop, follow_redirects(local, req)), HttpError);
  EXPECT_EQ(local.sent.size(), 1u);

  ScriptedHttp loopy;
  loopy.script = {{302, "/a"}, {302, "/b"}, {302, "/c"}};
  req.maxRedirections = 2;
  HttpResponse last = run_task(loop, follow_redirects(loopy, req));
  EXPECT_EQ(last.status, 302);  // the limit reached: the redirect itself is the answer
  // With a limit of 2, two redirects are followed and the third answer, itself a 302, is returned:
  // three requests in all.
  EXPECT_EQ(loopy.sent.size(), 3u);
}

}  // namespace
}  // namespace orlinde
