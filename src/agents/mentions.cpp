/*
 * Finds @mentions in chat text and turns them into the three forms the program needs: matched ids,
 * display segments for the page, and HTML with each mention wrapped in a strong element. Every
 * consumer drives the one scanner, for_each_mention, which passes MentionMatch byte ranges to a
 * callback. match_candidate then resolves each token against the candidate list. mention_segments
 * and mark_mentions_html copy the text between matches unchanged, using a `done` offset so no byte
 * is emitted twice. mark_mentions_html runs the scanner only on text between tags, so a mention
 * never spans a tag.
 */
#include "agents/mentions.hpp"

#include <cctype>
#include <cstring>

#include "knowledge/convert/text_util.hpp"
#include "platform/text.hpp"

namespace orlinde {
namespace {

// True when a mention's token may end before `s[i]`: white space, one of the
// listed punctuation marks, or the end. Matching bytes instead of decoding is
// exact for valid UTF-8: no terminator begins with a continuation byte.
bool ends_token_at(std::string_view s, size_t i) {
  // Past the last byte any token may close, so a mention at the very end of the text still counts.
  if (i >= s.size()) return true;
  unsigned char c = static_cast<unsigned char>(s[i]);
  // An ASCII byte is decided here alone; the range '\t' through '\r' covers tab, line feed,
  // vertical tab, form feed and carriage return.
  if (c < 0x80) return c == ',' || c == '.' || c == '!' || c == '?' || c == ' ' || (c >= '\t' && c <= '\r');
  if (whitespace_length(s, i)) return true;
  // The remaining terminators are three-byte sequences, so with fewer than three bytes left none
  // can start here and the token runs on.
  if (i + 3 > s.size()) return false;
  unsigned char b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  if (c == 0xEF && b1 == 0xBC) return b2 == 0x8C || b2 == 0x81 || b2 == 0x9F;  // ， ！ ？
  return c == 0xE3 && b1 == 0x80 && b2 == 0x82;                                 // 。
}

}  // namespace

// memchr jumps straight to each '@'. Example: in "hi @cc, ok" the '@' is at 3 and the token starts
// at 4; ends_token_at fails at 5 and succeeds at 6 (','). The match is {3, 6}, token() gives "cc",
// and scanning resumes at 6.
void for_each_mention(std::string_view text, const std::function<void(const MentionMatch&)>& fn) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const void* at = std::memchr(text.data() + i, '@', n - i);
    if (!at) return;
    size_t a = static_cast<const char*>(at) - text.data();
    size_t j = a + 1;
    // The token needs one non-space character; without it the scan moves on
    // to the next "@".
    if (j >= n || whitespace_length(text, j)) {
      // Only the '@' itself is skipped, so "@ @cc" still finds the second mention.
      i = j;
      continue;
    }
    // The first character is taken whatever it is (‘@,’ is a mention of ",").
    size_t k = j + 1;
    while (!ends_token_at(text, k)) ++k;
    // k starts one past j, so the first token byte is never tested: "@@cc" yields one match {0, 4}
    // whose token is "@cc".
    fn(MentionMatch{a, k});
    // The next search starts at the token's end, which keeps matches from overlapping.
    i = k;
  }
}

// Empty text, or text without '@', gives an empty vector.
std::vector<MentionMatch> find_mentions(std::string_view text) {
  std::vector<MentionMatch> out;
  for_each_mention(text, [&](const MentionMatch& m) { out.push_back(m); });
  return out;
}

// The scan follows candidate order, so when two candidates share a spelling the earlier one wins;
// within one candidate the id is tried before the names. The returned index lets callers reach the
// candidate's id, name and colour.
int match_candidate(std::string_view token, std::span<const MentionCandidate> candidates) {
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (ascii_iequals(token, c.id) || ascii_iequals(token, c.name) || ascii_iequals(token, c.nameEn)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The candidate's id is stored, not the token as typed. A member mentioned twice yields its id
// twice.
std::vector<std::string> parse_mentions(std::string_view text, std::span<const MentionCandidate> candidates) {
  std::vector<std::string> ids;
  for_each_mention(text, [&](const MentionMatch& m) {
    int found = match_candidate(m.token(text), candidates);
    if (found >= 0) ids.emplace_back(candidates[found].id);
  });
  return ids;
}

namespace {

// Splits a run at line feeds into text and break segments. The bound `start <= size` still reaches
// the part after a final line feed, and that empty part is skipped. "a\nb" gives text, break,
// text; "\n" gives a single break; empty text gives nothing.
void push_text(Json& out, std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view piece = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!piece.empty()) out.push_back(Json{{"kind", "text"}, {"text", piece}});
    if (lf == std::string_view::npos) break;
    out.push_back(Json{{"kind", "break"}});
    start = lf + 1;
  }
}

}  // namespace

// `done` marks the end of what was already emitted. Text before each match goes through push_text,
// the match becomes a mention segment, and the rest is flushed after the scan.
Json mention_segments(std::string_view text, std::span<const MentionCandidate> candidates) {
  Json out = Json::array();
  size_t done = 0;
  for_each_mention(text, [&](const MentionMatch& m) {
    push_text(out, text.substr(done, m.begin - done));
    int found = match_candidate(m.token(text), candidates);
    if (found >= 0) {
      const auto& c = candidates[found];
      // The segment shows '@' and the candidate's name, so a mention made by id or English name is
      // displayed under the name.
      out.push_back(Json{{"kind", "mention"},
                         {"text", "@" + std::string(c.name)},
                         {"agentId", c.id},
                         {"color", c.color}});
    } else {
      // An unknown mention keeps the exact matched bytes, '@' included; the null agentId tells the
      // page it names nobody.
      out.push_back(Json{{"kind", "mention"}, {"text", text.substr(m.begin, m.end - m.begin)}, {"agentId", nullptr}});
    }
    done = m.end;
  });
  // For text with no mentions, this remainder is the whole text.
  push_text(out, text.substr(done));
  return out;
}

}  // namespace orlinde

namespace orlinde {

namespace {

// Replaces the five HTML-significant characters with entities, so ids and names can go into
// attribute values and element text of the generated markup.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// The tag's name, lower-cased, and whether it closes ("</a>").
std::pair<std::string, bool> tag_name(std::string_view tag) {
  // Starts at 1 to skip the '<'. Only letters and digits form the name, so "<a href=...>" gives
  // "a" and "<!-- -->" gives an empty name that matches nothing.
  size_t i = 1;
  bool closing = i < tag.size() && tag[i] == '/';
  if (closing) ++i;
  std::string name;
  while (i < tag.size() && std::isalnum(static_cast<unsigned char>(tag[i])))
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(tag[i++])));
  return {name, closing};
}

}  // namespace

// Alternates between two kinds of piece. A tag runs from '<' through the next '>' and is copied
// unchanged. A text run goes up to the next '<' and has its mentions wrapped. `literal` counts
// open code, pre and a elements; runs inside any of them are copied as they are.
std::string mark_mentions_html(std::string_view html, std::span<const MentionCandidate> candidates) {
  std::string out;
  // The extra eighth only sizes the buffer ahead of the inserted markup.
  out.reserve(html.size() + html.size() / 8);
  int literal = 0;  // inside code, pre or a link: left as written
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      size_t end = html.find('>', i);
      // A '<' with no closing '>' takes the rest of the input as one tag, which ends the loop.
      end = end == std::string_view::npos ? html.size() : end + 1;
      std::string_view tag = html.substr(i, end - i);
      auto [name, closing] = tag_name(tag);
      // Openings count up and closings count down, never below zero. A stray "</code>" before any
      // opening therefore cannot leave the count negative and let text inside a later code element
      // be marked. Nested "<pre><code>" counts 2.
      if (name == "code" || name == "pre" || name == "a") literal += closing ? (literal > 0 ? -1 : 0) : 1;
      out += tag;
      i = end;
      continue;
    }
    size_t end = html.find('<', i);
    if (end == std::string_view::npos) end = html.size();
    std::string_view run = html.substr(i, end - i);
    if (literal > 0) {
      out += run;
    } else {
      size_t done = 0;
      // Match offsets are relative to `run`, not to `html`.
      for_each_mention(run, [&](const MentionMatch& m) {
        out += run.substr(done, m.begin - done);
        int found = match_candidate(m.token(run), candidates);
        if (found >= 0) {
          // A member is written as '@' and its escaped name, with its escaped id in data-agent;
          // the typed token is dropped.
          out += "<strong class=\"group-msg__mention\" data-agent=\"";
          append_escaped(out, candidates[found].id);
          out += "\">@";
          append_escaped(out, candidates[found].name);
          out += "</strong>";
        } else {
          // An unknown mention's bytes come from the input text, which is already escaped, so they
          // are copied without escaping again.
          out += "<strong class=\"group-msg__mention group-msg__mention--unknown\">";
          out += run.substr(m.begin, m.end - m.begin);
          out += "</strong>";
        }
        done = m.end;
      });
      out += run.substr(done);
    }
    i = end;
  }
  return out;
}

}  // namespace orlinde
