// Finds which of a fixed set of keywords occur in a text, in one pass over
// the text whatever the number of keywords (an Aho–Corasick automaton over
// bytes). Role inference tests about 130 keywords against every note of a
// vault; testing them one by one would read each note 130 times.
// Thread: any; a built matcher is immutable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orlinde {

class KeywordMatcher {
 public:
  explicit KeywordMatcher(const std::vector<std::string>& keywords);

  // Sets `found` to one flag per keyword: whether `text` contains it.
  void match(std::string_view text, std::vector<char>& found) const;
  size_t size() const { return count_; }

 private:
  std::vector<int32_t> next_;    // state * 256 + byte -> state
  std::vector<int32_t> outHead_;  // state -> first entry in outList_, or -1
  std::vector<std::pair<int32_t, int32_t>> outList_;  // (keyword, next entry)
  size_t count_;
};

}  // namespace orlinde
