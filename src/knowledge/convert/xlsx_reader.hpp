// Our XLSX reader: each sheet of a workbook, in workbook order, as rows of
// cell texts over its used range, rendered as one Markdown table per sheet.
//
// The used range is taken from the cells that hold a value (the declared
// dimension may be stale). Cell texts: strings unchanged (shared or inline),
// numbers by `format_number`, booleans "true"/"false", dates as serial day
// numbers, formulas by their cached value, errors by their code ("#DIV/0!").
// Thread: any (no shared state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orlinde {

struct XlsxSheet {
  std::string name;
  // Rows over the used range; a blank row inside it is an empty vector.
  std::vector<std::vector<std::string>> rows;
};

// Throws DocumentError for a damaged or hostile workbook.
std::vector<XlsxSheet> read_xlsx(std::string_view bytes);

// "## name", a blank line, the table, a blank line per sheet with rows;
// sheets joined with "\n". Nothing in a cell is escaped.
std::string xlsx_to_markdown(std::string_view bytes);

}  // namespace orlinde
