/*
 * Tests the logging module's three layers. redact_message masks secrets in free text: key=value
 * pairs, Authorization and Bearer values, and long sk- keys. redact_data returns a masked copy of
 * a JSON value, choosing members by key name. Logger builds one JSON record per line and hands it
 * to a shared LogSink, which writes app-*.log files that append_log_line rolls over into numbered
 * continuation files past LogSink::kFileLimit. The test calls flush on the sink before it reads
 * anything back.
 */
#include "logging/logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs_ops.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

// Key names match in any case, and a value ends at '&', a tab or a space. An Authorization header
// masks its first word and the Bearer rule then masks the token after it, so both words are
// masked. An sk- key needs at least 20 characters after the prefix: the 19-digit key is kept and
// the 20-digit one is masked.
TEST(Redaction, MessageRules) {
  struct {
    std::string in, out;
  } cases[] = {
      {"GET /v1?api_key=abc123&x=1 done", "GET /v1?api_key=***REDACTED***&x=1 done"},
      {"apikey=SECRET rest", "apikey=***REDACTED*** rest"},
      {"Api-Key=zz&q", "Api-Key=***REDACTED***&q"},
      {"TOKEN=t0k\tnext", "TOKEN=***REDACTED***\tnext"},
      {"secret=s3", "secret=***REDACTED***"},
      {"Authorization: Bearer abc.def-ghi", "Authorization: ***REDACTED*** ***REDACTED***"},
      {"header Bearer xyz", "header Bearer ***REDACTED***"},
      {"authorization:basic,rest", "authorization:***REDACTED***,rest"},
      {"key sk-1234567890123456789 ok", "key sk-1234567890123456789 ok"},
      {"key sk-12345678901234567890 ok", "key sk-***REDACTED*** ok"},
      {"nothing to hide", "nothing to hide"},
  };
  // Streaming the input after a failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(redact_message(c.in), c.out) << c.in;
}

// An empty value, a doubled underscore and lowercase "bearer" all fail to match. Bearer followed
// only by white space is left unchanged, as is an Authorization value starting with ';'. The sk-
// rule needs a word boundary on both sides: '_' blocks it and '(' does not. A multibyte character
// before "sk-" does not count as a word character.
TEST(Redaction, MessageRulesAtTheEdges) {
  struct {
    std::string in, out;
  } cases[] = {
      {"token=", "token="},                                    // no value, no match
      {"api_key=a api-key=b apikey=c API_KEY=d", "api_key=***REDACTED*** api-key=***REDACTED*** apikey=***REDACTED*** "
                                                 "API_KEY=***REDACTED***"},
      {"api__key=x", "api__key=x"},
      {"token=v\xE3\x80\x80" "next", "token=***REDACTED***\xE3\x80\x80" "next"},  // JavaScript white space ends a value
      {"Bearer\xC2\xA0tok", "Bearer\xC2\xA0***REDACTED***"},
      {"Bearer  	", "Bearer  	"},
      {"bearer abc", "bearer abc"},                            // case-sensitive
      {"AUTHORIZATION:;x", "AUTHORIZATION:;x"},
      {"x_sk-12345678901234567890", "x_sk-12345678901234567890"},  // no word boundary before
      {"sk-12345678901234567890_", "sk-12345678901234567890_"},    // nor after
      {"(sk-12345678901234567890)", "(sk-***REDACTED***)"},
      {"\xE4\xB8\xAD" "sk-12345678901234567890", "\xE4\xB8\xAD" "sk-***REDACTED***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_message(c.in), c.out) << c.in;
}

// A value of a megabyte once overflowed the stack in a recursive matcher.
TEST(Redaction, MegabyteValuesAreRedactedInOnePass) {
  // One mebibyte of value characters, and an equal run of separators with no value after them,
  // must each be handled without deep recursion.
  const std::string mb(1 << 20, 'a');
  const std::string spaces(1 << 20, ' ');
  struct {
    std::string in, out;
  } cases[] = {
      {"token=" + mb + " end", "token=***REDACTED*** end"},
      {"Authorization: Bearer " + mb, "Authorization: ***REDACTED*** ***REDACTED***"},
      {"sk-" + mb, "sk-***REDACTED***"},
      {"Bearer" + spaces, "Bearer" + spaces},
      {"Authorization:" + spaces + ",", "Authorization:" + spaces + ","},
      {mb, mb},
  };
  // Only the first 40 characters are printed, so a failure does not dump a megabyte.
  for (const auto& c : cases) EXPECT_EQ(redact_message(c.in), c.out) << c.in.substr(0, 40);
  std::string many;
  // 100000 back-to-back short matches (800000 input bytes) check that the cost of many matches
  // does not pile up; each "x" becomes the mask and the '&' separators survive.
  for (int i = 0; i < 100000; ++i) many += "token=x&";
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += "token=***REDACTED***&";
  EXPECT_EQ(redact_message(many), expected);
}

// Only string values under a secret-looking key are replaced, so "token": 42 stays a number.
// "author" and "tokenValue" show that a key only has to contain a secret word. An object value
// such as authHeaders is walked instead of masked. Objects directly inside a list are walked too.
TEST(Redaction, DataRules) {
  Json meta = Json::parse(R"({
    "apiKey": "k", "inner": {"password": "p", "user": "u"}, "author": "me", "token": 42,
    "list": [{"secret": "s"}, "plain", ["nested", {"token": "kept"}]],
    "authHeaders": {"x": "walked", "tokenValue": "gone"}, "count": 3
  })");
  Json before = meta;
  Json out = redact_data(meta);
  // redact_data works on a copy.
  EXPECT_EQ(meta, before);  // the caller's object is unchanged
  EXPECT_EQ(out["apiKey"], "***REDACTED***");
  EXPECT_EQ(out["inner"]["password"], "***REDACTED***");
  EXPECT_EQ(out["inner"]["user"], "u");
  EXPECT_EQ(out["author"], "***REDACTED***");
  EXPECT_EQ(out["token"], 42);
  EXPECT_EQ(out["list"][0]["secret"], "***REDACTED***");
  EXPECT_EQ(out["list"][1], "plain");
  EXPECT_EQ(out["list"][2][1]["token"], "kept");  // lists inside lists are not walked
  EXPECT_EQ(out["authHeaders"]["x"], "walked");
  EXPECT_EQ(out["authHeaders"]["tokenValue"], "***REDACTED***");
  EXPECT_EQ(out["count"], 3);
}

// Parses the log file as one JSON record per newline-terminated line; the writer ends every record
// with '\n'.
std::vector<Json> read_lines(const std::string& path) {
  std::vector<Json> out;
  std::string text = fs::read_file(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(Json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// The file name must be 16 characters: "app-", eight characters, then ".log". The 24-character
// timestamp ending in 'Z' fits an ISO 8601 form with milliseconds. Member order is fixed.
// errorCode, traceId and meta appear only when given, after message, with meta last. Both the
// message and the meta are redacted before writing.
TEST(Logger, WritesRecordsWithFieldOrderAndOptionalMembers) {
  testing::TempDir dir;
  auto sink = std::make_shared<LogSink>(dir.file("logs"));
  Logger log("installer-node", sink);
  log.info("plain");
  log.error("failed token=abc", Json{{"apiKey", "k"}}, std::string("E_CODE"), std::string("trace-1"));
  sink->flush();
  // One file in the folder means both records went to the same file.
  auto files = std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir.file("logs")), {});
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  EXPECT_TRUE(name.size() == 16 && name.rfind("app-", 0) == 0 && name.substr(12) == ".log") << name;
  auto lines = read_lines(files[0].string());
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = lines[0].begin(); it != lines[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "module", "message"}));
  EXPECT_EQ(lines[0]["level"], "INFO");
  std::string ts = lines[0]["timestamp"];
  EXPECT_EQ(ts.size(), 24u);
  EXPECT_EQ(ts.back(), 'Z');
  keys.clear();
  for (auto it = lines[1].begin(); it != lines[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "module", "message", "errorCode", "traceId", "meta"}));
  EXPECT_EQ(lines[1]["message"], "failed token=***REDACTED***");
  EXPECT_EQ(lines[1]["meta"]["apiKey"], "***REDACTED***");
}

// The base file and the -1 file are both over the limit, so the first line starts -2. The second
// line goes to -2 as well, because -2 is still small.
TEST(Logger, ContinuationFilesBeyondTheLimit) {
  testing::TempDir dir;
  std::string logs = dir.file("logs");
  fs::make_dir(logs, true);
  std::string big(LogSink::kFileLimit + 1, 'x');
  fs::write_file(logs + "/app-20240501.log", big);
  fs::write_file(logs + "/app-20240501-1.log", big);
  append_log_line(logs, "20240501", "{\"a\":1}\n");
  EXPECT_EQ(fs::read_file(logs + "/app-20240501-2.log"), "{\"a\":1}\n");
  append_log_line(logs, "20240501", "{\"a\":2}\n");
  EXPECT_EQ(fs::read_file(logs + "/app-20240501-2.log"), "{\"a\":1}\n{\"a\":2}\n");
  // A file exactly at the limit still takes one more line; a continuation at the limit does not.
  std::string exact(LogSink::kFileLimit, 'y');
  fs::write_file(logs + "/app-20240502.log", exact);
  append_log_line(logs, "20240502", "l\n");
  // The check is "over the limit", not "at it": a file of exactly kFileLimit bytes takes the
  // 2-byte line and grows to kFileLimit + 2.
  EXPECT_EQ(std::filesystem::file_size(logs + "/app-20240502.log"), LogSink::kFileLimit + 2);
}

// A regular file sits where the logs folder must go, so the folder cannot be created. warn must
// neither throw nor stay silent; the record still reaches stderr as "[LEVEL] [module] message".
TEST(Logger, UnwritableFolderNeverFailsTheCaller) {
  testing::TempDir dir;
  fs::write_file(dir.file("logs"), "a file where the folder should be");
  auto sink = std::make_shared<LogSink>(dir.file("logs"));
  Logger log("detector", sink);
  ::testing::internal::CaptureStderr();
  log.warn("still printed");
  sink->flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WARN] [detector] still printed\n");
}

}  // namespace
}  // namespace orlinde
