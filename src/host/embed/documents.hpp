// The web interface stored inside the program: a table of documents, each
// compressed with Brotli at build time and decompressed when requested. Both
// hosts serve pages from here, so the invoke key and the content-security
// policy are put into the page in one place.
// Thread: any (the table is immutable).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orlinde {

struct EmbeddedFile {
  std::string_view path;         // "/index.html", "/assets/index-3f2a.js"
  std::string_view contentType;  // from the extension, fixed at build time
  std::span<const unsigned char> brotliBytes;
};

using EmbeddedTable = std::span<const EmbeddedFile>;

// Content type implied by a path's extension (application/octet-stream when unknown).
std::string_view content_type_for_path(std::string_view path);

// The entry for `path` exactly as stored ("/" is not mapped here), or null.
const EmbeddedFile* find_embedded(EmbeddedTable table, std::string_view path);

// Decompressed bytes of `path`; nullopt when the table has no such entry or
// its bytes do not decompress.
std::optional<std::string> load_embedded(EmbeddedTable table, std::string_view path);

// The policy sent with every page: scripts only from the app itself, no
// inline or evaluated script, no remote origins.
std::string_view content_security_policy();

// Inserts `snippet` right after the opening <head> tag (or at the start of
// the document when it has none).
std::string inject_into_head(std::string html, std::string_view snippet);

// Escapes text for use inside a double-quoted HTML attribute (single quotes
// stay, so a policy's 'self' reads as written).
std::string html_attribute_escape(std::string_view text);

struct ServedDocument {
  int status = 200;  // 200, 404 (no such document) or 500 (damaged entry)
  std::string contentType;
  std::string body;
};

// Answers a request for `path` (no query string): "/" answers with
// "/index.html", whose <head> receives the invoke-key meta element
// (`orlinde-invoke-key`) and the policy as a meta element.
ServedDocument serve_document(EmbeddedTable table, std::string_view path, std::string_view invokeKey);

}  // namespace orlinde
