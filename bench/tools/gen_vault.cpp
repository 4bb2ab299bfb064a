// Generates a vault of mixed Chinese/English Markdown notes for the knowledge
// index figures, and a matching query file (exact words, prefixes, misspelled
// words, Chinese words, mixed queries and one query of 26 one-letter tokens).
//   gen_vault --out DIR --notes N [--seed S] [--queries FILE] [--query-count Q]
// Notes average about 6 KB, as in the vaults the figures are quoted for.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct Generator {
  std::mt19937_64 rng;
  std::vector<std::string> words;
  std::vector<std::string> hanzi;
  std::vector<double> zipfWords, zipfHanzi;
  std::discrete_distribution<size_t> pickWord, pickHan;

  // Every draw below comes from this one seeded rng, so the same seed and the same standard
  // library give the same vault and queries only while the calls stay in this order.
  explicit Generator(uint64_t seed) : rng(seed) {
    const char* onsets[] = {"b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
                            "z", "br", "cl", "dr", "fl", "gr", "pl", "pr", "sc", "sh", "st", "str", "th", "tr", "ch"};
    const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ee", "io", "ou", "y"};
    const char* codas[] = {"", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ng", "x", "ck", "rt"};
    std::uniform_int_distribution<int> syll(1, 4);
    // 60000 made-up words of one to four onset-vowel-coda syllables; nothing removes duplicates,
    // so a word can appear under several ranks.
    for (int i = 0; i < 60000; ++i) {
      std::string w;
      for (int s = syll(rng); s > 0; --s) {
        w += onsets[rng() % std::size(onsets)];
        w += vowels[rng() % std::size(vowels)];
        w += codas[rng() % std::size(codas)];
      }
      if (rng() % 5 == 0) w += std::vector<std::string>{"ing", "tion", "er", "ed", "ly", "ment"}[rng() % 6];
      words.push_back(w);
    }
    for (int i = 0; i < 3500; ++i) {
      // Code points fall in 0x4E00 up to 0x9FA4, all needing three UTF-8 bytes; for 0x4E00 the
      // bytes come out as E4 B8 80.
      const char32_t cp = 0x4E00 + static_cast<char32_t>(rng() % (0x9FA5 - 0x4E00));
      std::string s;
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
      hanzi.push_back(s);
    }
    // Zipf weights 1/rank: the sum over 60000 words is about 11.58, so the first word is drawn
    // about 8.6% of the time; over 3500 hanzi the first is drawn about 11.4%.
    for (size_t i = 0; i < words.size(); ++i) zipfWords.push_back(1.0 / (i + 1.0));
    for (size_t i = 0; i < hanzi.size(); ++i) zipfHanzi.push_back(1.0 / (i + 1.0));
    pickWord = std::discrete_distribution<size_t>(zipfWords.begin(), zipfWords.end());
    pickHan = std::discrete_distribution<size_t>(zipfHanzi.begin(), zipfHanzi.end());
  }

  // The reference stays valid because the word and hanzi vectors never change after construction.
  const std::string& word() { return words[pickWord(rng)]; }
  const std::string& han() { return hanzi[pickHan(rng)]; }

  std::string englishSentence() {
    std::string s;
    const int n = 6 + static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      std::string w = word();
      // Every word starts with a lowercase ASCII onset, so subtracting 32 capitalises it, as 'b'
      // becomes 'B'.
      if (i == 0) w[0] = static_cast<char>(w[0] - 32);
      // Each decoration (bold, code, hyphenated pair, wiki link) comes up 1 time in 40.
      const auto r = rng() % 40;
      if (r == 0) w = "**" + w + "**";
      else if (r == 1) w = "`" + w + "`";
      else if (r == 2) w += "-" + word();
      else if (r == 3) w = "[[" + w + "]]";
      s += w;
      // The i + 1 < n check keeps a comma off the last word, right before the final punctuation.
      if (rng() % 9 == 0 && i + 1 < n) s += ',';
    }
    return s + (rng() % 6 == 0 ? "?" : ".");
  }

  std::string chineseSentence() {
    std::string s;
    const int n = 8 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      s += han();
      const auto r = rng() % 25;
      if (r == 0) s += "，";
      else if (r == 1) s += " " + word() + " ";
      else if (r == 2) s += std::to_string(rng() % 2030);
    }
    return s + "。";
  }

  std::string paragraph() {
    std::string p;
    const int n = 2 + static_cast<int>(rng() % 5);
    const bool chinese = rng() % 2 == 0;
    // Sentences stay mostly in the paragraph's language: when chinese is false, rng() % 4 == 0
    // makes both sides false, so a Chinese sentence appears only 1 time in 4.
    for (int i = 0; i < n; ++i) p += (chinese == (rng() % 4 != 0)) ? chineseSentence() : englishSentence();
    return p;
  }

  // target is a byte count; blocks are added until it is reached, so a note runs over it by up to
  // one block.
  std::string note(size_t target) {
    std::string md;
    // Nine notes in ten get a title, half of them four hanzi (12 bytes).
    if (rng() % 10 != 0) md += "# " + (rng() % 2 ? han() + han() + han() + han() : englishSentence()) + "\n\n";
    while (md.size() < target) {
      // Roughly 10% headings, 10% three-item lists, 10% code blocks and 70% paragraphs.
      const auto r = rng() % 10;
      if (r == 0) md += "## " + word() + " " + han() + han() + "\n\n";
      else if (r == 1) {
        for (int i = 0; i < 3; ++i) md += "- " + (rng() % 2 ? englishSentence() : chineseSentence()) + "\n";
        md += "\n";
      } else if (r == 2) md += "```\n" + word() + "(" + word() + ", " + word() + ")\n```\n\n";
      else md += paragraph() + "\n\n";
    }
    return md;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string out, queries;
  size_t notes = 1000, queryCount = 400;
  uint64_t seed = 7;
  // Arguments are read in pairs: a flag with no value after it is dropped, and an unknown flag
  // skips its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--out") out = argv[i + 1];
    else if (a == "--notes") notes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--queries") queries = argv[i + 1];
    else if (a == "--query-count") queryCount = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: gen_vault --out DIR --notes N [--seed S] [--queries FILE] [--query-count Q]\n");
    return 2;
  }
  Generator g(seed);
  // The .obsidian folder with an empty app.json makes the output look like an Obsidian vault.
  std::filesystem::create_directories(out + "/.obsidian");
  std::ofstream(out + "/.obsidian/app.json") << "{}";
  std::lognormal_distribution<double> size(8.52, 0.6);  // median ~5 KB, mean ~6 KB
  size_t bytes = 0;
  for (size_t i = 0; i < notes; ++i) {
    // Folders are named 0 to 39 plus a drawn word, and a repeated word reuses a folder; the note
    // index in the file name keeps file names apart.
    const std::string dir = out + "/" + std::to_string(i % 40) + "-" + g.word();
    std::filesystem::create_directories(dir);
    // Sizes are capped at 60000 bytes, far above the median.
    const std::string md = g.note(static_cast<size_t>(std::min(60000.0, size(g.rng))));
    bytes += md.size();
    std::ofstream(dir + "/" + g.word() + "-" + std::to_string(i) + ".md", std::ios::binary) << md;
  }
  if (!queries.empty()) {
    std::ofstream q(queries);
    for (size_t i = 0; i < queryCount; ++i) {
      std::string w = g.word();
      // The six kinds take turns, so the default 400 queries give 67 each of kinds 0 to 3 and 66
      // each of kinds 4 and 5.
      switch (i % 6) {
        case 0: q << w << "\n"; break;                                       // exact
        // For "bat", size / 2 is 1, raised to 2, giving "ba".
        case 1: q << w.substr(0, std::max<size_t>(2, w.size() / 2)) << "\n"; break;  // prefix
        case 2: {                                                            // misspelled
          // "brandt" loses index 3 and becomes "bradt"; words of four bytes or fewer get an extra
          // 'e' instead.
          if (w.size() > 4) w.erase(w.size() / 2, 1);
          else w += "e";
          q << w << "\n";
          break;
        }
        case 3: q << g.han() << g.han() << "\n"; break;                      // Chinese word
        case 4: q << g.word() << " " << g.word() << " " << g.han() << g.han() << "\n"; break;
        default: q << g.han() << g.han() << g.han() << " " << g.word() << "\n"; break;
      }
    }
    // This extra line makes the file queryCount + 1 lines long.
    q << "a b c d e f g h i j k l m n o p q r s t u v w x y z\n";
  }
  // The total counts only note bytes, in units of 2^20.
  std::fprintf(stderr, "gen_vault: %zu notes, %.1f MB of Markdown\n", notes, bytes / 1048576.0);
  return 0;
}
