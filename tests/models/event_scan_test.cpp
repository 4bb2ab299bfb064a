/*
 * Checks that scan_chat_event, which reads one SSE data payload without building a JSON tree,
 * reaches the same answers as Json::parse followed by chat_delta_text. For each payload the
 * scanner reports Ok, invalid or Unsure, along with the delta content and any "error" member.
 * Unsure hands the payload to the DOM parser, which is how ChatStreamParser still copes with
 * nesting the scanner will not follow.
 */
#include "models/event_scan.hpp"

#include <gtest/gtest.h>

#include "models/sse_reader.hpp"
#include "platform/json.hpp"

namespace orlinde {
namespace {

// The scanner must agree with the DOM parser on validity and on the delta.
TEST(EventScan, AgreesWithTheDomParser) {
  // The payloads cover escapes in values and keys, duplicate keys, non-string content, choices
  // that is not an array, nested lookalikes, extra white space and trailing text. They also cover
  // bad escapes, raw control characters, malformed numbers and literals, trailing commas,
  // non-object roots, an "error" member, empty input and truncated input.
  const char* payloads[] = {
      R"({"choices":[{"delta":{"content":"plain"}}]})",
      R"({"choices":[{"delta":{"content":"esc \" \\ \/ \b\f\n\r\t \u4f60\ud83d\ude00"}}]})",
      R"({"choic\u0065s":[{"delta":{"content":"escaped key"}}]})",
      R"({"choices":[{"delta":{"content":"first"}}],"choices":[{"delta":{}}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[{"index":0},{"delta":{"content":"second choice"}}]})",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"choices":{"0":{"delta":{"content":"not an array"}}}})",
      R"({"x":[1,-2.5e+3,0.1,true,false,null,{"choices":[{"delta":{"content":"nested"}}]}],"choices":[{"delta":{"content":"ok"}}]})",
      R"( {"choices" : [ { "delta" : { "content" : "spaced" } } ] } )",
      R"({"choices":[{"delta":{"content":"trailing"}}]} x)",
      R"({"choices":[{"delta":{"content":"lone \udc00"}}]})",
      R"({"choices":[{"delta":{"content":"bad \x"}}]})",
      R"({"choices":[{"delta":{"content":"raw)" "\x01" R"("}}]})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":-})",
      R"({"a":tru})",
      R"({"a":1,})",
      R"([1,2,])",
      R"("just a string")",
      R"(42)",
      R"({"error":{"message":"boom"},"choices":[{"delta":{"content":"last"}}]})",
      "",
      "{",
  };
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    EventScan scan = scan_chat_event(payload);
    Json dom = Json::parse(payload, nullptr, false);
    // For ordinary payloads the scanner must decide; Unsure is kept for inputs such as deep
    // nesting.
    ASSERT_NE(scan.result, EventScan::Result::Unsure);
    EXPECT_EQ(scan.result == EventScan::Result::Ok, !dom.is_discarded());
    if (!dom.is_discarded()) {
      auto expected = chat_delta_text(dom);
      // Content that is an empty string counts as no delta on the scanner side, matching how the
      // DOM side reports it.
      std::optional<std::string> got = scan.content && !scan.content->empty() ? scan.content : std::nullopt;
      EXPECT_EQ(got, expected);
      // errorJson must be set exactly when the root is an object with an "error" member.
      EXPECT_EQ(scan.errorJson.has_value(), dom.is_object() && dom.contains("error"));
    }
  }
}

TEST(EventScan, DeepNestingIsLeftToTheDomParser) {
  // 500 nested brackets inside an otherwise valid payload push the scanner to Unsure, and the
  // parser's fallback still delivers the delta.
  std::string deep = R"({"choices":[{"delta":{"content":"deep"}}],"x":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(scan_chat_event(deep).result, EventScan::Result::Unsure);
  ChatStreamParser parser;
  std::string got;
  parser.feed("data: " + deep + "\n", [&](const std::string& d) { got += d; });
  EXPECT_EQ(got, "deep");
}

}  // namespace
}  // namespace orlinde
