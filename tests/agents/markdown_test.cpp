/*
 * Checks the markdown renderer on four kinds of input: GitHub-flavoured markdown, replies built to
 * inject markup or links, the link scheme allow-list, and shapes known to make markdown parsers
 * slow. It also checks MarkdownStream, which turns a growing reply into settled HTML blocks plus a
 * re-rendered tail. Output is checked by substring, so each row lists fragments that must appear,
 * and the injection rows are also checked for fragments that must not.
 */
#include "agents/markdown.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace orlinde {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(Markdown, RendersGfm) {
  struct Row {
    const char* trace;
    std::string input;
    std::vector<std::string> expected;
  };
  // A lone newline inside a paragraph renders as <br>. Column alignment becomes an md-center class
  // on th and td. In the fenced-code row, the info string is cut at the quote, so the class value
  // ends at "x" and the rest cannot open a new attribute.
  const Row rows[] = {
      {"bold and emphasis", "**粗** *斜*", {"<p><strong>粗</strong> <em>斜</em></p>"}},
      {"single line break kept", "a\nb", {"<p>a<br>b</p>"}},
      {"strikethrough", "~~old~~", {"<del>old</del>"}},
      {"table with alignment",
       "|a|b|\n|-|:-:|\n|1|2|",
       {"<table><thead><tr><th>a</th><th class=\"md-center\">b</th></tr></thead>",
        "<tbody><tr><td>1</td><td class=\"md-center\">2</td></tr></tbody></table>"}},
      {"fenced code keeps its text, language as a class",
       "```cpp\nint a = 1 < 2;\n```",
       {"<pre><code class=\"language-cpp\">int a = 1 &lt; 2;\n</code></pre>"}},
      {"language class cannot leave the attribute", "```x\"onmouseover=alert(1)\nz\n```", {"<pre><code class=\"language-x\">"}},
      {"tight list without paragraphs", "- a\n- b", {"<ul><li>a</li><li>b</li></ul>"}},
      {"ordered list start", "3. c\n4. d", {"<ol start=\"3\"><li>c</li>"}},
      {"task list", "- [x] done\n- [ ] open", {"<li class=\"md-task md-done\">\u2611 done</li>", "<li class=\"md-task\">\u2610 open</li>"}},
      {"autolink", "see www.example.com now",
       {"<a href=\"http://www.example.com\" target=\"_blank\" rel=\"noopener noreferrer\">www.example.com</a>"}},
      {"heading and quote", "# T\n\n> q", {"<h1>T</h1>", "<blockquote><p>q</p></blockquote>"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trace);
    std::string html = render_markdown(row.input);
    for (const auto& part : row.expected) EXPECT_TRUE(contains(html, part)) << html;
  }
}

// Nothing a reply holds may become markup that runs, loads or navigates.
TEST(Markdown, HostileRepliesStayInert) {
  struct Row {
    const char* trace;
    std::string input;
    std::vector<std::string> mustHave;
  };
  // Raw HTML is escaped as text, never passed through. Relative, data, file and script links
  // render only their label in an md-link span, including a javascript: spelled with an entity.
  // Images never load: their alt text is flattened to plain text in an md-image span. A quote in a
  // link title is entity-escaped, and invalid bytes become U+FFFD (EF BF BD in UTF-8).
  const Row rows[] = {
      {"script block", "<script>alert(1)</script>", {"&lt;script&gt;alert(1)&lt;/script&gt;"}},
      {"inline script", "hi <script>alert(1)</script>", {"&lt;script&gt;"}},
      {"img onerror", "<img src=x onerror=alert(1)>", {"&lt;img src=x onerror=alert(1)&gt;"}},
      {"javascript link", "[x](javascript:alert(1))", {"<span class=\"md-link\">x</span>"}},
      {"javascript link in capitals", "[x](JaVaScRiPt:alert(1))", {"<span class=\"md-link\">x</span>"}},
      {"data link", "[x](data:text/html;base64,PHNjcmlwdD4=)", {"<span class=\"md-link\">x</span>"}},
      {"file link", "[x](file:///etc/passwd)", {"<span class=\"md-link\">x</span>"}},
      {"relative link would navigate the app", "[x](/settings)", {"<span class=\"md-link\">x</span>"}},
      {"autolink with a scheme of its own", "<vbscript:msgbox>", {"<span class=\"md-link\">vbscript:msgbox</span>"}},
      {"image shows its alt text", "![a *b* `c`](http://evil.example/x.png)", {"<span class=\"md-image\">a b c</span>"}},
      {"image inside a link", "[![alt](http://evil/i.png)](https://ok.example)", {"<span class=\"md-image\">alt</span></a>"}},
      {"quote in a link title", "[x](https://a.example \"t\\\" onclick=\\\"y\")", {"title=\"t&quot; onclick=&quot;y\""}},
      {"svg", "<svg onload=alert(1)>", {"&lt;svg onload=alert(1)&gt;"}},
      {"iframe", "<iframe src=\"https://x\"></iframe>", {"&lt;iframe"}},
      {"entity-encoded javascript", "[x](&#106;avascript:alert(1))", {"<span class=\"md-link\">x</span>"}},
      {"bad UTF-8 repaired", std::string("a\xff\xfe b"), {"\xEF\xBF\xBD"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trace);
    std::string html = render_markdown(row.input);
    for (const auto& part : row.mustHave) EXPECT_TRUE(contains(html, part)) << html;
    // These fragments are checked for every row, whatever its input.
    for (const char* bad : {"<script", "<img", "<svg", "<iframe", "onerror=\"", "javascript:alert(1)\"", "href=\"/",
                            "href=\"data", "href=\"file", "src=\""}) {
      EXPECT_FALSE(contains(html, bad)) << bad << " in " << html;
    }
  }
}

TEST(Markdown, OpenableLinks) {
  // https and mailto pass. The rejects include other schemes, a leading space, a relative path, a
  // fragment, a protocol-relative URL and an upper-case HTTPS.
  EXPECT_TRUE(is_openable_link("https://a.example/x"));
  EXPECT_TRUE(is_openable_link("mailto:a@b.example"));
  for (const char* url : {"javascript:x", "data:text/html,x", "file:///x", "/office", "#top", "//evil.example", "ftp://x",
                          " https://x", "httpx://x", "tel:1",
                          "HTTPS://a.example"}) {
    EXPECT_FALSE(is_openable_link(url)) << url;
  }
}

// cmark's known pathological shapes, each rendered in linear time (well under a
// second on a quiet machine).
TEST(Markdown, PathologicalInputsRenderQuickly) {
  // Builds an input by repeating a pattern n times.
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Row {
    const char* trace;
    std::string input;
  };
  const Row rows[] = {
      {"nested block quotes", repeat(">", 50000) + " x"},
      {"nested lists", [&] {
         std::string s;
         // Each line is indented two spaces more than the last, nesting lists up to 2000 deep.
         for (int i = 0; i < 2000; ++i) s += std::string(static_cast<size_t>(i) * 2, ' ') + "- a\n";
         return s;
       }()},
      {"emphasis openers", repeat("*a ", 30000)},
      {"emphasis closers", repeat("a* ", 30000)},
      {"unclosed links", repeat("[a](b ", 30000)},
      {"nested brackets", repeat("[", 30000) + repeat("]", 30000)},
      {"nested inline links", repeat("[a](", 20000)},
      {"backticks", repeat("`a``", 30000)},
      {"table with many rows", "|a|b|\n|-|-|\n" + repeat("|x|y|\n", 20000)},
      {"table columns with empty rows", "|" + repeat("a|", 1000) + "\n|" + repeat("-|", 1000) + "\n" + repeat("\n", 2000)},
      {"many table delimiters", repeat("|-", 20000) + "\n" + repeat("|a", 20000)},
      {"html comment openers", repeat("<!--", 30000)},
      {"processing instructions", repeat("<?", 30000)},
      {"angle autolinks", repeat("<a", 30000)},
      {"autolink extension runs", repeat("www.a.b_", 20000)},
      {"strikethrough runs", repeat("~~a ", 30000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trace);
    auto t0 = std::chrono::steady_clock::now();
    std::string html = render_markdown(row.input);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // A guard against blow-ups (a quadratic pass takes minutes at these sizes),
    // not a speed figure: loose enough for a loaded shared machine.
    EXPECT_LT(ms, 5000);
    // Every input, however deep, must still produce some output.
    EXPECT_FALSE(html.empty());
  }
}

// The settled blocks plus the tail always equal some rendering of the whole
// text, and what settles is what the whole text renders to.
TEST(MarkdownStream, SettledBlocksMatchTheWholeRendering) {
  const std::string reply =
      "# 标题\n\n第一段 **粗体**\n第二行\n\n- 一\n- 二\n\n```js\nlet a = 1;\n\nlet b = 2;\n```\n\n"
      "|a|b|\n|-|-|\n|1|2|\n\npara\n#hashtag not a heading\n\n> quote\nlazy\n\n最后一段";
  // The same reply is fed in prefixes growing by 1, 3, 7 and 64 bytes, so updates cut through
  // lines and markers and sometimes span several blocks.
  for (size_t step : {1u, 3u, 7u, 64u}) {
    SCOPED_TRACE(step);
    MarkdownStream stream;
    std::string settled;
    std::string tail;
    for (size_t end = 0; end < reply.size();) {
      end = std::min(reply.size(), end + step);
      // Each update receives the whole prefix so far, not just the new bytes.
      auto update = stream.update(std::string_view(reply).substr(0, end));
      for (auto& block : update.settled) settled += block;
      tail = update.tail;
      // What has settled never changes afterwards.
      std::string whole = render_markdown(reply);
      ASSERT_EQ(whole.substr(0, settled.size()), settled) << "at " << end;
    }
    EXPECT_EQ(settled + tail, render_markdown(reply));
    // After the full reply some part has settled, so the stream does not keep everything in the
    // tail.
    EXPECT_GT(stream.settledOffset(), 0u);
  }
}

// An open fence is not parsed again: its tail only grows at the end of the
// code, a line that may become the closing fence is held back, and once the
// fence closes the block settles exactly as the whole rendering has it.
TEST(MarkdownStream, AnOpenFenceGrowsByAppending) {
  // An indented four-tilde fence with an info string, then a three-tilde line with text after it
  // that cannot close the fence, then an indented five-tilde line that does close it. Blank and
  // tab-only lines sit inside.
  const std::string reply = "前言\n\n  ~~~~ c++ x\n  int a<b;\n    x\n\t\n~~~ not yet\n  ~~~~~  \n\n后记\n";
  for (size_t step : {1u, 2u, 5u}) {
    SCOPED_TRACE(step);
    MarkdownStream stream;
    std::string settled, tail, previous;
    for (size_t end = 0; end < reply.size();) {
      end = std::min(reply.size(), end + step);
      auto update = stream.update(std::string_view(reply).substr(0, end));
      for (auto& block : update.settled) settled += block;
      previous = std::exchange(tail, update.tail);
      std::string_view done = std::string_view(reply).substr(0, end);
      // True while the opening fence has arrived and its closing line has not.
      bool inFence = done.find("  ~~~~ c++ x\n") != std::string_view::npos && done.find("~~~~~  \n") == std::string_view::npos;
      if (inFence && update.settled.empty() && previous.starts_with("<pre>")) {
        // 13 is the length of "</code></pre>": the earlier tail, minus its closing tags, must be a
        // prefix of the new tail.
        ASSERT_TRUE(tail.starts_with(previous.substr(0, previous.size() - 13))) << previous << " then " << tail;
      }
      // A partial "~~" line might still become the closing fence, so it must not yet appear as
      // code.
      if (done.ends_with("\n~~")) EXPECT_EQ(tail.find("~~</code>"), std::string::npos) << tail;
    }
    EXPECT_EQ(settled + tail, render_markdown(reply));
  }
  MarkdownStream stream;
  auto open = stream.update("```js\nlet a = 1;\nlet b");
  // An open fence renders as if it were closed, with the partial last line included.
  EXPECT_EQ(open.tail, "<pre><code class=\"language-js\">let a = 1;\nlet b</code></pre>");
  // A lone backtick line could begin the closing fence, so it is left out of the tail.
  EXPECT_EQ(stream.update("```js\nlet a = 1;\nlet b = 2;\n`").tail,
            "<pre><code class=\"language-js\">let a = 1;\nlet b = 2;\n</code></pre>");
  auto closed = stream.update("```js\nlet a = 1;\nlet b = 2;\n```\nnext\n");
  // Once closed, the fence settles as one block, identical to rendering it on its own.
  EXPECT_EQ(closed.settled, (std::vector<std::string>{render_markdown("```js\nlet a = 1;\nlet b = 2;\n```\n")}));
  EXPECT_EQ(closed.tail, "<p>next</p>");
}

TEST(MarkdownStream, PartialLineDoesNotSettleTheParagraphAboveIt) {
  MarkdownStream stream;
  // A lone "#" could still become a heading that ends the paragraph, so nothing settles yet.
  auto first = stream.update("para\n#");
  EXPECT_TRUE(first.settled.empty());
  auto second = stream.update("para\n#tag\n\nnext\n");
  ASSERT_EQ(second.settled.size(), 1u);
  // "#tag" has no space after the hash, so it is not a heading and continues the paragraph after a
  // <br>.
  EXPECT_EQ(second.settled[0], "<p>para<br>#tag</p>");
  EXPECT_EQ(second.tail, "<p>next</p>");
}

}  // namespace
}  // namespace orlinde
