/*
 * Tests htmlToMarkdown by converting HTML strings and comparing the whole Markdown output. Most
 * cases go through the table-driven run_cases helper, which names each failing row. Other tests
 * check how link_target writes URLs, how resolve_reference works against a fixed base, and
 * resolution against a <base> element or a base passed in. The last test checks that very deep
 * nesting and ill-formed UTF-8 still yield text. The expected strings fix spacing and newlines
 * exactly, so any change in whitespace handling shows up as a named failure.
 */
#include "knowledge/convert/html_to_markdown.hpp"

#include <gtest/gtest.h>

namespace orlinde {
namespace {

// One table row: name is printed only on a mismatch, html is the input, and markdown is the exact
// expected output.
struct Case {
  const char* name;
  std::string html;
  std::string markdown;
};

// EXPECT_EQ records a failure and goes on, so every row runs even after one fails, and the
// streamed name says which row it was.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(htmlToMarkdown(c.html), c.markdown) << c.name;
}

// Nothing is escaped, so '*not*' stays literal and '&lt;b&gt;' decodes to '<b>'. A bold run
// holding only a space vanishes, which is how **b**, *c* and *d* join into 'a**b***c**d*'.
TEST(HtmlToMarkdown, InlineAndBlockRules) {
  run_cases({
      {"empty", "", ""},
      {"whitespace only", "  \n\t ", ""},
      {"heading and paragraph", "<h1>Title</h1><p>Body</p>", "# Title\n\nBody"},
      {"heading keeps inner spaces", "<h3> Spaced </h3><p>x</p>", "###  Spaced \n\nx"},
      {"bold and italic", "<p>a<strong>b</strong><b> </b><em>c</em><i>d</i></p>", "a**b***c**d*"},
      {"blank paragraph dropped", "<p> </p><div>x</div>", "x"},
      {"br and hr, newline runs collapse", "<p>x<br>y</p><hr><p>z</p>", "x\ny\n\n---\n\nz"},
      {"link", "<a href=\"https://e.com/x\">text</a>", "[text](https://e.com/x)"},
      {"link without text gives its target", "<a href=\"https://e.com/y\"> </a>", "https://e.com/y"},
      {"link without href", "<a>label</a>", "[label]()"},
      {"relative link kept without base", "<a href=\"#footnote-1\">[1]</a>", "[[1]](#footnote-1)"},
      {"image", "<img src=\"a.png\" alt=\"pic\"><img src=\"b.png\">", "![pic](a.png)![](b.png)"},
      {"blockquote", "<blockquote><p>one</p><p>two</p></blockquote>", "> one\n> two\n>"},
      {"pre with code and language", "<pre class=\"x language-cpp\"><code>int a;\n  b();\n\n</code></pre>",
       "```cpp\nint a;\n  b();\n```"},
      {"pre without code", "<pre>raw  text\n</pre>", "```\nraw  text\n```"},
      {"language only from pre", "<pre><code class=\"language-js\">x</code></pre>", "```\nx\n```"},
      {"inline code keeps whitespace", "<p>use <code>x  y</code></p>", "use `x  y`"},
      {"whitespace folding incl. NBSP and U+3000", "<p>a\u00a0\u00a0b\u3000c\n\td</p>", "a b c d"},
      {"nothing escaped", "<p>*not* [esc] |x| &lt;b&gt;</p>", "*not* [esc] |x| <b>"},
      {"comments dropped", "<p>a<!-- x -->b</p>", "ab"},
      {"unknown elements give their content", "<section><custom-el>hi</custom-el></section>", "hi"},
  });
}

// Nested lists are neither indented nor put on a new line: the child item follows the parent's
// text directly, as in '- A- B'. A nested ordered list counts from 1 again while the outer list
// goes on at 2.
TEST(HtmlToMarkdown, Lists) {
  run_cases({
      {"bullets", "<ul><li>One</li><li>Two</li></ul>", "- One\n- Two"},
      {"numbered", "<ol><li>One</li><li>Two</li></ol>", "1. One\n2. Two"},
      {"nested list follows its parent text", "<ul><li>A<ul><li>B</li></ul></li><li>C</li></ul>", "- A- B\n- C"},
      {"nested ordered numbering restarts", "<ol><li>a<ol><li>b</li><li>c</li></ol></li><li>d</li></ol>",
       "1. a1. b\n2. c\n2. d"},
      {"paragraphs in an item run together", "<ul><li><p>x</p><p>y</p></li></ul>", "- xy"},
      {"item text trimmed", "<ul><li>  spaced  </li></ul>", "- spaced"},
      {"text after an item is dropped", "<div><li>a</li>tail</div>", "- a"},
      {"empty list", "<ul></ul><p>x</p>", "x"},
  });
}

// A separator line follows the first row made of th cells, and only that one, whether it comes
// first or later. tfoot rows never appear. A nested table is written inside its cell, so '| b | c
// |' lands between 'a' and 'd' in the outer row.
TEST(HtmlToMarkdown, Tables) {
  run_cases({
      {"header row", "<table><thead><tr><th>A</th><th>B</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>",
       "| A | B |\n| --- | --- |\n| 1 | 2 |"},
      {"no header, ragged rows", "<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>", "| 1 | 2 |\n| 3 |"},
      {"th row in body gets one separator; tfoot left out",
       "<table><tr><td>x</td></tr><tr><th>h</th></tr><tr><th>h2</th></tr><tfoot><tr><td>f</td></tr></tfoot></table>",
       "| x |\n| h |\n| --- |\n| h2 |"},
      {"line breaks in a cell become spaces", "<table><tr><td> a<br>b </td></tr></table>", "| a b |"},
      {"row without cells dropped", "<table><tr></tr><tr><td>1</td></tr></table>", "| 1 |"},
      {"table followed by text", "<table><tr><td>1</td></tr></table><p>after</p>", "| 1 |\n\nafter"},
      {"a nested table is its cell's content, its cells not the row's",
       "<table><tr><td>a</td><td><table><tr><td>b</td><td>c</td></tr></table></td><td>d</td></tr></table>",
       "| a | | b | c | | d |"},
  });
}

// Each of the twelve tables opens inside the previous table's second cell, with 'end' in the
// innermost cell.
TEST(HtmlToMarkdown, DeeplyNestedTablesKeepTheirText) {
  std::string html, close;
  for (int i = 0; i < 12; ++i) {
    html += "<table><tr><td>t" + std::to_string(i) + "</td><td>";
    // Prepending keeps the closing tags innermost-first, so the assembled document is well formed.
    close = "</td></tr></table>" + close;
  }
  std::string md = htmlToMarkdown(html + "end" + close);
  for (int i = 0; i < 12; ++i) {
    // The trailing space stops 't1 ' from matching inside 't10 ' or 't11 '.
    std::string word = "t" + std::to_string(i) + " ";
    // find equal to rfind means the word occurs at most once; the npos check below means it occurs
    // at least once.
    EXPECT_EQ(md.find(word), md.rfind(word)) << word;
    EXPECT_NE(md.find(word), std::string::npos) << word;
  }
  // Eight levels of rows, the deeper ones as plain text inside the eighth.
  EXPECT_NE(md.find("| t7 | t8 t9 t10 t11 end |"), std::string::npos) << md;
}

// The expected outputs lower-case the scheme and host, strip leading zeros from ports and drop the
// default ports 80, 443 and 21. They resolve '.' and '..' segments, read backslashes as slashes,
// remove tabs and newlines, and trim outer spaces. Non-ASCII hosts become punycode, and non-ASCII
// bytes in absolute paths are percent-encoded. Relative references keep their non-ASCII text and
// have only spaces encoded. A ')' without a matching '(' is encoded, while a balanced pair is
// kept.
TEST(LinkTarget, SerialisesAsABrowserDoes) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://example.com/docs/年度 报告.pdf?q=a b",
       "https://example.com/docs/%E5%B9%B4%E5%BA%A6%20%E6%8A%A5%E5%91%8A.pdf?q=a%20b"},
      {"HTTP://Example.COM:80/Path", "http://example.com/Path"},
      {"https://User@EXAMPLE.com:443", "https://User@example.com/"},
      {"http://example.com:08080/a/./b/../c#x y", "http://example.com:8080/a/c#x%20y"},
      {"ftp://h:21/f", "ftp://h/f"},
      {"http://例子.测试/x", "http://xn--fsqu00a.xn--0zwm56d/x"},
      {"HTTPS:\\Example.com\\a\\b?c\\d", "https://example.com/a/b?c%5Cd"},
      {"  https://a.b/c\td\n ", "https://a.b/cd"},
      {"http://a.b/\"q\"<x>`{}", "http://a.b/%22q%22%3Cx%3E%60%7B%7D"},
      {"https://en.wikipedia.org/wiki/Foo_(bar)", "https://en.wikipedia.org/wiki/Foo_(bar)"},
      {"https://a.b/x)y", "https://a.b/x%29y"},
      {"MAILTO:Someone@Example.com", "mailto:Someone@Example.com"},
      {"docs/my file.md", "docs/my%20file.md"},
      {"年度 报告.pdf", "年度%20报告.pdf"},
      {"#footnote-1", "#footnote-1"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(link_target(c.in), c.out) << c.in;
  // The same serialisation applies to href and img src inside htmlToMarkdown. A link whose text is
  // only a space is written as its bare serialised target.
  EXPECT_EQ(htmlToMarkdown("<a href=\"https://example.com/docs/年度 报告.pdf?q=a b\">report</a> "
                           "<img src=\"my pic.png\" alt=\"p\"> <a href=\"HTTP://Example.COM:80/Path\"> </a>"),
            "[report](https://example.com/docs/%E5%B9%B4%E5%BA%A6%20%E6%8A%A5%E5%91%8A.pdf?q=a%20b) "
            "![p](my%20pic.png) http://example.com/Path");
}

TEST(HtmlToMarkdown, ResolvesAgainstTheDocumentBase) {
  std::string html =
      "<head><base href=\"https://ex.com/docs/a/\"></head><body><a href=\"../x?y#z\">t</a> "
      "<a href=\"#frag\">f</a> <img src=\"/i.png\"></body>";
  // '../x' climbs from /docs/a/ to /docs/, a bare fragment attaches to the base path itself, and
  // '/i.png' replaces the whole path.
  EXPECT_EQ(htmlToMarkdown(html), "[t](https://ex.com/docs/x?y#z) [f](https://ex.com/docs/a/#frag) ![](https://ex.com/i.png)");
  // With no <base> element, the second argument is the base, and 'b/c' replaces the last segment
  // 'q' of '/p/q'.
  EXPECT_EQ(htmlToMarkdown("<a href=\"b/c\">t</a>", "https://h.org/p/q"), "[t](https://h.org/p/b/c)");
}

TEST(ResolveReference, FollowsReferenceResolution) {
  const char* base = "http://a/b/c/d;p?q";
  struct {
    const char* ref;
    const char* out;
  } cases[] = {{"g", "http://a/b/c/g"},   {"./g", "http://a/b/c/g"},      {"g/", "http://a/b/c/g/"},
               {"/g", "http://a/g"},       {"//g", "http://g"},            {"?y", "http://a/b/c/d;p?y"},
               {"#s", "http://a/b/c/d;p?q#s"}, {"../g", "http://a/b/g"},   {"../../../g", "http://a/g"},
               {"mailto:x@y", "mailto:x@y"}, {"", "http://a/b/c/d;p?q"}};
  for (auto& c : cases) EXPECT_EQ(resolve_reference(base, c.ref), c.out) << c.ref;
  // With an empty base, the reference comes back exactly as given.
  EXPECT_EQ(resolve_reference("", "rel/x"), "rel/x");
}

TEST(HtmlToMarkdown, SurvivesHostileInput) {
  std::string deep;
  // This makes 6000 open elements that are never closed; the innermost text must still come out.
  for (int i = 0; i < 3000; ++i) deep += "<div><span>";
  deep += "bottom";
  std::string md = htmlToMarkdown(deep);
  EXPECT_NE(md.find("bottom"), std::string::npos);
  // Ill-formed UTF-8 is repaired before parsing.
  EXPECT_EQ(htmlToMarkdown("<p>a\xFF" "b</p>"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace orlinde
