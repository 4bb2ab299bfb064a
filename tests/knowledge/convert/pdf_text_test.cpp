#include "knowledge/convert/pdf_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "knowledge/convert/document_convert.hpp"
#include "knowledge/convert/document_error.hpp"

namespace orlinde {
namespace {

// Made by tests/fixtures/knowledge/make_pdf_fixtures.py.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ORLINDE_FIXTURES) + "/knowledge/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PdfText, DropsTheBlankMiddlePageAndKeepsChinese) {
  const std::string expected = "Hello PDF 第一页\n\nThird page 第三页";
  EXPECT_EQ(convert_document_bytes(DocumentFormat::Pdf, fixture("three_pages.pdf")), expected);
  // Encrypted with an empty user password: opens without asking.
  EXPECT_EQ(pdf_to_markdown(fixture("empty_password.pdf")), expected);
}

TEST(PdfText, ReadsChineseInAPredefinedCMapWithoutAnEmbeddedFont) {
  // UniGB-UCS2-H and STSong-Light, no ToUnicode map: the text comes from
  // poppler-data's CMaps and CID-to-Unicode tables.
  EXPECT_EQ(pdf_to_markdown(fixture("unigb_ucs2.pdf")), "中文文档");
}

TEST(PdfText, UnfoldsLigatures) {
  EXPECT_EQ(pdf_to_markdown(fixture("ligatures.pdf")), "office find flow effort waffle star stop");
}

TEST(PdfText, RejectsLockedGarbageAndTruncatedFiles) {
  std::string good = fixture("three_pages.pdf");
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"needs a password", fixture("locked.pdf"), "DOCUMENT_ENCRYPTED"},
      {"garbage", "this is not a pdf at all", "DOCUMENT_DAMAGED"},
      {"header only", "%PDF-1.4\n", "DOCUMENT_DAMAGED"},
      {"empty", "", "DOCUMENT_DAMAGED"},
  };
  for (const Case& c : cases) {
    try {
      pdf_to_markdown(c.bytes);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const DocumentError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
    }
  }
  // A truncated file either reads what survives or fails cleanly.
  for (size_t cut : {good.size() / 3, good.size() / 2, good.size() - 40}) {
    try {
      pdf_to_markdown(good.substr(0, cut));
    } catch (const DocumentError&) {
    }
  }
}

}  // namespace
}  // namespace orlinde
