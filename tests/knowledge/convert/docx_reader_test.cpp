/*
 * Builds minimal DOCX packages in memory with make_zip and checks how the reader turns them into
 * HTML and Markdown. docx_parts wraps a body in fixed package parts: relationships, styles with
 * two heading styles and a list style, numbering with a bullet list and a decimal list, footnotes,
 * endnotes and one picture. The small p, r, num and cell helpers assemble the body markup from
 * strings. The tests cover every construct at once, heading style detection, hyperlink fields,
 * picture sharing, table headers, rejection of damaged or oversized archives, entity handling, the
 * archive's total expansion limit and picture placeholders.
 */
#include "knowledge/convert/docx_reader.hpp"

#include <gtest/gtest.h>

#include "knowledge/convert/document_convert.hpp"
#include "knowledge/convert/document_error.hpp"
#include "knowledge/convert/html_to_markdown.hpp"
#include "knowledge/convert/zip_archive.hpp"
#include "knowledge/convert/zip_builder.hpp"

namespace orlinde {
namespace {

using testing::make_zip;
using testing::ZipEntry;

// Namespace declarations shared by the document, styles, numbering and note parts so that the w,
// r, wp and a prefixes resolve.
const char* kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                 "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                 "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
                 "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// These are the bytes stored as word/media/image1.png; their base64 form appears in the expected
// data URIs.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "tiny";

// A pPr block is emitted only when a style id or numbering is given, with the style first and the
// numbering after it.
std::string p(const std::string& runs, const std::string& style = {}, const std::string& num = {}) {
  std::string ppr;
  if (!style.empty() || !num.empty()) {
    ppr = "<w:pPr>";
    if (!style.empty()) ppr += "<w:pStyle w:val=\"" + style + "\"/>";
    if (!num.empty()) ppr += num;
    ppr += "</w:pPr>";
  }
  return "<w:p>" + ppr + runs + "</w:p>";
}
// xml:space="preserve" keeps leading and trailing spaces, as in the run " and ".
std::string r(const std::string& text, const std::string& rpr = {}) {
  return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") + "<w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r>";
}
// In numbering.xml, numId 1 resolves to the bullet list and numId 2 to the decimal list; level
// selects the indent level.
std::string num(int id, int level) {
  return "<w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"" + std::to_string(id) +
         "\"/></w:numPr>";
}
std::string cell(const std::string& text) { return "<w:tc>" + p(r(text)) + "</w:tc>"; }

// Entry order matters to tests that index into the result: parts[0] is the content types, parts[3]
// is styles.xml and back() is document.xml.
std::vector<ZipEntry> docx_parts(const std::string& body) {
  std::string doc = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document ") + kW +
                    "><w:body>" + body + "<w:sectPr/></w:body></w:document>";
  return {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Default Extension=\"png\" ContentType=\"image/png\"/></Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" + kRel + "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
      {"word/_rels/document.xml.rels",
       "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" + kRel + "styles\" Target=\"styles.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"" + kRel + "numbering\" Target=\"numbering.xml\"/>"
       "<Relationship Id=\"rId3\" Type=\"" + kRel + "footnotes\" Target=\"footnotes.xml\"/>"
       "<Relationship Id=\"rId4\" Type=\"" + kRel + "endnotes\" Target=\"endnotes.xml\"/>"
       "<Relationship Id=\"rId5\" Type=\"" + kRel + "hyperlink\" Target=\"https://example.com/a?b=1&amp;c=2\" TargetMode=\"External\"/>"
       "<Relationship Id=\"rId6\" Type=\"" + kRel + "image\" Target=\"media/image1.png\"/></Relationships>"},
      {"word/styles.xml",
       std::string("<?xml version=\"1.0\"?><w:styles ") + kW + ">"
       "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/></w:style>"
       "<w:style w:type=\"paragraph\" w:styleId=\"Titre2\"><w:name w:val=\"heading 2\"/></w:style>"
       "<w:style w:type=\"paragraph\" w:styleId=\"ListBullet\"><w:name w:val=\"List Bullet\"/>"
       "<w:pPr>" + num(1, 0) + "</w:pPr></w:style></w:styles>"},
      {"word/numbering.xml",
       std::string("<?xml version=\"1.0\"?><w:numbering ") + kW + ">"
       "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl>"
       "<w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>"
       "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
       "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
       "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num></w:numbering>"},
      {"word/footnotes.xml",
       std::string("<?xml version=\"1.0\"?><w:footnotes ") + kW + ">"
       "<w:footnote w:type=\"separator\" w:id=\"-1\">" + p("<w:r><w:separator/></w:r>") + "</w:footnote>"
       "<w:footnote w:id=\"1\">" + p("<w:r><w:footnoteRef/></w:r>" + r(" 脚注文本")) + "</w:footnote></w:footnotes>"},
      {"word/endnotes.xml",
       std::string("<?xml version=\"1.0\"?><w:endnotes ") + kW + ">"
       "<w:endnote w:id=\"1\">" + p(r("Endnote text")) + "</w:endnote></w:endnotes>"},
      {"word/media/image1.png", kPng},
      {"word/document.xml", doc},
  };
}

// There is one paragraph or table per construct. The body includes an empty paragraph and a
// whitespace-only paragraph, a list item numbered only through its ListBullet style, a level-1
// bullet, and one note reference each for a footnote and an endnote.
std::string every_construct_body() {
  return p(r("标题一"), "Heading1") + p(r("Second level"), "Titre2") +
         p(r("Plain ") + r("bold", "<w:b/>") + r(" and ") + r("italic", "<w:i/>") + r(" ") +
           r("not bold", "<w:b w:val=\"0\"/>") + r(" ") + "<w:hyperlink r:id=\"rId5\">" + r("link") + "</w:hyperlink>") +
         p("") + p(r("   ")) +
         p(r("Apple"), "ListBullet") + p(r("Seed"), "", num(1, 1)) + p(r("Banana"), "", num(1, 0)) +
         p(r("First"), "", num(2, 0)) + p(r("Second"), "", num(2, 0)) +
         "<w:tbl><w:tr><w:trPr><w:tblHeader/></w:trPr>" + cell("名称") + cell("数量") + "</w:tr>"
         "<w:tr>" + cell("苹果") + cell("3") + "</w:tr></w:tbl>" +
         p(r("Note here") + "<w:r><w:footnoteReference w:id=\"1\"/></w:r>" + r(" and end") +
           "<w:r><w:endnoteReference w:id=\"1\"/></w:r>") +
         p("<w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"Picture 1\" descr=\"logo\"/><a:graphic><a:graphicData>"
           "<a:blip r:embed=\"rId6\"/></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>");
}

TEST(DocxReader, ConvertsEveryConstructToMarkdown) {
  std::string bytes = make_zip(docx_parts(every_construct_body()));
  std::string md = convert_document_bytes(DocumentFormat::Docx, bytes);
  // Empty and blank paragraphs leave no output. The run with b val 0 stays plain, and the &amp; in
  // the hyperlink target is unescaped. Notes come after the body as one numbered list whose items
  // link back to their references.
  EXPECT_EQ(md,
            "# 标题一\n\n"
            "## Second level\n\n"
            "Plain **bold** and *italic* not bold [link](https://example.com/a?b=1&c=2)\n\n"
            "- Apple- Seed\n"
            "- Banana\n\n"
            "1. First\n"
            "2. Second\n\n"
            "| 名称 | 数量 |\n| --- | --- |\n| 苹果 | 3 |\n\n"
            "Note here[[1]](#footnote-1) and end[[1]](#endnote-1)\n\n"
            "![logo](data:image/png;base64,iVBORw0KGgp0aW55)\n\n"
            "1. 脚注文本 [↑](#footnote-ref-1)\n"
            "2. Endnote text [↑](#endnote-ref-1)");
}

TEST(DocxReader, HeadingStylesByIdAndName) {
  // Style ids match "heading", optional spaces, a level 1-6; style names need
  // the space. Styles "x" and "y" are named, the others only referenced.
  auto parts = docx_parts(p(r("a"), "Heading3") + p(r("b"), "HEADING 6") + p(r("c"), "heading7") +
                          p(r("d"), "Heading1x") + p(r("e"), "heading") + p(r("f"), "x") + p(r("g"), "y") +
                          p(r("h"), "heading\t\t2"));
  // Inserts the two named styles before the closing tag of styles.xml.
  parts[3].data.insert(parts[3].data.find("</w:styles>"),
                       "<w:style w:styleId=\"x\"><w:name w:val=\"Heading  4\"/></w:style>"
                       "<w:style w:styleId=\"y\"><w:name w:val=\"heading5\"/></w:style>");
  // heading7 is out of range, Heading1x has trailing text and the bare heading has no level, so
  // these stay paragraphs. The name heading5 of style y lacks the space that a name requires. Tabs
  // in the id heading\t\t2 still count as the separator.
  EXPECT_EQ(docx_to_html(make_zip(parts)),
            "<h3>a</h3><h6>b</h6><p>c</p><p>d</p><p>e</p><h4>f</h4><p>g</p><h2>h</h2>");
}

TEST(DocxReader, HyperlinkFieldsBecomeLinks) {
  // Builds an fldChar run marking the begin, separate or end of a complex field.
  auto fld = [](const char* type) { return std::string("<w:r><w:fldChar w:fldCharType=\"") + type + "\"/></w:r>"; };
  auto instr = [](const std::string& text) {
    return "<w:r><w:instrText xml:space=\"preserve\">" + text + "</w:instrText></w:r>";
  };
  std::string body =
      // Instruction split over runs, an anchor and a tooltip; a PAGEREF field
      // nested in the result keeps the link.
      p(r("See ") + fld("begin") + instr(" HYPERLINK \"https://Example.com/年度 报告.pdf\" ") +
        instr("\\l \"part 2\" \\o \"tip\" ") + fld("separate") + r("the report", "<w:b/>") + fld("begin") +
        instr(" PAGEREF x ") + fld("separate") + r(" p3") + fld("end") + fld("end") + r(" now")) +
      // Other fields are plain text; a Windows path keeps its backslashes.
      p(fld("begin") + instr(" PAGE ") + fld("separate") + r("7") + fld("end") + r(" ") + fld("begin") +
        instr("HYPERLINK \"C:\\\\Docs\\\\a b.docx\"") + fld("separate") + r("doc") + fld("end")) +
      // A simple field, and a field that never ends.
      p("<w:fldSimple w:instr=\" HYPERLINK &quot;http://x.org/a&quot; \">" + r("simple") + "</w:fldSimple>") +
      p(fld("begin") + instr("HYPERLINK \"http://y.org\"") + r("tail"));
  // The link text covers everything between separate and the outer end, including the nested
  // PAGEREF result. The host is lowercased, non-ASCII characters and spaces are percent-encoded,
  // the \l argument becomes the fragment and the \o tooltip is dropped. In the second paragraph,
  // backslashes become %5C and the drive letter is lowercased. The unterminated field keeps only
  // its text.
  EXPECT_EQ(convert_document_bytes(DocumentFormat::Docx, make_zip(docx_parts(body))),
            "See [**the report** p3](https://example.com/%E5%B9%B4%E5%BA%A6%20%E6%8A%A5%E5%91%8A.pdf#part%202) now\n\n"
            "7 [doc](c:%5CDocs%5Ca%20b.docx)\n\n"
            "[simple](http://x.org/a)\n\n"
            "tail");
}

TEST(DocxReader, PictureReferencesShareOneEncoding) {
  std::string drawing = "<w:r><w:drawing><a:blip r:embed=\"rId6\"/></w:drawing></w:r>";
  auto parts = docx_parts(p(drawing + drawing) + p(drawing));
  DocxPictures pictures;
  // All three references to rId6 share a single entry in pictures.sources.
  std::string html = docx_to_html(make_zip(parts), pictures);
  ASSERT_EQ(pictures.sources.size(), 1u);
  EXPECT_EQ(pictures.sources[0], "data:image/png;base64,iVBORw0KGgp0aW55");
  // A content type from the file cannot break out of the link target.
  parts[0].data.replace(parts[0].data.find("image/png"), 9, "image/png) [x](y");
  // The parentheses and the space are percent-encoded, while the brackets pass through unchanged.
  EXPECT_EQ(convert_document_bytes(DocumentFormat::Docx, make_zip(parts)),
            "![](data:image/png%29%20[x]%28y;base64,iVBORw0KGgp0aW55)"
            "![](data:image/png%29%20[x]%28y;base64,iVBORw0KGgp0aW55)\n\n"
            "![](data:image/png%29%20[x]%28y;base64,iVBORw0KGgp0aW55)");
}

TEST(DocxReader, TableHeaderRowsBecomeTheadCells) {
  std::string html = docx_to_html(make_zip(docx_parts(
      "<w:tbl><w:tr><w:trPr><w:tblHeader/></w:trPr>" + cell("H") + "</w:tr><w:tr>" + cell("v") + "</w:tr></w:tbl>")));
  // A row marked tblHeader goes into thead with th cells, and the other rows go into tbody with td
  // cells.
  EXPECT_EQ(html, "<table><thead><tr><th><p>H</p></th></tr></thead><tbody><tr><td><p>v</p></td></tr></tbody></table>");
}

TEST(DocxReader, RejectsDamagedAndHostileDocuments) {
  auto parts = docx_parts(p(r("x")));
  // Returns a copy of the good package without the one named entry.
  auto without = [&](const std::string& name) {
    std::vector<ZipEntry> out;
    for (auto& e : parts)
      if (e.name != name) out.push_back(e);
    return out;
  };
  std::string good = make_zip(parts);
  std::string deep = "<w:p>";
  // This builds 300 levels of unclosed run nesting, which is expected to be reported as
  // DOCUMENT_DAMAGED.
  for (int i = 0; i < 300; ++i) deep += "<w:r>";
  auto nested = docx_parts(deep);
  std::vector<ZipEntry> many = parts;
  // 10001 empty entries on top of the real parts push the entry count past what the reader
  // accepts.
  for (int i = 0; i < 10001; ++i) many.push_back({"junk/" + std::to_string(i), ""});
  auto bomb = docx_parts(p(r("x")));
  // Appends 8 MiB (8 << 20 = 8388608 bytes) of spaces after the root element of document.xml, the
  // last entry. The XML stays well-formed, so only the size checks can reject it.
  bomb.back().data.append(8 << 20, ' ');  // ~1000:1 once deflated

  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  } cases[] = {
      {"not a zip", "PK\x03\x04 definitely not a zip", "DOCUMENT_DAMAGED"},
      {"empty", "", "DOCUMENT_DAMAGED"},
      {"truncated", good.substr(0, good.size() / 2), "DOCUMENT_DAMAGED"},
      {"no document.xml", make_zip(without("word/document.xml")), "DOCUMENT_DAMAGED"},
      {"malformed xml", make_zip(docx_parts("<w:p>")), "DOCUMENT_DAMAGED"},
      {"extreme nesting", make_zip(nested), "DOCUMENT_DAMAGED"},
      {"too many entries", make_zip(many), "DOCUMENT_TOO_LARGE"},
      {"expansion ratio", make_zip(bomb), "DOCUMENT_TOO_LARGE"},
  };
  // Each case must throw a DocumentError carrying its code. Any other exception type escapes the
  // catch and fails the test.
  for (const Case& c : cases) {
    try {
      docx_to_html(c.bytes);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const DocumentError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
    }
  }
}

TEST(DocxReader, NeverExpandsDeclaredEntities) {
  std::string doc = std::string("<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
                                "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><w:document ") +
                    kW + "><w:body><w:p><w:r><w:t>&lol2;</w:t></w:r></w:p></w:body></w:document>";
  auto parts = docx_parts("");
  parts.back().data = doc;
  std::string md = convert_document_bytes(DocumentFormat::Docx, make_zip(parts));
  // The entities are declared in the DOCTYPE; two adjacent copies of the word in the output would
  // mean they were expanded.
  EXPECT_EQ(md.find("lollol"), std::string::npos) << md;
}

TEST(ZipArchive, StopsAtTheTotalExpansionLimit) {
  // Each entry alone is fine; together they pass the per-document budget.
  std::string chunk(100 << 10, 'a');
  // Cycles the letters with a step of 7919 mod 26 = 15 instead of repeating one byte. For example,
  // i = 1 gives 'p' and i = 2 gives 'e'.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::string bytes = make_zip({{"a", chunk, true}, {"b", chunk, true}});
  ZipArchive zip(bytes, "TEST");
  // Each entry expands to 100 KiB, so the first read fits within 150 KiB, but the second would
  // bring the total to 200 KiB.
  zip.setTotalLimit(150 << 10);
  EXPECT_TRUE(zip.read("a"));
  try {
    zip.read("b");
    ADD_FAILURE() << "no error";
  } catch (const DocumentError& e) {
    EXPECT_EQ(e.code(), "DOCUMENT_TOO_LARGE");
  }
}

}  // namespace
}  // namespace orlinde

namespace orlinde {
namespace {

TEST(DocxReader, PicturePlaceholdersCannotBeForgedByText) {
  DocxPictures pictures{"0123456789abcdef", {"data:image/png;base64,AAAA"}};
  // Only the exact key from pictures with an in-range index is replaced. Index 7 is past the
  // single source and key ffff does not match, so both are left as text.
  EXPECT_EQ(restore_pictures("![a](orlinde-picture-0123456789abcdef-0-) orlinde-picture-0123456789abcdef-7- "
                             "orlinde-picture-ffff-0-",
                             pictures),
            "![a](data:image/png;base64,AAAA) orlinde-picture-0123456789abcdef-7- orlinde-picture-ffff-0-");
}

}  // namespace
}  // namespace orlinde
