// The dictionary's prefix and edit-distance lookups against brute force over
// a vocabulary that mixes ASCII, accented and CJK terms, short and very long
// ones, so both the bit-parallel walk and the row walk (64+ code points) and
// every pruning decision are checked.
#include "knowledge/term_dictionary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "knowledge/tokenizer.hpp"

namespace orlinde {
namespace {

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) out.push_back(decode_utf8(s, i));
  return out;
}

uint32_t levenshtein(std::string_view a, std::string_view b) {
  const auto x = code_points(a), y = code_points(b);
  std::vector<uint32_t> prev(y.size() + 1), row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= x.size(); ++i) {
    row[0] = static_cast<uint32_t>(i);
    for (size_t j = 1; j <= y.size(); ++j)
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0u : 1u)});
    std::swap(prev, row);
  }
  return prev[y.size()];
}

struct Vocabulary {
  TermDictionary dict;
  std::vector<std::string> terms;

  std::mt19937 rng{11};
  const std::vector<std::string> alphabet = {"a", "b", "c", "d", "e", "é", "ü", "电", "站", "n"};
  std::string word(size_t len) {
    std::string w;
    for (size_t i = 0; i < len; ++i) w += alphabet[rng() % alphabet.size()];
    return w;
  }

  Vocabulary() {
    for (int i = 0; i < 3000; ++i) add(word(1 + rng() % 9));
    for (int i = 0; i < 200; ++i) add(word(10 + rng() % 20));
    // Long terms share a stem, so the row walk has near neighbours to find.
    const std::string stem = word(70);
    const auto stemPoints = code_points(stem);
    for (int i = 0; i < 40; ++i) {
      std::string t;
      const size_t at = rng() % stemPoints.size();
      for (size_t j = 0; j < stemPoints.size(); ++j) {
        if (j == at) t += word(rng() % 3);
        if (j != at || i % 2) append_utf8(t, stemPoints[j]);
      }
      add(t);
    }
    add(stem);
  }
  void add(const std::string& t) {
    if (dict.find(t) == TermDictionary::kNone) terms.push_back(t);
    EXPECT_EQ(dict.term(dict.intern(t)), t);
  }
};

void expect_lookups_match_brute_force(Vocabulary& v) {
  std::mt19937 rng(5);
  std::vector<std::string> words;
  for (int i = 0; i < 60; ++i) {
    std::string w = v.terms[rng() % v.terms.size()];
    auto cps = code_points(w);
    // Damage some queries so they are not terms themselves.
    if (i % 2 && cps.size() > 1) cps.erase(cps.begin() + static_cast<long>(rng() % cps.size()));
    if (i % 3 == 0) cps.push_back(U'x');
    std::string q;
    for (char32_t c : cps) append_utf8(q, c);
    words.push_back(q);
  }
  for (const std::string& word : words) {
    for (uint32_t d = 1; d <= 6; ++d) {
      std::map<uint32_t, uint32_t> expected, got;
      for (size_t id = 0; id < v.terms.size(); ++id) {
        const uint32_t dist = levenshtein(word, v.dict.term(static_cast<uint32_t>(id)));
        if (dist <= d) expected[static_cast<uint32_t>(id)] = dist;
      }
      v.dict.forEachWithin(word, d, [&](uint32_t id, uint32_t dist) {
        EXPECT_TRUE(got.emplace(id, dist).second) << "reported twice: " << v.dict.term(id);
      });
      ASSERT_EQ(got, expected) << "word " << word << " distance " << d;
    }
  }
}

TEST(TermDictionary, EditDistanceLookupEqualsBruteForce) {
  Vocabulary v;
  expect_lookups_match_brute_force(v);
  // Terms added after the trie was laid out are found too, before and after
  // the next rebuild.
  for (int i = 0; i < 300; ++i) v.add(v.word(1 + v.rng() % 12));
  expect_lookups_match_brute_force(v);
  for (int i = 0; i < 3000; ++i) v.add(v.word(2 + v.rng() % 8));
  expect_lookups_match_brute_force(v);
}

TEST(TermDictionary, PrefixLookupFindsEveryLongerTermWithThePrefix) {
  Vocabulary v;
  v.dict.prepare();
  for (int i = 0; i < 100; ++i) v.add(v.word(1 + v.rng() % 5));  // pending, not in the trie yet
  // Fixed cases, then terms themselves and their leading bytes (a prefix
  // that is a term of its own, one that ends the sorted list, and so on).
  std::vector<std::string> prefixes = {"a", "ab", "é", "电", "电站", "ce", "zz", "", "\xFF"};
  for (size_t id = 0; id < v.terms.size(); id += 7) {
    prefixes.push_back(v.terms[id]);
    prefixes.push_back(v.terms[id].substr(0, 1));
    prefixes.push_back(v.terms[id].substr(0, 2));
  }
  for (const std::string& prefix : prefixes) {
    std::vector<uint32_t> expected, got;
    for (size_t id = 0; id < v.terms.size(); ++id) {
      const std::string& t = v.terms[id];
      if (!prefix.empty() && t.size() > prefix.size() && t.compare(0, prefix.size(), prefix) == 0)
        expected.push_back(static_cast<uint32_t>(id));
    }
    v.dict.forEachExtension(prefix, [&](uint32_t id) { got.push_back(id); });
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << "prefix " << prefix;
  }
}

}  // namespace
}  // namespace orlinde
