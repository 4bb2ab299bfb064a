// `htmlToMarkdown`: the system's own HTML-to-Markdown rules, used for Word
// documents (through their HTML form) and for any other HTML source.
//
// Relative link and image targets are made absolute against the document's
// base address: the `baseUrl` argument when given, else the document's own
// `<base href>` when that is absolute. Without either there is no base, and
// relative targets (such as the "#footnote-1" links of converted Word
// documents) are kept as written, which keeps them meaningful inside the
// Markdown instead of pointing at an invented location.
// Thread: any (pure function).
#pragma once

#include <string>
#include <string_view>

namespace orlinde {

// Throws DocumentError ("DOCUMENT_TOO_LARGE") when nesting or repetition
// would expand the Markdown far beyond the size of the HTML.
std::string htmlToMarkdown(std::string_view html, std::string_view baseUrl = {});

// A link or image target as a valid Markdown link target. An absolute
// address is written as a browser serialises it: scheme and host in lower
// case (international host names in their ASCII form), the scheme's default
// port dropped, dot segments removed, spaces, controls and non-ASCII bytes
// percent-encoded. A relative target keeps its text, with spaces and
// controls percent-encoded. Unbalanced parentheses are percent-encoded.
std::string link_target(std::string_view url);

// RFC 3986 reference resolution (section 5.2), without further normalisation.
// An empty or non-absolute base leaves `reference` unchanged.
std::string resolve_reference(std::string_view base, std::string_view reference);

}  // namespace orlinde
