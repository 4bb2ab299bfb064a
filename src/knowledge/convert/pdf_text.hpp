// PDF text through poppler's text layout: for each page, its text items in
// content order joined by one space and trimmed; empty pages dropped; pages
// joined by a blank line; ligatures unfolded. A PDF encrypted with an empty
// user password opens; one that needs a password fails with
// "DOCUMENT_ENCRYPTED"; one whose drawing passes the work limits (forms drawn
// inside forms, characters) fails with "DOCUMENT_TOO_LARGE". Predefined CJK
// CMaps come from poppler-data.
// Thread: any (poppler documents are not shared between calls).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orlinde {

// Silences poppler's console diagnostics. Called once, before the first PDF.
void init_pdf_reader();

// The text of each page (numbered from 1 by position): its words in reading
// order joined by one space, untrimmed.
std::vector<std::string> pdf_page_texts(std::string_view bytes);
// Throws DocumentError for damaged or locked documents.
std::string pdf_to_markdown(std::string_view bytes);

}  // namespace orlinde
