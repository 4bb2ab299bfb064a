// The knowledge index on disk: one binary file in the data folder holding
// what loading needs without tokenizing — the documents, the terms and the
// postings (`KnowledgeIndex::Image`) — so a start reads it in one pass
// instead of rebuilding the index from the documents' text. It is also where
// the documents' text is kept: the store holds only what changed after the
// file was written.
//
// Layout (integers little-endian): the magic "ORLKIDX\x1a", the format
// version (u32), 4 zero bytes, the payload's length (u64) and its XXH3-64
// checksum (u64); then the payload: the generation it was written for
// (varint), one more than the last record position it covers (varint), the
// documents (count; per document id and title as length and bytes, the
// length of its content, then its two field lengths), the terms (count;
// length and bytes each, in byte order), per field the postings (their total,
// then per term a count, then per posting the gap to the previous document number and the count of
// occurrences), and last the documents' contents, one after another, in
// document order. Varints are LEB128.
//
// The file is written to a temporary name beside it, flushed to disk and
// renamed over the old one, so a crash leaves either file whole. A file that
// is missing, of another version, truncated, failing its checksum or
// inconsistent is refused, never half read. A file read from disk is mapped,
// and the contents are views into the mapping (which they keep alive): a
// start copies no text.
// Thread: any (no shared state).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/index.hpp"

namespace orlinde {

inline constexpr uint32_t kIndexFileVersion = 2;

struct IndexFileContents {
  uint64_t generation = 0;
  // The last record position whose change the file holds (-1: none).
  int64_t covered = -1;
  KnowledgeIndex::Image image;
};

// Throws Error (code "INDEX_FILE_WRITE") when the file cannot be written;
// the earlier file then stays as it was.
void write_index_file(const std::string& path, const KnowledgeIndex::Image& image, int64_t covered,
                      uint64_t generation);
// The contents of `bytes`; nullopt when they are not a whole, sound file.
// With `keep`, the documents' contents are views into `bytes`, which `keep`
// holds; without, they are copies.
std::optional<IndexFileContents> parse_index_file(std::string_view bytes, std::shared_ptr<const void> keep = {});
// A file around `payload` with a matching header (tests and the fuzz
// target, so that damaged payloads get past the checksum).
std::string wrap_index_payload(std::string_view payload);
// The documents' contents of the sound file of `generation` at `path`, in
// document order, as views into its mapping (the terms and postings are
// neither read nor checked beyond the checksum); nullopt otherwise.
std::optional<std::vector<DocumentText>> map_index_texts(const std::string& path, uint64_t generation);
// Reads the regular file at `path` (mapped, not copied); nullopt when it is
// missing, not a regular file or not sound.
std::optional<IndexFileContents> read_index_file(const std::string& path);

}  // namespace orlinde
