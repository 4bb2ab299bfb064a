/*
 * Reads an XLSX package. run() parses the workbook part to find the worksheet parts and the
 * shared-strings part; then sheets() or markdown() stream each worksheet through XmlPull into
 * cells, which are sorted, deduplicated and rendered as rows or as a Markdown table. Shared
 * strings are loaded once, on the first cell that refers to one, and each such cell keeps only an
 * index. cType_ carries the current cell's type from the streaming loop to cellText. Limits on
 * rows, columns, cells, shared strings and output size turn an oversized or damaged workbook into
 * a DocumentError.
 */
#include "knowledge/convert/xlsx_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>

#include "knowledge/convert/document_error.hpp"
#include "knowledge/convert/ooxml_package.hpp"
#include "knowledge/convert/safe_xml.hpp"
#include "knowledge/convert/text_util.hpp"
#include "knowledge/convert/xml_pull.hpp"

namespace orlinde {
namespace {

// " | " repeated, to write a run of empty cells at once.
const std::string kSeparators = [] {
  std::string s;
  for (int i = 0; i < 1024; ++i) s += " | ";
  return s;
}();

// Excel's own bounds: a reference beyond them is damage, not data.
constexpr uint32_t kMaxRows = 1'048'576;
constexpr uint32_t kMaxCols = 16'384;
// Cells held per sheet (valued ones, and the padding of sparse rows). Far
// beyond what a knowledge index can use, and keeps a hostile sheet within a
// few hundred MB.
constexpr uint64_t kMaxCells = 2'000'000;

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Strings in OOXML escape control characters as _xHHHH_. The result is
// valid UTF-8 whatever the file holds.
std::string unescape_ooxml(std::string s) {
  if (s.find("_x") == std::string::npos) return repair_utf8(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is exactly "_x", four hex digits and "_", and from_chars must consume all four
    // digits, so "_x00G1_" is copied as written while "_x000D_" becomes a carriage return.
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      unsigned v = 0;
      auto r = std::from_chars(s.data() + i + 2, s.data() + i + 6, v, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 6) {
        if (v < 0x80) {
          out.push_back(static_cast<char>(v));
        } else if (v < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (v >> 6)));
          out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | (v >> 12)));
          out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        }
        i += 6;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return repair_utf8(out);
}

// A proleptic Gregorian day count from year, month and day, with each year starting in March so
// that a leap day falls at its end; only differences between two counts are used here.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// An ISO 8601 date cell (t="d") as the serial day number Excel would store.
std::optional<double> iso_to_serial(const std::string& s, bool date1904) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double sec = 0;
  // Only the date part is required. A time after 'T' is optional, and any field sscanf cannot read
  // stays zero.
  if (std::sscanf(s.c_str(), "%d-%d-%d", &y, &mo, &d) != 3 || mo < 1 || mo > 12 || d < 1 || d > 31)
    return std::nullopt;
  size_t t = s.find('T');
  if (t != std::string::npos) std::sscanf(s.c_str() + t + 1, "%d:%d:%lf", &h, &mi, &sec);
  // Days are counted from day 0 of the chosen date system, so that day itself gives serial 0 and
  // each later day adds one, before the adjustment below.
  int64_t days = days_from_civil(y, mo, d) - days_from_civil(date1904 ? 1904 : 1899, date1904 ? 1 : 12,
                                                               date1904 ? 1 : 30);
  // Excel counts the fictitious 1900-02-29, so serials before March 1900 are one lower.
  if (!date1904 && days < 61) days -= 1;
  // The time of day adds a fraction of a day: 12:00:00 adds 0.5.
  return static_cast<double>(days) + (h * 3600 + mi * 60 + sec) / 86400.0;
}

// Column letters count in base 26 with A as 1, at most three letters, followed by a row number
// from 1. "AB12" gives column 27 and row 11, both zero-based. A missing column, a zero row or any
// trailing text fails.
bool parse_ref(std::string_view ref, uint32_t& row, uint32_t& col) {
  size_t i = 0;
  uint32_t c = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    c = c * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (++i > 3) return false;
  }
  if (i == 0) return false;
  uint32_t r = 0;
  auto res = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  if (res.ec != std::errc() || res.ptr != ref.data() + ref.size() || r == 0) return false;
  row = r - 1;
  col = c - 1;
  return true;
}

// One valued cell at a zero-based row and column; text stays empty when shared holds an index into
// the reader's shared_ list.
struct Cell {
  uint32_t row, col;
  std::string text;
  // A shared string is referred to, not copied: one string may fill
  // thousands of cells.
  int64_t shared = -1;
};

// A sheet's cells in row and column order, one per position, and the empty
// cells and rows its table needs between them.
struct SheetCells {
  std::string name;
  std::vector<Cell> cells;
  // The smallest column over all cells, used as the left edge of every row.
  uint32_t minCol = 0;
};

class XlsxReader {
 public:
  explicit XlsxReader(std::string_view bytes) : pkg_(bytes, "XLSX") {}

  // Reads the workbook part: the sheets and where their parts are.
  void run() {
    // The workbook part is found through the package's main relationship, with the usual path as
    // fallback. The workbook's own relationships name the shared-strings part and each sheet's
    // part.
    std::string wbPart = pkg_.mainPart("/officeDocument", "xl/workbook.xml");
    std::string wbText = pkg_.require(wbPart);
    auto rels = pkg_.relationships(wbPart);
    for (auto& [id, rel] : rels)
      if (!rel.external && ends_with(rel.type, "/sharedStrings")) sharedPart_ = rel.target;
    if (sharedPart_.empty()) sharedPart_ = "xl/sharedStrings.xml";

    struct SheetRef {
      std::string name, target;
    };
    std::vector<SheetRef> refs;
    {
      pugi::xml_document wb;
      parse_xml_part(wb, wbText, wbPart);
      pugi::xml_node root = wb.document_element();
      if (pugi::xml_node pr = child_local(root, "workbookPr")) {
        std::string v = attr_local(pr, "date1904").value();
        date1904_ = v == "1" || v == "true";
      }
      for (pugi::xml_node s : child_local(root, "sheets").children()) {
        if (std::string(local_name(s)) != "sheet") continue;
        // The literal "r:id" is tried first; attr_local then finds an id attribute under any other
        // prefix.
        std::string rid = s.attribute("r:id").value();
        if (rid.empty()) rid = attr_local(s, "id").value();
        auto it = rels.find(rid);
        // A sheet whose relationship is missing or external fails the whole workbook.
        if (it == rels.end() || it->second.external)
          throw DocumentError("XLSX 文件已损坏: 工作表 " + std::string(s.attribute("name").value()) + " 没有对应部件");
        // Chart sheets hold no cells.
        if (!ends_with(it->second.type, "/worksheet")) continue;
        refs.push_back({repair_utf8(s.attribute("name").value()), it->second.target});
      }
    }
    for (auto& ref : refs) refs_.push_back({ref.name, ref.target});
  }

  // The sheets' rows, with their texts copied out.
  std::vector<XlsxSheet> sheets() {
    std::vector<XlsxSheet> out;
    for (auto& [name, part] : refs_) {
      SheetCells sc = sheet(name, part);
      XlsxSheet xs;
      xs.name = sc.name;
      // Each row vector is resized up to the column of its latest cell, so the gaps before a cell
      // become empty strings and a blank row stays empty.
      forEachRow(sc, [&](const Cell* begin, const Cell* end) {
        auto& row = xs.rows.emplace_back();
        for (const Cell* c = begin; c != end; ++c) {
          row.resize(c->col - sc.minCol + 1);
          row.back() = textOf(*c);
        }
      });
      out.push_back(std::move(xs));
    }
    return out;
  }

  // The Markdown of every sheet with rows, one sheet in memory at a time.
  std::string markdown() {
    std::string out;
    bool first = true;
    for (auto& [name, part] : refs_) {
      SheetCells sc = sheet(name, part);
      // A sheet with no valued cells gets no heading and no table.
      if (sc.cells.empty()) continue;
      if (!first) out += "\n";
      first = false;
      out += "## " + sc.name + "\n\n";
      bool header = true;
      forEachRow(sc, [&](const Cell* begin, const Cell* end) {
        out += "| ";
        uint32_t col = sc.minCol;
        for (const Cell* c = begin; c != end; ++c) {
          // The separators of the empty cells before this one, and its own.
          size_t seps = c->col - col + (col == sc.minCol ? 0 : 1);
          for (size_t n; seps > 0; seps -= n) {
            n = std::min<size_t>(seps, kSeparators.size() / 3);
            out.append(kSeparators.data(), 3 * n);
          }
          col = c->col + 1;
          out += textOf(*c);
        }
        out += " |\n";
        // The size is checked after each row, so the output can pass kMaxMarkdownBytes by up to
        // one row before the throw.
        if (out.size() > kMaxMarkdownBytes)
          throw DocumentError("XLSX 工作簿转换后的文本过大", "DOCUMENT_TOO_LARGE");
        if (header) {
          // The separator row comes after the first row and spans up to that row's last cell. The
          // first row is never blank, because forEachRow starts at the first cell's row.
          size_t n = begin == end ? 0 : (end - 1)->col - sc.minCol + 1;
          out += "| ";
          for (size_t i = 0; i < n; ++i) out += i ? " | ---" : "---";
          out += " |\n";
          header = false;
        }
      });
    }
    return out;
  }

 private:
  const std::string& textOf(const Cell& c) const { return c.shared >= 0 ? shared_[c.shared] : c.text; }

  // Calls `row(begin, end)` for every row of the used range in order, blank
  // rows with an empty range.
  template <typename F>
  void forEachRow(const SheetCells& sc, F row) {
    if (sc.cells.empty()) return;
    const Cell* c = sc.cells.data();
    const Cell* end = c + sc.cells.size();
    // Row numbers count up from the first cell's row. Since the cells are sorted, a row number
    // with no cells yields begin == end.
    for (uint32_t r = c->row; c != end; ++r) {
      const Cell* begin = c;
      while (c != end && c->row == r) ++c;
      row(begin, c);
    }
  }
  void loadShared() {
    // The flag is set before reading, so the part is read at most once per reader.
    sharedLoaded_ = true;
    auto text = pkg_.zip().read(sharedPart_);
    if (!text) throw DocumentError("XLSX 文件缺少部件: " + sharedPart_ + " (单元格引用了共享字符串)");
    XmlPull x(*text, sharedPart_);
    std::string current;
    bool inSi = false;
    int skipDepth = 0;  // inside rPh (phonetic hints), whose text is not shown
    bool inT = false;
    // Only text inside a t element within an si, and outside rPh, is collected; a rich-text string
    // with several t runs is joined into one string.
    for (auto ev = x.next(); ev != XmlPull::Event::End; ev = x.next()) {
      if (ev == XmlPull::Event::StartElement) {
        if (x.name() == "si") {
          inSi = true;
          current.clear();
        } else if (x.name() == "rPh") {
          ++skipDepth;
        } else if (x.name() == "t") {
          inT = true;
        }
      } else if (ev == XmlPull::Event::EndElement) {
        if (x.name() == "si") {
          // The number of strings is capped at kMaxCells, the same cap as the cells of a sheet.
          if (shared_.size() >= kMaxCells) throw DocumentError("XLSX 共享字符串过多", "DOCUMENT_TOO_LARGE");
          shared_.push_back(unescape_ooxml(std::move(current)));
          current.clear();
          inSi = false;
        } else if (x.name() == "rPh") {
          --skipDepth;
        } else if (x.name() == "t") {
          inT = false;
        }
      } else if (ev == XmlPull::Event::Text && inSi && inT && skipDepth == 0) {
        current += x.text();
      }
    }
  }

  // The index of a cell's shared string. Every reference counts the string's
  // bytes against the document's budget, as if it were written out there.
  int64_t sharedString(const std::string& v) {
    if (!sharedLoaded_) loadShared();
    size_t index = 0;
    std::string t = trim_whitespace(v);
    // The index is the trimmed value read as a decimal number, and it must be in range: "3" picks
    // the fourth string.
    auto r = std::from_chars(t.data(), t.data() + t.size(), index);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || index >= shared_.size())
      throw DocumentError("XLSX 文件已损坏: 共享字符串索引 " + repair_utf8(v.substr(0, 32)) + " 不存在");
    pkg_.zip().charge(shared_[index].size(), sharedPart_);
    return static_cast<int64_t>(index);
  }

  SheetCells sheet(const std::string& name, const std::string& part) {
    auto text = pkg_.zip().read(part);
    if (!text) throw DocumentError("XLSX 文件缺少部件: " + part);
    std::vector<Cell> cells;
    XmlPull x(*text, part);
    bool inSheetData = false;
    // rowIndex and nextCol place rows and cells that have no r attribute. Such a row follows the
    // previous row (the first is row 0), and such a cell follows the previous cell of its row.
    uint32_t rowIndex = 0, nextCol = 0;
    bool haveRow = false;
    // Current cell.
    bool inCell = false;
    uint32_t cRow = 0, cCol = 0;
    std::string value, inlineText;
    bool hasV = false, hasIs = false, inV = false, inIsT = false;
    int rPhDepth = 0;
    for (auto ev = x.next(); ev != XmlPull::Event::End; ev = x.next()) {
      if (ev == XmlPull::Event::StartElement) {
        std::string_view n = x.name();
        if (n == "sheetData") {
          inSheetData = true;
        } else if (!inSheetData) {
          // Elements before or after sheetData are ignored.
          continue;
        } else if (n == "row") {
          const std::string* r = x.attribute("r");
          uint32_t next = haveRow ? rowIndex + 1 : 0;
          if (r) {
            uint32_t v = 0;
            auto res = std::from_chars(r->data(), r->data() + r->size(), v);
            if (res.ec != std::errc() || v == 0 || v > kMaxRows)
              throw DocumentError("XLSX 文件已损坏: 无效的行号 " + *r);
            // An explicit r sets the row number, and later rows without r count on from it.
            next = v - 1;
          }
          rowIndex = next;
          haveRow = true;
          nextCol = 0;
        } else if (n == "c") {
          inCell = true;
          cRow = rowIndex;
          cCol = nextCol;
          // A cell's own reference overrides both row and column, and later cells without r follow
          // it.
          if (const std::string* r = x.attribute("r")) {
            if (!parse_ref(*r, cRow, cCol) || cRow >= kMaxRows || cCol >= kMaxCols)
              throw DocumentError("XLSX 文件已损坏: 无效的单元格引用 " + *r);
          }
          if (cCol >= kMaxCols) throw DocumentError("XLSX 文件已损坏: 列超出范围");
          nextCol = cCol + 1;
          const std::string* t = x.attribute("t");
          // A cell with no t attribute is read as a number.
          cType_ = t ? *t : "n";
          value.clear();
          inlineText.clear();
          hasV = hasIs = false;
        } else if (inCell && n == "v") {
          inV = true;
          hasV = true;
        } else if (inCell && n == "is") {
          hasIs = true;
        } else if (inCell && hasIs && n == "rPh") {
          ++rPhDepth;
        } else if (inCell && hasIs && n == "t") {
          inIsT = true;
        }
      } else if (ev == XmlPull::Event::EndElement) {
        std::string_view n = x.name();
        if (n == "sheetData") {
          inSheetData = false;
        } else if (n == "v") {
          inV = false;
        } else if (n == "t") {
          inIsT = false;
        } else if (n == "rPh") {
          if (rPhDepth > 0) --rPhDepth;
        } else if (n == "c" && inCell) {
          inCell = false;
          // A shared cell needs t="s", a v element and no inline string. Its index is looked up
          // only here, once the whole v text has been read.
          bool isShared = cType_ == "s" && hasV && !hasIs;
          std::optional<std::string> textValue;
          // Cells with neither v nor is yield no text and are left out, so cells that carry only
          // formatting do not widen the used range.
          if (!isShared) textValue = cellText(hasV, hasIs, value, inlineText);
          if (isShared || textValue) {
            if (cells.size() >= kMaxCells) throw DocumentError("XLSX 工作表过大", "DOCUMENT_TOO_LARGE");
            if (isShared) cells.push_back({cRow, cCol, {}, sharedString(value)});
            else cells.push_back({cRow, cCol, std::move(*textValue)});
          }
        }
      } else if (ev == XmlPull::Event::Text && inCell) {
        if (inV) value += x.text();
        else if (inIsT && rPhDepth == 0) inlineText += x.text();
      }
    }
    // The part's text is freed before layout sorts the cells, so the text and the sorted cells are
    // not in memory together.
    text->clear();
    text->shrink_to_fit();
    return layout(name, std::move(cells));
  }

  std::optional<std::string> cellText(bool hasV, bool hasIs, const std::string& value,
                                      const std::string& inlineText) {
    // An inlineStr cell, or any cell with is and no v, takes the inline text; an inlineStr cell
    // without is has no value.
    if (cType_ == "inlineStr" || (hasIs && !hasV)) {
      if (!hasIs) return std::nullopt;
      return unescape_ooxml(inlineText);
    }
    if (!hasV) return std::nullopt;
    if (cType_ == "b") return std::string(value == "1" || value == "true" ? "true" : "false");
    if (cType_ == "str" || cType_ == "e") return unescape_ooxml(value);
    if (cType_ == "d") {
      if (auto serial = iso_to_serial(value, date1904_)) return format_number(*serial);
      return repair_utf8(value);
    }
    double d = 0;
    std::string trimmed = trim_whitespace(value);
    auto r = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), d);
    // Any other type is read as a number. Text that is not a whole number, such as "12abc", is
    // kept as written, while "1.50" becomes "1.5".
    if (r.ec != std::errc() || r.ptr != trimmed.data() + trimmed.size()) return repair_utf8(value);
    return format_number(d);
  }

  SheetCells layout(const std::string& name, std::vector<Cell> cells) {
    SheetCells out;
    out.name = name;
    if (cells.empty()) return out;
    // stable_sort keeps document order among cells at the same position, so keeping the last of
    // each run below keeps the later duplicate.
    std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    // A later duplicate of the same cell wins.
    size_t kept = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i + 1 < cells.size() && cells[i + 1].row == cells[i].row && cells[i + 1].col == cells[i].col) continue;
      if (kept != i) cells[kept] = std::move(cells[i]);
      ++kept;
    }
    cells.resize(kept);
    out.minCol = kMaxCols;
    for (auto& c : cells) out.minCol = std::min(out.minCol, c.col);
    // The empty cells the table writes between valued ones count as cells:
    // a few cells far apart fill whole rows.
    uint64_t padded = 0;
    // padded adds, for each cell, its gap from the previous cell (or from minCol at the start of a
    // row) plus the cell itself. Cells at columns 0 and 9999 of one row count 10000.
    for (size_t i = 0; i < cells.size(); ++i) {
      bool rowStart = i == 0 || cells[i - 1].row != cells[i].row;
      uint32_t from = rowStart ? out.minCol : cells[i - 1].col + 1;
      padded += cells[i].col - from + 1;
      if (padded > kMaxCells) throw DocumentError("XLSX 工作表过大", "DOCUMENT_TOO_LARGE");
    }
    out.cells = std::move(cells);
    return out;
  }

  OoxmlPackage pkg_;
  std::string sharedPart_;
  bool sharedLoaded_ = false;
  std::vector<std::string> shared_;
  std::vector<std::pair<std::string, std::string>> refs_;  // sheet name, part
  bool date1904_ = false;
  // The type of the cell being parsed; it is set at each c start and read by cellText.
  std::string cType_;
};

}  // namespace

// run() must be called first, because it fills the refs_ and date1904_ that sheets() and
// markdown() read.
std::vector<XlsxSheet> read_xlsx(std::string_view bytes) {
  XlsxReader reader(bytes);
  reader.run();
  return reader.sheets();
}

std::string xlsx_to_markdown(std::string_view bytes) {
  XlsxReader reader(bytes);
  reader.run();
  return reader.markdown();
}

}  // namespace orlinde
