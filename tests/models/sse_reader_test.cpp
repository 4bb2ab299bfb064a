/*
 * Checks ChatStreamParser, which turns an event stream of chat deltas, fed in byte chunks of any
 * size, into one callback per content piece, an accumulated text and an optional error. A helper
 * feeds one stream split at given offsets and then calls finish, so each test can compare the same
 * stream cut different ways. The cases cover line endings, comment and field lines, malformed JSON
 * and UTF-8, the gateway's error member, an over-long line that is cut off at
 * SseLineReader::kMaxLineBytes, and stop() called from inside a delta callback.
 */
#include "models/sse_reader.hpp"

#include <gtest/gtest.h>

#include "fake_peer.hpp"

namespace orlinde {
namespace {

using testing::sse_delta;

// Everything one full parse yields: each delta in callback order, the parser's final text and its
// error, if any.
struct Parsed {
  std::vector<std::string> deltas;
  std::string text;
  std::optional<std::string> error;
};

// Feeds the stream in slices that end at each offset in cuts, then the remainder, then calls
// finish. Cuts must be ascending and inside the stream. For example, a 10-byte stream with cuts
// {3, 7} is fed as bytes 0-3, 3-7 and 7-10. With no cuts the whole stream goes in one feed.
// gateway goes to the parser's constructor and switches on the error-member handling checked in
// the gateway test.
Parsed parse_in_pieces(const std::string& stream, const std::vector<size_t>& cuts, bool gateway = false) {
  ChatStreamParser parser(gateway);
  Parsed out;
  auto onDelta = [&](const std::string& d) { out.deltas.push_back(d); };
  size_t prev = 0;
  for (size_t cut : cuts) {
    parser.feed(std::string_view(stream).substr(prev, cut - prev), onDelta);
    prev = cut;
  }
  parser.feed(std::string_view(stream).substr(prev), onDelta);
  // finish lets the parser flush a last line that has no newline, which the "no trailing newline"
  // case depends on.
  parser.finish(onDelta);
  out.text = parser.text();
  out.error = parser.error();
  return out;
}

struct StreamCase {
  const char* name;
  std::string stream;
  std::string text;
};

// Each case is parsed whole, at every single cut point and one byte at a time, and all must give
// the same text. So the parser may keep no state that depends on where a chunk ends.
TEST(ChatStreamParser, ReadsEveryDeltaWhereverTheStreamIsCut) {
  const std::vector<StreamCase> cases = {
      {"plain", sse_delta("你好") + sse_delta(", world") + "data: [DONE]\n\n", "你好, world"},
      {"done then more", sse_delta("a") + "data: [DONE]\n\n" + sse_delta("b"), "ab"},
      {"comments and event lines", ": keep-alive\nevent: message\n" + sse_delta("x") + "id: 7\nretry: 10\n", "x"},
      {"crlf and blanks", "data: {\"choices\":[{\"delta\":{\"content\":\"é\"}}]}\r\n\r\n\r\n", "é"},
      {"no trailing newline", sse_delta("one") + "data: {\"choices\":[{\"delta\":{\"content\":\"two\"}}]}", "onetwo"},
      {"unparsable skipped", "data: {oops\n" + sse_delta("ok") + "data:\n", "ok"},
      {"empty and missing content", std::string("data: {\"choices\":[{\"delta\":{}}]}\ndata: {\"choices\":[]}\n") +
                                        "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n" + sse_delta("🙂"),
       "🙂"},
      {"data without space", "data:{\"choices\":[{\"delta\":{\"content\":\"tight\"}}]}\n", "tight"},
      {"leading bom", "\xEF\xBB\xBF" + sse_delta("bom"), "bom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_in_pieces(c.stream, {}).text, c.text);
    // Every single cut point, including inside "data:", inside the JSON and
    // between the bytes of a multi-byte character.
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
      // ASSERT rather than EXPECT: the first failing cut ends the test instead of reporting every
      // later cut as well.
      Parsed p = parse_in_pieces(c.stream, {cut});
      ASSERT_EQ(p.text, c.text) << "cut at " << cut;
    }
    // One byte at a time.
    std::vector<size_t> all;
    // Cuts 1 to size-1 make each fed slice exactly one byte.
    for (size_t i = 1; i < c.stream.size(); ++i) all.push_back(i);
    EXPECT_EQ(parse_in_pieces(c.stream, all).text, c.text);
  }
}

// Deltas must be delivered during feed, not held until finish: the first complete line yields "a"
// at once, while the unfinished second line waits for its closing bytes.
TEST(ChatStreamParser, DeltasArriveAsEachChunkIsParsed) {
  ChatStreamParser parser;
  std::vector<std::string> deltas;
  auto onDelta = [&](const std::string& d) { deltas.push_back(d); };
  parser.feed(sse_delta("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"b", onDelta);
  EXPECT_EQ(deltas, (std::vector<std::string>{"a"}));
  parser.feed("\"}}]}\n", onDelta);
  EXPECT_EQ(deltas, (std::vector<std::string>{"a", "b"}));
}

TEST(ChatStreamParser, MalformedUtf8BecomesReplacementCharacters) {
  // A lone continuation byte and a truncated three-byte character.
  std::string stream = "data: {\"choices\":[{\"delta\":{\"content\":\"a\x80z\xE4\xBD\"}}]}\n";
  // Each bad sequence becomes one replacement character, while "a" and "z" pass through unchanged.
  EXPECT_EQ(parse_in_pieces(stream, {}).text, "a\xEF\xBF\xBDz\xEF\xBF\xBD");
}

// In gateway mode, a line that carries both a delta and an error member still delivers its delta,
// then records the error and ignores every later line.
TEST(ChatStreamParser, GatewayErrorEndsTheStreamAfterItsDelta) {
  std::string stream = sse_delta("partial ") +
                       "data: {\"choices\":[{\"delta\":{\"content\":\"last\"}}],\"error\":\"quota exceeded\"}\n" +
                       sse_delta("never");
  for (size_t cut : {size_t(0), size_t(10), size_t(90)}) {
    // A zero cut becomes an empty cut list, so the first pass parses the stream unsplit.
    Parsed p = parse_in_pieces(stream, cut ? std::vector<size_t>{cut} : std::vector<size_t>{}, true);
    EXPECT_EQ(p.text, "partial last");
    EXPECT_EQ(p.error, "quota exceeded");
  }
  // Without the gateway's rule the member means nothing.
  EXPECT_EQ(parse_in_pieces(stream, {}, false).text, "partial lastnever");
  // A falsy member is no error; an object gives its message.
  EXPECT_EQ(parse_in_pieces("data: {\"error\":null}\n" + sse_delta("fine"), {}, true).error, std::nullopt);
  EXPECT_EQ(parse_in_pieces("data: {\"error\":{\"message\":\"boom\"}}\n", {}, true).error, "boom");
}

// A peer that sends one endless line: each byte is looked at once (a rescan
// of the whole line per chunk took minutes here), and past 8 MiB the stream
// fails instead of taking all memory.
TEST(ChatStreamParser, AnEndlessLineIsCutOffWithAClearError) {
  ChatStreamParser parser;
  std::vector<std::string> deltas;
  auto onDelta = [&](const std::string& d) { deltas.push_back(d); };
  parser.feed(sse_delta("before"), onDelta);
  const std::string chunk(64, 'x');
  parser.feed("data: ", onDelta);
  size_t fed = 0;
  // Keeps feeding 64-byte chunks of one unterminated data line until the parser reports an error
  // or a little more than the limit has been fed.
  while (fed <= SseLineReader::kMaxLineBytes && !parser.error()) {
    parser.feed(chunk, onDelta);
    fed += chunk.size();
  }
  ASSERT_TRUE(parser.error());
  EXPECT_EQ(*parser.error(), "网络错误: event-stream line longer than 8 MiB");
  // The error may come up to one chunk before the limit is crossed, hence the 64-byte slack.
  EXPECT_GE(fed, SseLineReader::kMaxLineBytes - 64);
  // After the error, a newline and a fresh delta yield nothing: the parser stays failed.
  parser.feed("\n" + sse_delta("after"), onDelta);
  parser.finish(onDelta);
  EXPECT_EQ(deltas, (std::vector<std::string>{"before"}));

  // A long line below the limit is still read.
  const std::string big(SseLineReader::kMaxLineBytes - 100, 'y');
  // Cuts at 10 and 4000000 make this long line arrive across three feeds.
  EXPECT_EQ(parse_in_pieces(sse_delta(big), {10, 4000000}).text, big);
}

TEST(ChatStreamParser, StopEndsDeliveryInsideAChunk) {
  ChatStreamParser parser;
  std::vector<std::string> deltas;
  parser.feed(sse_delta("one") + sse_delta("two") + sse_delta("three"), [&](const std::string& d) {
    deltas.push_back(d);
    // stop() called inside the first callback keeps the other two lines of the same chunk from
    // being delivered.
    parser.stop();
  });
  EXPECT_EQ(deltas, (std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace orlinde
