/*
 * Checks the helpers that decide how a file is converted. getExtension takes a path's suffix from
 * its last dot. format_rule maps an exact extension to Text, to Fenced with a language tag, or to
 * Document. fenced_block wraps text in a tagged code fence. A separate test checks that converting
 * one document format loads only that format's reader and leaves the others' loaded state
 * unchanged.
 */
#include "knowledge/convert/document_convert.hpp"

#include <gtest/gtest.h>

namespace orlinde {
namespace {

TEST(DocumentConvert, ExtensionIsTheLastSegmentFromItsLastDot) {
  struct {
    const char* path;
    const char* ext;
  } cases[] = {{"notes/README.MD", ".MD"}, {"a/b.c/Makefile", ""}, {".gitignore", ".gitignore"},
               {"x/.env", ".env"},         {"archive.tar.gz", ".gz"}, {"dir.d/", ""}};
  // The dot must come after the last slash, so a/b.c/Makefile and dir.d/ give an empty extension.
  // A leading dot makes the whole name the extension, as with .gitignore and x/.env.
  for (auto& c : cases) EXPECT_EQ(getExtension(c.path), c.ext) << c.path;
}

TEST(DocumentConvert, FormatTable) {
  struct {
    const char* ext;
    FormatRule::Kind kind;
    const char* tag;
  } cases[] = {{".md", FormatRule::Text, ""},          {".txt", FormatRule::Text, ""},
               {".log", FormatRule::Text, ""},         {".gitignore", FormatRule::Text, ""},
               {".editorconfig", FormatRule::Text, ""}, {".json", FormatRule::Fenced, "json"},
               {".py", FormatRule::Fenced, "python"},  {".tsx", FormatRule::Fenced, "typescript"},
               {".jsx", FormatRule::Fenced, "javascript"}, {".yml", FormatRule::Fenced, "yaml"},
               {".html", FormatRule::Fenced, "html"},  {".env", FormatRule::Fenced, "env"},
               {".docx", FormatRule::Document, ""},    {".xlsx", FormatRule::Document, ""}};
  for (auto& c : cases) {
    auto rule = format_rule(c.ext);
    ASSERT_TRUE(rule) << c.ext;
    EXPECT_EQ(rule->kind, c.kind) << c.ext;
    EXPECT_EQ(rule->tag, c.tag) << c.ext;
  }
  // Lookup is case-sensitive: .MD has no rule although .md does. Empty or unlisted extensions such
  // as .pptx and .doc yield no rule.
  for (const char* ext : {"", ".pptx", ".doc", ".MD"}) EXPECT_FALSE(format_rule(ext)) << ext;
  // The tag follows the opening fence directly, and the body is followed by a newline both before
  // and after the closing fence.
  EXPECT_EQ(fenced_block("json", "{\"a\":1}"), "```json\n{\"a\":1}\n```\n");
}

}  // namespace
}  // namespace orlinde

namespace orlinde {
namespace {

TEST(DocumentConvert, ConvertingOneFormatLoadsOnlyItsReader) {
  // Other tests in this binary may have loaded readers already; what must
  // hold is that converting one format leaves the others as they were.
  for (DocumentFormat format : {DocumentFormat::Pdf, DocumentFormat::Docx, DocumentFormat::Xlsx}) {
    // The array is laid out so that before[f] matches static_cast<DocumentFormat>(f), which
    // requires Docx, Pdf and Xlsx to be 0, 1 and 2.
    bool before[3] = {reader_loaded(DocumentFormat::Docx), reader_loaded(DocumentFormat::Pdf),
                      reader_loaded(DocumentFormat::Xlsx)};
    // Garbage bytes still make the reader load before it fails, so loading can be checked without
    // a real document.
    EXPECT_ANY_THROW(convert_document_bytes(format, "not a document"));
    EXPECT_TRUE(reader_loaded(format));
    for (int f = 0; f < 3; ++f) {
      if (f != static_cast<int>(format)) {
        EXPECT_EQ(reader_loaded(static_cast<DocumentFormat>(f)), before[f]);
      }
    }
  }
}

}  // namespace
}  // namespace orlinde
