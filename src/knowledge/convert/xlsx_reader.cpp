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

// Strings in OOXML escape control characters as _xHHHH_.
std::string unescape_ooxml(std::string s) {
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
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
  if (std::sscanf(s.c_str(), "%d-%d-%d", &y, &mo, &d) != 3 || mo < 1 || mo > 12 || d < 1 || d > 31)
    return std::nullopt;
  size_t t = s.find('T');
  if (t != std::string::npos) std::sscanf(s.c_str() + t + 1, "%d:%d:%lf", &h, &mi, &sec);
  int64_t days = days_from_civil(y, mo, d) - days_from_civil(date1904 ? 1904 : 1899, date1904 ? 1 : 12,
                                                               date1904 ? 1 : 30);
  // Excel counts the fictitious 1900-02-29, so serials before March 1900 are one lower.
  if (!date1904 && days < 61) days -= 1;
  return static_cast<double>(days) + (h * 3600 + mi * 60 + sec) / 86400.0;
}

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

struct Cell {
  uint32_t row, col;
  std::string text;
};

class XlsxReader {
 public:
  explicit XlsxReader(std::string_view bytes) : pkg_(bytes, "XLSX") {}

  std::vector<XlsxSheet> run() {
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
        std::string rid = s.attribute("r:id").value();
        if (rid.empty()) rid = attr_local(s, "id").value();
        auto it = rels.find(rid);
        if (it == rels.end() || it->second.external)
          throw DocumentError("XLSX 文件已损坏: 工作表 " + std::string(s.attribute("name").value()) + " 没有对应部件");
        // Chart sheets hold no cells.
        if (!ends_with(it->second.type, "/worksheet")) continue;
        refs.push_back({repair_utf8(s.attribute("name").value()), it->second.target});
      }
    }
    std::vector<XlsxSheet> sheets;
    for (auto& ref : refs) sheets.push_back(sheet(ref.name, ref.target));
    return sheets;
  }

 private:
  void loadShared() {
    sharedLoaded_ = true;
    auto text = pkg_.zip().read(sharedPart_);
    if (!text) throw DocumentError("XLSX 文件缺少部件: " + sharedPart_ + " (单元格引用了共享字符串)");
    XmlPull x(*text, sharedPart_);
    std::string current;
    bool inSi = false;
    int skipDepth = 0;  // inside rPh (phonetic hints), whose text is not shown
    bool inT = false;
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

  const std::string& sharedString(const std::string& v) {
    if (!sharedLoaded_) loadShared();
    size_t index = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), index);
    if (r.ec != std::errc() || index >= shared_.size())
      throw DocumentError("XLSX 文件已损坏: 共享字符串索引 " + v + " 不存在");
    return shared_[index];
  }

  XlsxSheet sheet(const std::string& name, const std::string& part) {
    auto text = pkg_.zip().read(part);
    if (!text) throw DocumentError("XLSX 文件缺少部件: " + part);
    std::vector<Cell> cells;
    XmlPull x(*text, part);
    bool inSheetData = false;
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
          continue;
        } else if (n == "row") {
          const std::string* r = x.attribute("r");
          uint32_t next = haveRow ? rowIndex + 1 : 0;
          if (r) {
            uint32_t v = 0;
            auto res = std::from_chars(r->data(), r->data() + r->size(), v);
            if (res.ec != std::errc() || v == 0 || v > kMaxRows)
              throw DocumentError("XLSX 文件已损坏: 无效的行号 " + *r);
            next = v - 1;
          }
          rowIndex = next;
          haveRow = true;
          nextCol = 0;
        } else if (n == "c") {
          inCell = true;
          cRow = rowIndex;
          cCol = nextCol;
          if (const std::string* r = x.attribute("r")) {
            if (!parse_ref(*r, cRow, cCol) || cRow >= kMaxRows || cCol >= kMaxCols)
              throw DocumentError("XLSX 文件已损坏: 无效的单元格引用 " + *r);
          }
          if (cCol >= kMaxCols) throw DocumentError("XLSX 文件已损坏: 列超出范围");
          nextCol = cCol + 1;
          const std::string* t = x.attribute("t");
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
          if (auto textValue = cellText(hasV, hasIs, value, inlineText)) {
            if (cells.size() >= kMaxCells) throw DocumentError("XLSX 工作表过大", "DOCUMENT_TOO_LARGE");
            cells.push_back({cRow, cCol, std::move(*textValue)});
          }
        }
      } else if (ev == XmlPull::Event::Text && inCell) {
        if (inV) value += x.text();
        else if (inIsT && rPhDepth == 0) inlineText += x.text();
      }
    }
    text->clear();
    text->shrink_to_fit();
    return layout(name, std::move(cells));
  }

  std::optional<std::string> cellText(bool hasV, bool hasIs, const std::string& value,
                                      const std::string& inlineText) {
    if (cType_ == "inlineStr" || (hasIs && !hasV)) {
      if (!hasIs) return std::nullopt;
      return unescape_ooxml(inlineText);
    }
    if (!hasV) return std::nullopt;
    if (cType_ == "s") return sharedString(value);
    if (cType_ == "b") return std::string(value == "1" || value == "true" ? "true" : "false");
    if (cType_ == "str" || cType_ == "e") return unescape_ooxml(value);
    if (cType_ == "d") {
      if (auto serial = iso_to_serial(value, date1904_)) return format_number(*serial);
      return repair_utf8(value);
    }
    double d = 0;
    std::string trimmed = trim_whitespace(value);
    auto r = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), d);
    if (r.ec != std::errc() || r.ptr != trimmed.data() + trimmed.size()) return repair_utf8(value);
    return format_number(d);
  }

  XlsxSheet layout(const std::string& name, std::vector<Cell> cells) {
    XlsxSheet out;
    out.name = name;
    if (cells.empty()) return out;
    std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    uint32_t minRow = cells.front().row, maxRow = cells.back().row;
    uint32_t minCol = kMaxCols;
    for (auto& c : cells) minCol = std::min(minCol, c.col);
    uint64_t padded = 0;
    out.rows.resize(maxRow - minRow + 1);
    for (size_t i = 0; i < cells.size(); ++i) {
      // A later duplicate of the same cell wins.
      if (i + 1 < cells.size() && cells[i + 1].row == cells[i].row && cells[i + 1].col == cells[i].col) continue;
      auto& row = out.rows[cells[i].row - minRow];
      size_t col = cells[i].col - minCol;
      if (row.size() <= col) {
        padded += col + 1 - row.size();
        if (padded > kMaxCells) throw DocumentError("XLSX 工作表过大", "DOCUMENT_TOO_LARGE");
        row.resize(col + 1);
      }
      row[col] = std::move(cells[i].text);
    }
    return out;
  }

  OoxmlPackage pkg_;
  std::string sharedPart_;
  bool sharedLoaded_ = false;
  std::vector<std::string> shared_;
  bool date1904_ = false;
  std::string cType_;
};

}  // namespace

std::vector<XlsxSheet> read_xlsx(std::string_view bytes) { return XlsxReader(bytes).run(); }

std::string xlsx_to_markdown(std::string_view bytes) {
  std::vector<XlsxSheet> sheets = read_xlsx(bytes);
  std::string out;
  bool first = true;
  auto row_line = [&](const std::vector<std::string>& row) {
    out += "| ";
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += " | ";
      out += row[i];
    }
    out += " |\n";
  };
  for (const XlsxSheet& sheet : sheets) {
    if (sheet.rows.empty()) continue;
    if (!first) out += "\n";
    first = false;
    out += "## " + sheet.name + "\n\n";
    row_line(sheet.rows[0]);
    out += "| ";
    for (size_t i = 0; i < sheet.rows[0].size(); ++i) out += i ? " | ---" : "---";
    out += " |\n";
    for (size_t r = 1; r < sheet.rows.size(); ++r) row_line(sheet.rows[r]);
  }
  return out;
}

}  // namespace orlinde
