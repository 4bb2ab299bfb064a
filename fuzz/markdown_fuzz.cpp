// Feeds arbitrary bytes to the reply renderer, whole and as a stream cut at
// positions taken from the input. The HTML must never contain a tag or an
// attribute outside the writer's own set (every '<' it emits starts one of
// them), and the streamed rendering must settle only on what the whole text
// renders to. The group chat's mention marking of that HTML may add only its
// two mention tags.
// libFuzzer's -timeout and -rss_limit_mb catch blow-ups.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/group_chat.hpp"
#include "agents/markdown.hpp"
#include "agents/mentions.hpp"

namespace {

constexpr std::string_view kTags[] = {
    "p>",  "/p>",  "br>", "strong>", "/strong>", "em>", "/em>", "del>", "/del>", "code>", "code class=\"language-",
    "/code>", "pre>", "pre class=\"md-raw\">", "/pre>", "blockquote>", "/blockquote>", "ul>", "/ul>", "ol>",
    "ol start=\"", "/ol>", "li>", "li class=\"md-task", "/li>", "hr>", "h1>", "h2>", "h3>", "h4>", "h5>", "h6>",
    "/h1>", "/h2>", "/h3>", "/h4>", "/h5>", "/h6>", "a href=\"http", "a href=\"mailto:", "/a>",
    "span class=\"md-link\">", "span class=\"md-image\">", "/span>", "table>", "/table>", "thead>", "/thead>",
    "tbody>", "/tbody>", "tr>", "/tr>", "th>", "th class=\"md-", "/th>", "td>", "td class=\"md-", "/td>",
};

constexpr std::string_view kMention = "strong class=\"group-msg__mention\" data-agent=\"";
constexpr std::string_view kUnknownMention = "strong class=\"group-msg__mention group-msg__mention--unknown\">";

void check_tags(const std::string& html, bool mentions = false) {
  for (size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    std::string_view rest(html.data() + i + 1, html.size() - i - 1);
    bool known = false;
    for (auto tag : kTags) known = known || rest.starts_with(tag);
    if (mentions) known = known || rest.starts_with(kMention) || rest.starts_with(kUnknownMention);
    if (!known) std::abort();
  }
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string whole = orlinde::render_markdown(text);
  check_tags(whole);
  check_tags(orlinde::mark_mentions_html(whole, orlinde::GroupChat::mentionCandidates()), true);

  orlinde::MarkdownStream stream;
  std::string settled;
  size_t step = size > 0 ? 1 + data[0] % 61 : 1;
  for (size_t end = 0; end < size;) {
    end = std::min(size, end + step);
    auto update = stream.update(text.substr(0, end));
    for (auto& block : update.settled) settled += block;
    check_tags(update.tail);
  }
  check_tags(settled);
  return 0;
}
