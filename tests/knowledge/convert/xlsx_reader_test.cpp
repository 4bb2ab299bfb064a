/*
 * Builds minimal spreadsheet workbooks in memory with make_zip and checks the Markdown the reader
 * returns, or the DocumentError code it raises. workbook() writes one worksheet part per
 * SheetSpec, lists it in workbook.xml and the workbook relationships, and adds sharedStrings.xml
 * only when shared text is given, so a test can leave it out. In the expected output each sheet
 * sits under a '## name' heading. The first row is the header, followed by a '| --- |' line, and
 * each table ends with a newline.
 */
#include "knowledge/convert/xlsx_reader.hpp"

#include <gtest/gtest.h>

#include "knowledge/convert/document_convert.hpp"
#include "knowledge/convert/document_error.hpp"
#include "knowledge/convert/zip_builder.hpp"

namespace orlinde {
namespace {

using testing::make_zip;
using testing::ZipEntry;

// Each relationship Type is this prefix plus the part kind, such as 'worksheet' or
// 'sharedStrings'.
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// Pasted into every root element so that the r:id attributes on sheet entries are in the
// relationships namespace.
const char* kMain = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

struct SheetSpec {
  std::string name;
  std::string sheetData;  // the <sheetData> content
  // Written as the sheet's <dimension ref>; one test sets it far larger than the data to show that
  // the output does not follow it.
  std::string dimension = "A1";
};

// Sheet i gets sheetId, relationship id rId(i+1) and part sheet(i+1).xml, so workbook order is
// vector order. The sharedStrings relationship is always written, even when shared is empty.
std::vector<ZipEntry> workbook(const std::vector<SheetSpec>& sheets, const std::optional<std::string>& shared) {
  std::string wb = std::string("<?xml version=\"1.0\"?><workbook ") + kMain + "><sheets>";
  std::string rels = "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<ZipEntry> parts;
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kRel + "worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    // Worksheet parts are pushed before everything else, which the missing-part check at the end
    // of this file depends on.
    parts.push_back({"xl/worksheets/sheet" + n + ".xml",
                     std::string("<?xml version=\"1.0\"?><worksheet ") + kMain + "><dimension ref=\"" +
                         sheets[i].dimension + "\"/><sheetData>" + sheets[i].sheetData + "</sheetData></worksheet>"});
  }
  wb += "</sheets></workbook>";
  rels += "<Relationship Id=\"rIdS\" Type=\"" + kRel + "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
  parts.push_back({"xl/workbook.xml", wb});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels});
  parts.push_back({"_rels/.rels",
                   "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                   "<Relationship Id=\"rId1\" Type=\"" + kRel + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"});
  if (shared) {
    parts.push_back({"xl/sharedStrings.xml", std::string("<?xml version=\"1.0\"?><sst ") + kMain + ">" + *shared + "</sst>"});
  }
  return parts;
}

// Shared-string indexes follow concatenation order: si("x") + si("y") makes index 0 'x' and index
// 1 'y'.
std::string si(const std::string& t) { return "<si><t>" + t + "</t></si>"; }

// Sheet B has no rows, so only sheet A gets a section.
TEST(XlsxReader, SpecExampleSkipsSheetWithoutRows) {
  std::string bytes = make_zip(workbook(
      {{"A", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
             "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>2</v></c></row>"},
       {"B", ""}},
      si("x") + si("y")));
  EXPECT_EQ(convert_document_bytes(DocumentFormat::Xlsx, bytes), "## A\n\n| x | y |\n| --- | --- |\n| 1 | 2 |\n");
}

// The output starts at B2, since nothing has a value in column A or row 1. Row 4 has no cells and
// comes out as '|  |'. Row 9 holds only a styled cell and is dropped, as are the valueless D7 and
// E6 at row ends. Formula cells show their cached value, printed in shortest form. Booleans become
// true and false. The ISO date comes out as 45292.5, in the same form as the plain number beside
// it. Phonetic runs are left out, '_x0009_' becomes a tab, and a '|' inside a value is not
// escaped.
TEST(XlsxReader, EveryCellKindOverTheUsedRange) {
  // The declared dimension is stale; the empty sheet has styled cells but no values.
  std::string data =
      "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>0</v></c><c r=\"C2\" t=\"s\"><v>1</v></c>"
      "<c r=\"D2\" t=\"inlineStr\"><is><r><t>备</t></r><r><t>注</t></r><rPh><t>びこう</t></rPh></is></c></row>"
      "<row r=\"3\"><c r=\"B3\" t=\"s\"><v>2</v></c><c r=\"C3\" t=\"b\"><v>1</v></c><c r=\"D3\" t=\"b\"><v>0</v></c></row>"
      "<row r=\"5\"><c r=\"B5\" s=\"3\"><v>45292</v></c><c r=\"C5\" t=\"d\"><v>2024-01-01T12:00:00</v></c></row>"
      "<row r=\"6\"><c r=\"B6\"><f>1/3</f><v>0.33333333333333331</v></c><c r=\"C6\" t=\"str\"><f>\"a|b\"</f><v>a|b</v></c>"
      "<c r=\"D6\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c><c r=\"E6\"><f>NOW()</f></c></row>"
      "<row r=\"7\"><c r=\"C7\"><v>1e21</v></c><c r=\"D7\" s=\"1\"/></row>"
      "<row r=\"8\"><c r=\"B8\" t=\"s\"><v>3</v></c></row>"
      "<row r=\"9\"><c r=\"Z9\" s=\"2\"/></row>";
  std::string bytes = make_zip(workbook({{"数据", data, "A1:Z100"}, {"Empty", "<row r=\"1\"><c r=\"A1\" s=\"1\"/></row>"}},
                                        si("名称") + si("值") + si("布尔") +
                                            "<si><r><t>多</t></r><r><t xml:space=\"preserve\">行\n_x0009_文本</t></r></si>"));
  EXPECT_EQ(convert_document_bytes(DocumentFormat::Xlsx, bytes),
            "## 数据\n\n"
            "| 名称 | 值 | 备注 |\n"
            "| --- | --- | --- |\n"
            "| 布尔 | true | false |\n"
            "|  |\n"
            "| 45292 | 45292.5 |\n"
            "| 0.3333333333333333 | a|b | #DIV/0! |\n"
            "|  | 1e+21 |\n"
            "| 多行\n\t文本 |\n");
}

// Z comes before A because sheets are not sorted. Each table ends with a newline and another
// newline goes before the next heading, which leaves one blank line between sections.
TEST(XlsxReader, SheetsKeepWorkbookOrderAndJoinWithANewline) {
  std::string bytes = make_zip(workbook({{"Z", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"},
                                         {"A", "<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>"}},
                                        std::nullopt));
  EXPECT_EQ(convert_document_bytes(DocumentFormat::Xlsx, bytes), "## Z\n\n| 1 |\n| --- |\n\n## A\n\n| 2 |\n| --- |\n");
}

// Repair applies to shared, inline and str text alike. It also runs after '_x0041_' is decoded,
// which yields 'A' followed by three U+FFFD for the surrogate bytes. E0 80 gives two replacements
// because 80 cannot follow E0.
TEST(XlsxReader, CellTextIsAlwaysValidUtf8) {
  std::string bytes = make_zip(workbook(
      {{"S", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>c\xC3(</t></is></c>"
             "<c r=\"C1\" t=\"str\"><v>\xE0\x80x</v></c><c r=\"D1\" t=\"s\"><v>1</v></c></row>"}},
      si("a\xFF" "b") + si("_x0041_\xED\xA0\x80")));
  EXPECT_EQ(xlsx_to_markdown(bytes),
            "## S\n\n| a\uFFFD" "b | c\uFFFD( | \uFFFD\uFFFDx | A\uFFFD\uFFFD\uFFFD |\n| --- | --- | --- | --- |\n");
}

TEST(XlsxReader, RejectsDamagedWorkbooks) {
  std::string deep;
  // 300 nested elements that are never closed, expected to be refused as damaged.
  for (int i = 0; i < 300; ++i) deep += "<x>";
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"not a zip", "garbage", "DOCUMENT_DAMAGED"},
      {"shared strings referenced but absent",
       make_zip(workbook({{"S", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"}}, std::nullopt)), "DOCUMENT_DAMAGED"},
      {"shared string index out of range",
       make_zip(workbook({{"S", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>7</v></c></row>"}}, si("a"))), "DOCUMENT_DAMAGED"},
      {"declared entity", make_zip(workbook({{"S", "<row r=\"1\"><c r=\"A1\" t=\"str\"><v>&lol;</v></c></row>"}}, std::nullopt)),
       "DOCUMENT_DAMAGED"},
      {"extreme nesting", make_zip(workbook({{"S", deep}}, std::nullopt)), "DOCUMENT_DAMAGED"},
      {"mismatched tags", make_zip(workbook({{"S", "<row><c></row>"}}, std::nullopt)), "DOCUMENT_DAMAGED"},
      {"bad cell reference", make_zip(workbook({{"S", "<row r=\"1\"><c r=\"A0\"><v>1</v></c></row>"}}, std::nullopt)),
       "DOCUMENT_DAMAGED"},
  };
  for (const Case& c : cases) {
    try {
      xlsx_to_markdown(c.bytes);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const DocumentError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
    }
  }
  // Removes sheet1.xml, the first entry pushed. Any DocumentError passes here, whatever its code.
  auto missing = workbook({{"S", ""}}, std::nullopt);
  missing.erase(missing.begin());  // the worksheet part
  EXPECT_THROW(xlsx_to_markdown(make_zip(missing)), DocumentError);
}

}  // namespace
}  // namespace orlinde
