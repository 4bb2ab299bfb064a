// @mentions in chat text. One scanner serves both the engine (who is
// addressed) and the page (which runs of text to colour), so both always
// agree on where a mention begins and ends.
//
// A mention is "@" followed by the shortest run of non-space characters that
// is followed by white space, one of , ， 。 ！ ？ . ! ? or the end of the text.
// White space is JavaScript's (U+3000, U+00A0, U+FEFF ... count), so
// ‘@小黑　看看’ with an ideographic space names 小黑. Matches do not overlap;
// the scan resumes after each one. Linear in the length of the text; bytes
// that are not valid UTF-8 count as ordinary characters.
// Thread: any.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace orlinde {

struct MentionMatch {
  size_t begin = 0;  // byte offset of the "@"
  size_t end = 0;    // one past the token's last byte
  std::string_view token(std::string_view text) const { return text.substr(begin + 1, end - begin - 1); }
};

// Calls `fn` for each mention in order of appearance.
void for_each_mention(std::string_view text, const std::function<void(const MentionMatch&)>& fn);
std::vector<MentionMatch> find_mentions(std::string_view text);

// Who may be named: the roster's members, or any other list of the same shape.
struct MentionCandidate {
  std::string_view id;
  std::string_view name;    // Chinese display name
  std::string_view nameEn;  // English display name
  std::string_view color;
};

// The first candidate whose id, name or English name equals `token`, ASCII
// letters compared without case; -1 when none does.
int match_candidate(std::string_view token, std::span<const MentionCandidate> candidates);

// The ids named in `text`, in order of appearance, repeats kept; tokens that
// name nobody are dropped.
std::vector<std::string> parse_mentions(std::string_view text, std::span<const MentionCandidate> candidates);

// `text` cut for display into segments, in order:
//   {"kind":"text","text":...}
//   {"kind":"mention","text":"@" + name,"agentId":id,"color":c}   a member
//   {"kind":"mention","text":the match unchanged,"agentId":null}   anyone else
//   {"kind":"break"}                                              a line feed
// The page draws each as a text node (or a line break), never as markup.
Json mention_segments(std::string_view text, std::span<const MentionCandidate> candidates);

// `html` (a rendered reply: escaped text between tags) with each mention in
// its text wrapped in <strong class="group-msg__mention" data-agent=id> and
// the member's name, or in <strong class="group-msg__mention
// group-msg__mention--unknown"> for anyone else. Text inside code, pre and
// links is left alone.
std::string mark_mentions_html(std::string_view html, std::span<const MentionCandidate> candidates);

}  // namespace orlinde
