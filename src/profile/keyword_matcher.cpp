#include "profile/keyword_matcher.hpp"

#include <deque>

namespace orlinde {

KeywordMatcher::KeywordMatcher(const std::vector<std::string>& keywords) : count_(keywords.size()) {
  // The trie, with -1 for a missing edge.
  next_.assign(256, -1);
  outHead_.assign(1, -1);
  auto add_state = [&] {
    next_.resize(next_.size() + 256, -1);
    outHead_.push_back(-1);
    return static_cast<int32_t>(outHead_.size() - 1);
  };
  for (size_t k = 0; k < keywords.size(); ++k) {
    // An empty keyword is contained in every text, but never reported as a hit
    // by the rules that use this (they skip empty keywords).
    if (keywords[k].empty()) continue;
    int32_t s = 0;
    for (unsigned char c : keywords[k]) {
      int32_t& edge = next_[static_cast<size_t>(s) * 256 + c];
      if (edge < 0) {
        int32_t made = add_state();
        next_[static_cast<size_t>(s) * 256 + c] = made;
        s = made;
      } else {
        s = edge;
      }
    }
    outList_.emplace_back(static_cast<int32_t>(k), outHead_[s]);
    outHead_[s] = static_cast<int32_t>(outList_.size() - 1);
  }
  // Breadth first: complete the transitions and chain each state's outputs
  // onto those of its failure state.
  std::vector<int32_t> fail(outHead_.size(), 0);
  std::deque<int32_t> queue;
  for (int c = 0; c < 256; ++c) {
    int32_t& edge = next_[c];
    if (edge < 0) {
      edge = 0;
    } else {
      fail[edge] = 0;
      queue.push_back(edge);
    }
  }
  // Output chains: a state's own entries, then its failure state's chain.
  while (!queue.empty()) {
    int32_t s = queue.front();
    queue.pop_front();
    // Append the failure state's chain (already complete: it is shallower).
    int32_t f = fail[s];
    if (outHead_[s] < 0) {
      outHead_[s] = outHead_[f];
    } else {
      int32_t e = outHead_[s];
      while (outList_[e].second >= 0 && outList_[e].second != outHead_[f]) e = outList_[e].second;
      if (outList_[e].second < 0) outList_[e].second = outHead_[f];
    }
    for (int c = 0; c < 256; ++c) {
      int32_t& edge = next_[static_cast<size_t>(s) * 256 + c];
      int32_t viaFail = next_[static_cast<size_t>(f) * 256 + c];
      if (edge < 0) {
        edge = viaFail;
      } else {
        fail[edge] = viaFail;
        queue.push_back(edge);
      }
    }
  }
}

void KeywordMatcher::match(std::string_view text, std::vector<char>& found) const {
  found.assign(count_, 0);
  int32_t s = 0;
  for (unsigned char c : text) {
    s = next_[static_cast<size_t>(s) * 256 + c];
    for (int32_t e = outHead_[s]; e >= 0; e = outList_[e].second) {
      // What follows a keyword in any chain is the same, so it was reported with it.
      if (found[outList_[e].first]) break;
      found[outList_[e].first] = 1;
    }
  }
}

}  // namespace orlinde
