// The hostile documents that also seed the fuzz targets (written by
// fuzz/make_hostile_seeds.py): each is converted or refused as too large,
// never crashes, and what is converted keeps every piece of text once. Their
// time and memory are printed by bench/convert.sh.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "knowledge/convert/document_convert.hpp"
#include "knowledge/convert/document_error.hpp"
#include "knowledge/convert/html_to_markdown.hpp"

namespace orlinde {
namespace {

std::string seed(const std::string& name) {
  std::ifstream in(std::string(ORLINDE_SOURCE_DIR) + "/fuzz/corpus/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The Markdown of a seed, or the code it was refused with.
std::string convert(const std::string& name) {
  std::string bytes = seed(name);
  try {
    if (name.rfind("html_md/", 0) == 0) return htmlToMarkdown(bytes);
    DocumentFormat format = name.find(".docx") != std::string::npos   ? DocumentFormat::Docx
                            : name.find(".xlsx") != std::string::npos ? DocumentFormat::Xlsx
                                                                      : DocumentFormat::Pdf;
    return convert_document_bytes(format, bytes);
  } catch (const DocumentError& e) {
    return "refused: " + e.code();
  }
}

TEST(HostileFiles, AmplificationThroughReferencesIsRefused) {
  for (const char* name : {"xlsx/hostile-shared-refs.xlsx", "xlsx/hostile-sparse-sheets.xlsx",
                           "docx/hostile-picture-refs.docx", "html_md/hostile-base-refs.html"})
    EXPECT_EQ(convert(name), "refused: DOCUMENT_TOO_LARGE") << name;
}

TEST(HostileFiles, NestedTablesKeepEachCellOnce) {
  for (const char* name : {"docx/hostile-nested-tables.docx", "html_md/hostile-nested-tables.html"}) {
    std::string md = convert(name);
    EXPECT_LT(md.size(), 4096u) << name;
    EXPECT_EQ(count(md, "core"), 1u) << name;
    EXPECT_EQ(count(md, "after"), 1u) << name;
    for (int level = 1; level <= 40; ++level) {
      std::string label = "L" + std::to_string(level) + ".";
      EXPECT_EQ(count(md, label), 2u) << name << " " << label;
    }
  }
}

TEST(HostileFiles, PathologicalNamesAndValuesConvert) {
  std::string md = convert("docx/hostile-heading-spaces.docx");
  EXPECT_EQ(md, "# Title\n\nBody\n\nEnd");

  md = convert("docx/hostile-names.docx");
  for (const char* text : {"inside", "many", "field", "unclosed"}) EXPECT_EQ(count(md, text), 1u) << text;
  // The long target's dot segments are resolved, so its link is short.
  EXPECT_NE(md.find("[long](http://example.com/" + [] {
              std::string s;
              for (int i = 0; i < 29900; ++i) s += "a/";
              return s;
            }() + "x)"),
            std::string::npos);

  md = convert("html_md/hostile-attributes.html");
  EXPECT_EQ(count(md, "wide"), 1u);
  EXPECT_EQ(count(md, "[x](https://example.com/bbbb"), 5000u);

  md = convert("xlsx/hostile-names.xlsx");
  EXPECT_EQ(md, "## " + std::string(60000, 'N') + "\n\n| wide | 1 | " + std::string(60000, '7') +
                    " |\n| --- | --- | --- |\n");
  EXPECT_EQ(convert("xlsx/hostile-values.xlsx"), "refused: DOCUMENT_DAMAGED");
}

TEST(HostileFiles, DeepNestingKeepsTheText) {
  std::string md = convert("html_md/hostile-blockquotes.html");
  EXPECT_EQ(count(md, "line"), 2000u);
  EXPECT_LT(md.size(), 64u << 10);
}

TEST(HostileFiles, PdfStructuresAreReadOrRefused) {
  // Forms drawing forms ten times over, twelve deep.
  EXPECT_EQ(convert("pdf/hostile-xobject-fanout.pdf"), "refused: DOCUMENT_TOO_LARGE");
  EXPECT_LT(convert("pdf/hostile-deep-arrays.pdf").size(), 1u << 10);
}

}  // namespace
}  // namespace orlinde
