/*
 * Serves the interface documents embedded in the program, each held as Brotli bytes and
 * decompressed on request. content_type_for_path maps an extension to a media type, and
 * find_embedded looks up an entry by its exact path. serve_document joins these steps: it finds
 * the entry, decompresses it with brotli_decompress and, for the index page only, puts the policy
 * and invoke-key meta elements into its head with inject_into_head and html_attribute_escape.
 * Nothing here keeps state between calls.
 */
#include "host/embed/documents.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "platform/text.hpp"

namespace orlinde {

namespace {

// Brotli output size is not stored in the stream header, so decode in steps.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> in) {
  // Output is produced in 64 KiB pieces until the decoder stops asking for more room. A stream
  // that ends early leaves the result at NEEDS_MORE_INPUT, and a failed one at ERROR; both return
  // nullopt. Bytes left over after a complete stream (availIn != 0) also count as damage. The
  // decoder is destroyed before the result is checked, so no path leaks it.
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t availIn = in.size();
  const uint8_t* nextIn = in.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<uint8_t, 64 * 1024> buf;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t availOut = buf.size();
    uint8_t* nextOut = buf.data();
    r = BrotliDecoderDecompressStream(st, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - availOut);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || availIn != 0) return std::nullopt;
  return out;
}

}  // namespace

// Only the last path segment is read, and only its text after the last dot, matched through
// ascii_iequals. Examples: "/assets/app.js" gives text/javascript and "a.tar.gz" gives "gz", which
// is not listed.
std::string_view content_type_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
  };
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // The result is octet-stream when the name has no dot or ends in one ("file."). ".hidden" has
  // the extension "hidden".
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string_view ext = name.substr(dot + 1);
    for (const auto& [e, type] : kTypes) {
      if (ascii_iequals(e, ext)) return type;
    }
  }
  return "application/octet-stream";
}

// This is a linear scan with an exact byte comparison, and the first matching entry wins. "/" and
// paths that carry a query string find nothing.
const EmbeddedFile* find_embedded(EmbeddedTable table, std::string_view path) {
  for (const EmbeddedFile& f : table) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::optional<std::string> load_embedded(EmbeddedTable table, std::string_view path) {
  const EmbeddedFile* f = find_embedded(table, path);
  if (!f) return std::nullopt;
  return brotli_decompress(f->brotliBytes);
}

std::string_view content_security_policy() {
  // Styles may be inline because the interface sets element styles; scripts
  // may not: a model reply must never be able to run as script.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
}

// Only these four characters change: "a&'b" becomes "a&amp;'b". The result is meant for
// double-quoted attributes only.
std::string html_attribute_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Each '<' is tested as the start of a head tag. "<head>" and "<HEAD lang=en>" qualify, and the
// snippet goes after the tag's closing '>'.
std::string inject_into_head(std::string html, std::string_view snippet) {
  for (size_t pos = 0; (pos = html.find('<', pos)) != std::string::npos; ++pos) {
    if (pos + 5 > html.size() || !ascii_iequals(std::string_view(html).substr(pos + 1, 4), "head")) continue;
    char next = pos + 5 < html.size() ? html[pos + 5] : '\0';
    // The character after "head" must be '>' or whitespace, so "<header>" and "<heading" are
    // skipped.
    if (next != '>' && !std::isspace(static_cast<unsigned char>(next))) continue;  // <header>
    size_t close = html.find('>', pos);
    // A head tag with no closing '>' stops the search, and the snippet then goes at the start of
    // the document.
    if (close == std::string::npos) break;
    html.insert(close + 1, snippet);
    return html;
  }
  html.insert(0, snippet);
  return html;
}

// "" and "/" both mean "/index.html". A missing entry answers 404 and a damaged entry 500, both
// with plain-text bodies.
ServedDocument serve_document(EmbeddedTable table, std::string_view path, std::string_view invokeKey) {
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedFile* f = find_embedded(table, path);
  if (!f) return {404, "text/plain; charset=utf-8", "Not found"};
  std::optional<std::string> bytes = brotli_decompress(f->brotliBytes);
  if (!bytes) return {500, "text/plain; charset=utf-8", "Damaged document"};
  ServedDocument doc{200, std::string(f->contentType), std::move(*bytes)};
  // Only the index page gets the meta elements. Both values are attribute-escaped, so a key that
  // contains '"' cannot end the content attribute.
  if (path == "/index.html") {
    std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                       html_attribute_escape(content_security_policy()) +
                       "\"><meta name=\"orlinde-invoke-key\" content=\"" + html_attribute_escape(invokeKey) + "\">";
    doc.body = inject_into_head(std::move(doc.body), meta);
  }
  return doc;
}

}  // namespace orlinde
