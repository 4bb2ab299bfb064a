// Feeds arbitrary bytes to the reader of the knowledge index file, both as a
// whole file and as a payload under a header whose checksum matches (so the
// payload parser sees damaged content, not only failed checksums), and fills
// an index from whatever it accepts: a file the reader takes must give an
// index that searches, writes back to the same contents and never crashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "knowledge/index.hpp"
#include "knowledge/index_file.hpp"

namespace {

void exercise(const orlinde::IndexFileContents& contents) {
  using namespace orlinde;
  KnowledgeIndex index;
  KnowledgeIndex::Image image = contents.image;
  try {
    index.restore(std::move(image));
  } catch (const std::invalid_argument&) {
    return;
  }
  index.search("a b 汉 abcd", 5);
  KnowledgeIndex::Image again = index.image();
  if (again.docs.size() != contents.image.docs.size() || again.termBytes != contents.image.termBytes ||
      again.postings[0].size() != contents.image.postings[0].size() ||
      again.postings[1].size() != contents.image.postings[1].size())
    __builtin_trap();
  // Keeping every other document must be as sound.
  std::vector<bool> keep(contents.image.docs.size());
  for (size_t i = 0; i < keep.size(); i += 2) keep[i] = true;
  KnowledgeIndex half;
  half.restore(contents.image, keep);
  half.search("a", 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orlinde;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto whole = parse_index_file(bytes)) exercise(*whole);
  if (auto wrapped = parse_index_file(wrap_index_payload(bytes))) exercise(*wrapped);
  return 0;
}
