// The stored forms of the knowledge index's documents: one record per
// document, the JSON object {id, title, content} (what the index writes), and
// the older single value, one JSON array of such objects (read once and
// migrated). A large vault stores over a hundred megabytes, so both
// directions are written by hand instead of through a DOM.
// Thread: any (pure functions).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/document.hpp"

namespace orlinde {

std::string encode_knowledge_documents(const std::vector<DocumentPtr>& docs);
// The same text handed to `sink` in pieces, and its exact length.
void encode_knowledge_documents(const std::vector<DocumentPtr>& docs,
                                const std::function<void(std::string_view)>& sink);
uint64_t encoded_knowledge_documents_size(const std::vector<DocumentPtr>& docs);
// nullopt when the text is not JSON, not an array, or holds a record that is
// not an object with a text `id` (title and content: text, or absent/null
// for empty). Unknown members are ignored.
std::optional<std::vector<DocumentPtr>> decode_knowledge_documents(std::string_view json);
// The same, pulling the text in pieces: `read(buffer, capacity)` fills the
// buffer with the next bytes and returns how many (0 at the end). Each
// record goes to `onDocument` as soon as it is read; false when the text
// turns out invalid (records before the fault have been handed on).
using KnowledgeTextSource = std::function<size_t(char*, size_t)>;
bool decode_knowledge_documents(const KnowledgeTextSource& read, const std::function<void(DocumentPtr)>& onDocument);

// One document as its stored record.
std::string encode_knowledge_document(const KnowledgeDocument& doc);
// Null when `json` is not one record as `decode_knowledge_documents` reads them.
DocumentPtr decode_knowledge_document(std::string_view json);

void append_json_string(std::string& out, std::string_view text);

}  // namespace orlinde
