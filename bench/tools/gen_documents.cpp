// Generates documents of realistic size for the conversion figures:
//   gen_documents --out DIR [--seed S]
// writes DIR/text_200_pages.docx (a 200-page text document with headings and
// lists), DIR/tables_images.docx (about 5 MB of tables and pictures),
// DIR/sheet_50000x10.xlsx (one 50,000-row x 10-column sheet with shared
// strings, numbers, dates, booleans and formulas), DIR/text_300_pages.pdf
// (300 pages of text), and with --vault DIR2 --files N a vault of N small
// files spread over nested folders for the listing figure.
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A fixed seed makes the output repeatable unless --seed replaces it. All generators draw from
// this one engine in the order main calls them, so a document's content also depends on what the
// earlier ones drew.
std::mt19937_64 rng(42);

// One word in ten (kind == 0) is a Chinese term, chosen by pick % 10. The others join one to three
// of the twenty syllables.
std::string word() {
  static const char* syll[] = {"ka", "lo", "mi", "ren", "sta", "vor", "qui", "del", "an", "tor", "pe", "shu",
                               "bri", "col", "nat", "ex", "um", "ter", "vis", "gra"};
  static const char* han[] = {"项目", "会议", "记录", "数据", "分析", "报告", "计划", "客户", "系统", "设计"};
  std::uniform_int_distribution<int> pick(0, 19), len(1, 3), kind(0, 9);
  if (kind(rng) == 0) return han[pick(rng) % 10];
  std::string w;
  for (int i = len(rng); i > 0; --i) w += syll[pick(rng)];
  return w;
}

// Words are separated by single spaces and the sentence ends with a period.
std::string sentence(int words) {
  std::string s;
  for (int i = 0; i < words; ++i) s += (i ? " " : "") + word();
  return s + ".";
}

struct Zip {
  // zip_source_buffer is given 0 for freeing, so libzip neither copies nor frees the data; the
  // strings must stay alive in `keep` until close.
  std::vector<std::string> keep;  // libzip reads the buffers at close time
  zip_t* za;
  explicit Zip(const std::string& path) {
    int err = 0;
    // ZIP_TRUNCATE replaces any archive already at the path.
    za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("cannot create " + path);
  }
  // `store` leaves an entry uncompressed; it is used for the images, and every other entry is
  // deflated at level 6.
  void add(const std::string& name, std::string data, bool store = false) {
    keep.push_back(std::move(data));
    zip_source_t* s = zip_source_buffer(za, keep.back().data(), keep.back().size(), 0);
    zip_int64_t i = zip_file_add(za, name.c_str(), s, ZIP_FL_OVERWRITE);
    zip_set_file_compression(za, i, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6);
  }
  void close() {
    // Errors writing the archive only show up here, at close.
    if (zip_close(za) != 0) throw std::runtime_error("zip close failed");
  }
};

// kRel is the prefix of every relationship type; kW holds the namespace declarations shared by the
// styles, numbering and document parts.
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                       "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
                       "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";

// The paragraph properties are emitted only when a style or list id is given, and a list id puts
// the paragraph at list level 0. `text` is inserted as is, so it must not contain XML markup
// characters.
std::string para(const std::string& text, const std::string& style = {}, bool bold = false, int numId = 0) {
  std::string ppr;
  if (!style.empty() || numId)
    ppr = "<w:pPr>" + (style.empty() ? "" : "<w:pStyle w:val=\"" + style + "\"/>") +
          (numId ? "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"" + std::to_string(numId) + "\"/></w:numPr>" : "") +
          "</w:pPr>";
  return "<w:p>" + ppr + "<w:r>" + (bold ? "<w:rPr><w:b/></w:rPr>" : "") + "<w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r></w:p>";
}

// The content types declare the rels, xml and png extensions. The root relationships point to
// word/document.xml, and the document's relationships link styles, numbering and one image per
// entry, with ids rIdI1, rIdI2... matching media/image1.png, image2.png...
void write_docx(const std::string& path, const std::string& body, const std::vector<std::string>& images) {
  Zip z(path);
  z.add("[Content_Types].xml",
        "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"png\" ContentType=\"image/png\"/>"
        "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  z.add("_rels/.rels", "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" Type=\"" + kRel + "officeDocument\" Target=\"word/document.xml\"/></Relationships>");
  std::string rels = "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rIdS\" Type=\"" + kRel + "styles\" Target=\"styles.xml\"/>"
                     "<Relationship Id=\"rIdN\" Type=\"" + kRel + "numbering\" Target=\"numbering.xml\"/>";
  for (size_t i = 0; i < images.size(); ++i) {
    std::string n = std::to_string(i + 1);
    rels += "<Relationship Id=\"rIdI" + n + "\" Type=\"" + kRel + "image\" Target=\"media/image" + n + ".png\"/>";
    z.add("word/media/image" + n + ".png", images[i], true);
  }
  z.add("word/_rels/document.xml.rels", rels + "</Relationships>");
  z.add("word/styles.xml", "<?xml version=\"1.0\"?><w:styles " + kW + ">"
        "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/></w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/></w:style></w:styles>");
  z.add("word/numbering.xml", "<?xml version=\"1.0\"?><w:numbering " + kW + ">"
        "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>"
        "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>");
  z.add("word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document " + kW +
                                 "><w:body>" + body + "<w:sectPr/></w:body></w:document>");
  z.close();
}

// Each page holds one Heading1, four 110-word paragraphs (the first one bold) and three ten-word
// items in list 1, which numbering.xml makes bullets. That comes to roughly 480 words a page and
// 1,600 paragraphs in all.
void text_docx(const std::string& path) {
  // About 500 words a page: 200 pages of ~100-word paragraphs, headings and lists.
  std::string body;
  for (int page = 0; page < 200; ++page) {
    body += para("Chapter " + std::to_string(page + 1) + " " + sentence(4), "Heading1");
    for (int p = 0; p < 4; ++p) body += para(sentence(110), {}, p == 0);
    for (int i = 0; i < 3; ++i) body += para(sentence(10), {}, false, 1);
  }
  write_docx(path, body, {});
}

void tables_docx(const std::string& path) {
  std::vector<std::string> images;
  std::uniform_int_distribution<int> byte(0, 255);
  // Thirty pictures, each the 8-byte PNG signature followed by 150 KiB of random bytes, about 4.4
  // MiB in total.
  for (int i = 0; i < 30; ++i) {
    std::string img = std::string("\x89PNG\r\n\x1a\n", 8);
    for (int k = 0; k < 150 * 1024; ++k) img.push_back(static_cast<char>(byte(rng)));
    images.push_back(std::move(img));
  }
  std::string body;
  // 120 tables, each a header row marked as repeating followed by 20 rows of five three-word
  // cells.
  for (int t = 0; t < 120; ++t) {
    body += para("Table " + std::to_string(t + 1), "Heading2");
    body += "<w:tbl><w:tr><w:trPr><w:tblHeader/></w:trPr>";
    for (int c = 0; c < 5; ++c) body += "<w:tc>" + para("Column " + std::to_string(c + 1)) + "</w:tc>";
    body += "</w:tr>";
    for (int r = 0; r < 20; ++r) {
      body += "<w:tr>";
      for (int c = 0; c < 5; ++c) body += "<w:tc>" + para(sentence(3)) + "</w:tc>";
      body += "</w:tr>";
    }
    body += "</w:tbl>";
    // A picture follows tables 0, 4, ..., 116, which is 30 pictures. The id t / 4 + 1 runs from 1
    // to 30 and matches the rIdI relationships, and t / 4 stays below 30 for every table.
    if (t % 4 == 0 && t / 4 < 30)
      body += "<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"" + std::to_string(t) + "\" name=\"p\" descr=\"figure\"/>"
              "<a:graphic><a:graphicData><a:blip r:embed=\"rIdI" + std::to_string(t / 4 + 1) +
              "\"/></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
    body += para(sentence(40));
  }
  write_docx(path, body, images);
}

// Yields one letter, so it is valid only for columns 0 to 25; the sheet uses 0 to 9, A to J.
std::string col_name(int c) { return std::string(1, static_cast<char>('A' + c)); }

void sheet_xlsx(const std::string& path) {
  const std::string main = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  std::vector<std::string> strings;
  for (int i = 0; i < 2000; ++i) strings.push_back(sentence(3));
  std::string sst = "<?xml version=\"1.0\"?><sst " + main + ">";
  for (auto& s : strings) sst += "<si><t>" + s + "</t></si>";
  sst += "</sst>";
  std::uniform_int_distribution<int> pick(0, 1999), small(0, 100000);
  std::uniform_real_distribution<double> real(0, 1000);
  std::string sheet = "<?xml version=\"1.0\"?><worksheet " + main + "><dimension ref=\"A1:J50000\"/><sheetData>";
  for (int r = 1; r <= 50000; ++r) {
    std::string n = std::to_string(r);
    sheet += "<row r=\"" + n + "\">";
    auto cell = [&](int c, const std::string& attrs, const std::string& inner) {
      sheet += "<c r=\"" + col_name(c) + n + "\"" + attrs + ">" + inner + "</c>";
    };
    cell(0, "", "<v>" + n + "</v>");
    cell(1, " t=\"s\"", "<v>" + std::to_string(pick(rng)) + "</v>");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", real(rng));
    cell(2, "", std::string("<v>") + buf + "</v>");
    cell(3, " s=\"1\"", "<v>" + std::to_string(40000 + small(rng) % 9000) + "</v>");
    cell(4, " t=\"b\"", r % 2 ? "<v>1</v>" : "<v>0</v>");
    cell(5, " t=\"s\"", "<v>" + std::to_string(pick(rng)) + "</v>");
    cell(6, "", "<f>A" + n + "*2</f><v>" + std::to_string(r * 2) + "</v>");
    cell(7, "", "<v>" + std::to_string(small(rng)) + "</v>");
    cell(8, " t=\"str\"", "<f>B" + n + "</f><v>" + strings[pick(rng)] + "</v>");
    cell(9, "", "<v>" + std::to_string(small(rng) * 0.25) + "</v>");
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  // The root relationships lead to the workbook, and the workbook's relationships lead to the
  // sheet and the shared strings.
  Zip z(path);
  z.add("_rels/.rels", "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" Type=\"" + kRel + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  z.add("xl/workbook.xml", "<?xml version=\"1.0\"?><workbook " + main + "><sheets><sheet name=\"数据\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  z.add("xl/_rels/workbook.xml.rels",
        "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" + kRel + "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId2\" Type=\"" + kRel + "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>");
  z.add("xl/sharedStrings.xml", sst);
  z.add("xl/worksheets/sheet1.xml", sheet);
  z.close();
}

// Objects are numbered from 1 in the order obj() is called, and each start offset is recorded for
// the xref table. Page p is object 4 + 2p and its content 5 + 2p, matching the Kids list; 300
// pages make 603 objects.
void text_pdf(const std::string& path, int pages) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto obj = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  // 1 catalog, 2 pages, 3 font, then page/content pairs.
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int p = 0; p < pages; ++p) kids += std::to_string(4 + 2 * p) + " 0 R ";
  obj("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int p = 0; p < pages; ++p) {
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
        std::to_string(5 + 2 * p) + " 0 R >>");
    // Helvetica at 10 points with 14-point leading, starting at (50, 750). Each of the 50 lines is
    // shown with Tj and followed by a move to the next line with T*.
    std::string content = "BT /F1 10 Tf 14 TL 50 750 Td\n";
    for (int line = 0; line < 50; ++line) {
      std::string text;
      while (text.size() < 90) text += word().size() > 6 ? "report " : "data ";
      text += "line " + std::to_string(line);
      content += "(" + text + ") Tj T*\n";
    }
    content += "ET";
    // Length is the byte count of the content alone, without the newlines around it.
    obj("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  size_t xref = out.size();
  // Entry 0 is the free-list head, then one 20-byte entry per object with its offset padded to ten
  // digits; the size counts the objects plus that entry.
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  char buf[32];
  for (size_t off : offsets) {
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << out;
}

// i / 50 puts 50 files in each topic folder and i / 2500 puts 50 topics in each area, e.g. i =
// 2549 gives area-1/topic-50/note-2549.pdf. A folder is created at its first file, which works
// because files fill folders in order. Every tenth file is a .pdf, and each file holds a one-line
// heading.
void vault(const std::string& dir, int files) {
  namespace fs = std::filesystem;
  for (int i = 0; i < files; ++i) {
    // 50 files per folder, folders two levels deep, a few non-Markdown files.
    std::string folder = dir + "/area-" + std::to_string(i / 2500) + "/topic-" + std::to_string(i / 50);
    if (i % 50 == 0) fs::create_directories(folder);
    std::string name = folder + "/note-" + std::to_string(i) + (i % 10 == 9 ? ".pdf" : ".md");
    std::ofstream(name) << "# " << i << "\n";
  }
  fs::create_directories(dir + "/.obsidian");
  std::ofstream(dir + "/.obsidian/app.json") << "{}";
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, vaultDir;
  // The file count only matters when --vault is given.
  int files = 50000;
  // Unknown arguments, and options with no value after them, are ignored.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) out = argv[++i];
    else if (a == "--seed" && i + 1 < argc) rng.seed(std::strtoull(argv[++i], nullptr, 10));
    else if (a == "--vault" && i + 1 < argc) vaultDir = argv[++i];
    else if (a == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
  }
  // Exit code 2 unless at least one of --out or --vault is given.
  if (out.empty() && vaultDir.empty()) {
    std::fprintf(stderr, "usage: gen_documents --out DIR [--seed S] [--vault DIR --files N]\n");
    return 2;
  }
  // The four documents are made in this order, so with a given seed each gets the same random
  // draws every time.
  if (!out.empty()) {
    std::filesystem::create_directories(out);
    text_docx(out + "/text_200_pages.docx");
    tables_docx(out + "/tables_images.docx");
    sheet_xlsx(out + "/sheet_50000x10.xlsx");
    text_pdf(out + "/text_300_pages.pdf", 300);
  }
  if (!vaultDir.empty()) vault(vaultDir, files);
  return 0;
}
