/*
 * Ranks the role catalogue against a vault. `infer` builds one keyword matcher from every role's
 * keywords, lists the vault's files and reads the notes in windows of 256, with two windows in
 * flight. Each note's title, file name and opening are analysed, on the worker pool when one is
 * given. A file's first folder adds the directory weight to every role whose folder rule it
 * matches. Each keyword found adds the title weight (in a title or file name) or 1 (in content).
 * Scores are divided by the highest, then stored manual overrides, loaded at construction and
 * saved on every change, replace the matched roles.
 */
#include "profile/role_inference.hpp"

#include <algorithm>
#include <deque>
#include <cstdint>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/store_json.hpp"
#include "knowledge/convert/text_util.hpp"
#include "knowledge/vault.hpp"
#include "logging/logger.hpp"
#include "profile/keyword_matcher.hpp"
#include "safety/checked_ops.hpp"
#include "platform/text.hpp"
#include "platform/worker_pool.hpp"

namespace orlinde {

namespace {

// Four bytes per unit is enough to hold this many units of any text, since a character takes at
// most three UTF-8 bytes per UTF-16 unit.
constexpr size_t kContentUnits = 3000;          // UTF-16 code units of a note's opening looked at
constexpr size_t kNoteReadBytes = kContentUnits * 4;
// These caps cut only what is reported per role; the tally keeps every file and keyword.
constexpr size_t kMaxSourceFiles = 20;
constexpr size_t kMaxKeywords = 15;

// A folder name matches a role when it contains any `anywhere` word, or when it starts with
// `number`, then optional separators, then a `named` word.
struct FolderRule {
  const char* roleId;
  const char* number;  // the leading digits of pattern one
  std::vector<const char*> named;     // pattern one: what follows the number and separators
  std::vector<const char*> anywhere;  // pattern two: contained anywhere
};

const FolderRule kFolderRules[] = {
    {"xiaoling", "00", {"通用", "public", "common", "shared"}, {"调度", "dispatch", "task", "workflow"}},
    {"cc", "01", {"cc", "架构", "architecture", "design"}, {"arch", "architecture", "design", "系统"}},
    {"hermes", "02", {"小黑", "hermes", "研究", "research", "分析"}, {"research", "study", "analy", "report", "数据"}},
    {"codex", "03", {"闪电", "codex", "code", "开发", "develop"}, {"src", "code", "ui", "component", "test", "doc"}},
    {"lightning", "05", {"电力", "power", "电气", "electrical"}, {"power", "electrical", "substation", "cable", "工程"}},
};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The first `units` UTF-16 code units of `text`, never splitting a character.
std::string_view first_units(std::string_view text, size_t units) {
  // Four-byte characters count as two units and all others as one; the loop stops before a
  // character that would pass the limit. For example with 3 units, "a😀b" keeps "a😀" (5 bytes): "a"
  // uses 1, the emoji 2, and "b" would make 4.
  size_t used = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    size_t u = len == 4 ? 2 : 1;
    if (used + u > units) break;
    used += u;
    i += len;
  }
  // A lead byte near the end can claim more bytes than remain, so `i` may pass the size; the min
  // keeps the view in range.
  return text.substr(0, std::min(i, text.size()));
}

// '\n' is not checked because `note_title` has already cut the line there; CR and the Unicode line
// and paragraph separators also end the title.
bool is_line_terminator(std::string_view s, size_t i) {
  return s[i] == '\r' || s.compare(i, 3, "\u2028") == 0 || s.compare(i, 3, "\u2029") == 0;
}

// "^#\s+(.+)" on the note's first line, trimmed; nullopt when it does not match.
std::optional<std::string> note_title(std::string_view text) {
  // At least one whitespace must follow a single '#': "#  Plan\r" gives "Plan", while "#Plan" and
  // "## Plan" give no title.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.empty() || line[0] != '#') return std::nullopt;
  size_t i = 1, ws = 0;
  while (i < line.size()) {
    size_t w = whitespace_length(line, i);
    if (!w) break;
    i += w;
    ++ws;
  }
  if (ws == 0) return std::nullopt;
  size_t end = i;
  while (end < line.size() && !is_line_terminator(line, end)) ++end;
  if (end == i) return std::nullopt;
  return trim_whitespace(line.substr(i, end - i));
}

// Rounds half up to two decimals; 2/3 becomes 0.67.
double round2(double v) { return std::floor(v * 100 + 0.5) / 100; }

// Notes read at a time: a window costs a few trips to the worker pool
// whatever its size, and bounds the openings held in memory at once.
constexpr size_t kReadWindow = 256;

using Openings = std::vector<std::optional<std::string>>;

// What one note's opening holds: which keywords its title, its file name and
// its content contain (as flags per keyword).
struct NoteHits {
  // One flag per matcher keyword, in the matcher's order, so index k refers to `owner[k]` in
  // `infer`.
  std::vector<char> title, name, content;
};

NoteHits analyze_note(const KeywordMatcher& matcher, std::string_view notePath, const std::string& raw) {
  NoteHits h;
  // The title line alone is repaired: a line ends at an ASCII byte, which no
  // damaged sequence can swallow, so this is the repaired text's first line.
  std::optional<std::string> title = note_title(repair_utf8(std::string_view(raw).substr(0, raw.find('\n'))));
  // The opening looked at: when its bytes are valid and caseless (checked
  // while lowering), repairing the note first would change nothing in it.
  std::string content;
  if (!lower_ascii_and_caseless(first_units(raw, kContentUnits), content))
    content = lower_text(first_units(repair_utf8(raw), kContentUnits));
  // Both separators are accepted because vault paths may use backslashes.
  size_t slash = notePath.find_last_of("/\\");
  std::string_view fileName = notePath.substr(slash == std::string_view::npos ? 0 : slash + 1);
  // The title flags are sized here because `match` is skipped when the note has no title, and
  // `infer` reads all three vectors by keyword index.
  h.title.assign(matcher.size(), 0);
  if (title) matcher.match(lower_text(*title), h.title);
  matcher.match(lower_text(fileName), h.name);
  matcher.match(content, h.content);
  return h;
}

using WindowHits = std::vector<std::optional<NoteHits>>;

// A window of notes read and analysed, started at once and awaited later, so
// the next window is read while this one is tallied. The analysis runs on the
// workers when there are some. Going out of scope cancels it.
class WindowRead {
 public:
  // The constructor spawns the read and returns at once; `infer` awaits `result()` later. The
  // openings and names are moved into shared pointers so the analysis lambda owns them wherever it
  // runs. Any failure, in the read or in the analysis, rejects the deferred, so the await in
  // `infer` rethrows it.
  WindowRead(SafetyService& safety, HostServices& host, WorkerPool* workers,
             std::shared_ptr<const KeywordMatcher> matcher, std::vector<std::string> notePaths,
             std::vector<std::string> fullPaths) {
    auto pair = make_deferred<WindowHits>();
    result_.emplace(std::move(pair.first));
    handle_ = spawn([&safety, &host, workers, matcher, notePaths = std::move(notePaths),
                     fullPaths = std::move(fullPaths), resolver = pair.second]() mutable -> Task<void> {
      try {
        auto openings = std::make_shared<Openings>(
            co_await checked_read_text_prefixes(safety, host, std::move(fullPaths), kNoteReadBytes));
        auto names = std::make_shared<std::vector<std::string>>(std::move(notePaths));
        auto analyze = [matcher, openings, names] {
          WindowHits hits(openings->size());
          for (size_t i = 0; i < hits.size(); ++i)
            if ((*openings)[i]) hits[i] = analyze_note(*matcher, (*names)[i], *(*openings)[i]);
          return hits;
        };
        // Without a pool the analysis runs inline in this task.
        if (!workers) {
          resolver.resolve(analyze());
        } else {
          Task<WindowHits> job = workers->run(std::move(analyze));
          resolver.resolve(co_await std::move(job));
        }
      } catch (...) {
        resolver.reject(std::current_exception());
      }
    });
  }
  WindowRead(const WindowRead&) = delete;
  WindowRead& operator=(const WindowRead&) = delete;
  // Cancelling on destruction stops a read still in flight when `infer` ends early, for example
  // when an earlier window throws.
  ~WindowRead() { handle_.cancel(); }
  Deferred<WindowHits>& result() { return *result_; }

 private:
  std::optional<Deferred<WindowHits>> result_;
  TaskHandle handle_;
};

}  // namespace

// Built once on the first call; its order fixes the role indexes used throughout `infer`.
const std::vector<RoleInfo>& role_catalogue() {
  static const std::vector<RoleInfo> roles = {
      {"xiaoling", "小灵", "调度官 — 对话路由与任务调度", "assistant",
       {"调度", "dispatch", "路由", "route", "管理", "manage", "组织", "organize", "协调", "coordinate", "安排",
        "schedule", "任务分配", "task", "工作流", "workflow", "流程", "process"}},
      {"cc", "CC", "架构师 — 软件架构与系统设计", "cc",
       {"架构", "architecture", "设计", "design", "系统设计", "system design", "技术方案", "technical", "评审",
        "review", "UML", "设计模式", "pattern", "模块", "module", "接口", "interface", "API设计", "分层", "layer",
        "微服务", "microservice", "高可用", "availability", "安全设计", "security"}},
      {"hermes", "Hermes", "深度研究员 — 技术研究与分析", "hermes",
       {"研究", "research", "分析", "analysis", "报告", "report", "调研", "数据", "data", "统计", "statistics",
        "趋势", "trend", "论文", "paper", "文献", "literature", "技术研究", "评测", "benchmark", "实验",
        "experiment"}},
      {"codex", "Codex", "全栈编码员 — 编码实现与文档", "codex",
       {"代码", "code", "编码", "programming", "实现", "implement", "开发", "develop", "TypeScript", "Vue", "前端",
        "frontend", "后端", "backend", "UI", "界面", "组件", "component", "测试", "test", "调试", "debug", "部署",
        "deploy", "Git", "commit", "PR", "文档", "documentation", "API文档"}},
      {"lightning", "闪电", "电力专家 — 电力工程与管理", "flash",
       {"电力", "power", "电气", "electrical", "电站", "substation", "变电站", "电缆", "cable", "输电", "transmission",
        "配电", "distribution", "变压器", "transformer", "开关", "switch", "继保", "relay", "电力系统", "power system",
        "电网", "grid", "电压", "voltage", "电流", "current", "负荷", "load", "工程", "engineering"}},
  };
  return roles;
}

// Linear search by id; returns nullptr for an unknown id.
const RoleInfo* find_role(std::string_view id) {
  for (const auto& r : role_catalogue())
    if (r.id == id) return &r;
  return nullptr;
}

// Only ASCII is lower-cased, and only the first rule with this role id is tried. The `anywhere`
// words are checked first. For example "00_Shared" lowers to "00_shared", which contains no
// `anywhere` word of its rule but passes the number test: after "00" the "_" is skipped and
// "shared" begins the rest.
bool folder_matches_role(std::string_view roleId, std::string_view segment) {
  const std::string lower = ascii_lower(segment);
  for (const auto& rule : kFolderRules) {
    if (roleId != rule.roleId) continue;
    for (const char* a : rule.anywhere)
      if (lower.find(a) != std::string::npos) return true;
    if (!starts_with(lower, rule.number)) return false;
    // Two bytes are skipped because every rule's `number` is two digits.
    std::string_view rest = std::string_view(lower).substr(2);
    size_t i = 0;
    while (i < rest.size()) {
      if (rest[i] == '-' || rest[i] == '_' || rest[i] == '.') {
        ++i;
      } else if (size_t w = whitespace_length(rest, i)) {
        i += w;
      } else {
        break;
      }
    }
    rest = rest.substr(i);
    for (const char* n : rule.named)
      if (starts_with(rest, n)) return true;
    return false;
  }
  return false;
}

Json to_json(const RoleMatch& m) {
  return Json{{"roleId", m.roleId},
              {"roleName", m.roleName},
              {"confidence", m.confidence},
              {"sourceFiles", m.sourceFiles},
              {"matchedKeywords", m.matchedKeywords}};
}

Json to_json(const RoleInfo& r) {
  return Json{{"id", r.id}, {"name", r.name}, {"description", r.description}, {"agentId", r.agentId},
              {"keywords", r.keywords}};
}

// Only string values are kept from the stored overrides; anything else is dropped on load.
RoleInference::RoleInference(LocalStore& store, SafetyService& safety, HostServices& host, RoleInferenceConfig config,
                             WorkerPool* workers)
    : store_(store), safety_(safety), host_(host), workers_(workers), config_(config) {
  Json stored = read_json(store_, kRoleOverridesKey, Json::object());
  if (stored.is_object())
    for (const auto& [k, v] : stored.items())
      if (v.is_string()) overrides_[k] = v;
}

// Only integer values change a weight; other types and unknown keys are ignored.
void RoleInference::updateConfig(const Json& subset) {
  if (!subset.is_object()) return;
  for (auto [key, field] : {std::pair{"directoryWeight", &config_.directoryWeight},
                            std::pair{"titleWeight", &config_.titleWeight}}) {
    auto it = subset.find(key);
    if (it != subset.end() && it->is_number_integer()) *field = it->get<int64_t>();
  }
}

// When `keywords` is given, a role found in the map uses that list instead of its catalogue
// keywords, and the other roles keep theirs. Empty keywords are skipped.
Task<std::vector<RoleMatch>> RoleInference::infer(
    ObsidianVault& vault, std::optional<std::map<std::string, std::vector<std::string>>> keywords) {
  const auto& roles = role_catalogue();
  const size_t roleCount = roles.size();
  // Every role's keywords in one automaton; each entry remembers its role.
  std::vector<std::string> lowered;
  // Keywords are added role by role, so each role's entries form the range from `rangeStart[r]` to
  // `rangeStart[r+1]` in `owner` and in the hit flags.
  std::vector<std::pair<size_t, std::string>> owner;  // (role, keyword as given), grouped by role
  std::vector<size_t> rangeStart;
  for (size_t r = 0; r < roleCount; ++r) {
    rangeStart.push_back(owner.size());
    const std::vector<std::string>* list = &roles[r].keywords;
    if (keywords) {
      auto it = keywords->find(roles[r].id);
      if (it != keywords->end()) list = &it->second;
    }
    for (const auto& k : *list) {
      if (k.empty()) continue;
      lowered.push_back(lower_text(k));
      owner.emplace_back(r, k);
    }
  }
  // A final end marker, so the last role's range has an end.
  rangeStart.push_back(owner.size());
  auto matcher = std::make_shared<const KeywordMatcher>(lowered);

  // `firstHit` records the order in which roles first scored; it orders the results before the
  // confidence sort, and that sort is stable, so it also breaks ties.
  struct Tally {
    int64_t sum = 0;
    int64_t firstHit = -1;
    std::vector<std::string> files, words;
    std::unordered_set<std::string> fileSet, wordSet;
  };
  std::vector<Tally> tally(roleCount);
  int64_t hitSeq = 0;
  // A keyword found in several places of one note adds its weight each time but is listed once;
  // for example a word in both the title and the content adds titleWeight + 1 to its role.
  auto hit = [&](size_t r, const std::string& word, const std::string& path, int64_t weight) {
    Tally& t = tally[r];
    t.sum += weight;
    // `hitSeq` advances only on a role's first hit, giving each scoring role a distinct rank.
    if (t.firstHit < 0) t.firstHit = hitSeq++;
    if (t.fileSet.insert(path).second) t.files.push_back(path);
    if (t.wordSet.insert(word).second) t.words.push_back(word);
  };

  // One file: its folder hit, then (for a readable note) its keyword hits.
  auto tallyNote = [&](const std::string& rawPath, const NoteHits* note) {
    // Backslashes become slashes only to find the first folder; the reported path stays as listed.
    std::string path = rawPath;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string first = path.substr(0, path.find('/'));
    // Files inside a .obsidian folder, at the top or deeper, count for nothing.
    if (first == ".obsidian" || path.find("/.obsidian/") != std::string::npos) return;
    for (size_t r = 0; r < roleCount; ++r)
      if (folder_matches_role(roles[r].id, first)) hit(r, "目录:" + first, rawPath, config_.directoryWeight);
    if (!note) return;  // not a note, or one that cannot be read
    // Per role: its title hits, file-name hits, then content hits.
    for (size_t r = 0; r < roleCount; ++r) {
      const size_t begin = rangeStart[r], end = rangeStart[r + 1];
      for (size_t k = begin; k < end; ++k)
        if (note->title[k]) hit(r, owner[k].second, rawPath, config_.titleWeight);
      for (size_t k = begin; k < end; ++k)
        if (note->name[k]) hit(r, owner[k].second, rawPath, config_.titleWeight);
      for (size_t k = begin; k < end; ++k)
        if (note->content[k]) hit(r, owner[k].second, rawPath, 1);
    }
  };

  // Every listed path is visited, but only paths ending in ".md" are read.
  std::vector<std::string> paths = co_await vault.listNotes();
  // Notes are read and analysed a window at a time; other files only count
  // for their folder.
  struct Window {
    size_t start = 0, end = 0;
    std::vector<size_t> readIndex;  // per file: its place among the reads, or SIZE_MAX
    std::unique_ptr<WindowRead> read;
  };
  // Each window covers up to 256 consecutive listed paths; `readIndex` gives each path its place
  // among the reads, SIZE_MAX for a path that is not a note.
  auto open_window = [&](size_t start) {
    Window w;
    w.start = start;
    w.end = std::min(paths.size(), start + kReadWindow);
    w.readIndex.assign(w.end - w.start, SIZE_MAX);
    std::vector<std::string> notes, toRead;
    for (size_t i = w.start; i < w.end; ++i) {
      const std::string& p = paths[i];
      if (p.size() >= 3 && p.compare(p.size() - 3, 3, ".md") == 0) {
        w.readIndex[i - w.start] = toRead.size();
        notes.push_back(p);
        toRead.push_back(vault.resolvePath(p));
      }
    }
    w.read = std::make_unique<WindowRead>(safety_, host_, workers_, matcher, std::move(notes), std::move(toRead));
    return w;
  };
  // Two windows in flight: one read while the other is analysed.
  std::deque<Window> inFlight;
  size_t opened = 0;
  auto top_up = [&] {
    // At most two windows exist at once. With 600 paths the windows [0,256) and [256,512) open
    // first, and [512,600) opens once the first window is taken.
    while (inFlight.size() < 2 && opened < paths.size()) {
      inFlight.push_back(open_window(opened));
      opened = inFlight.back().end;
    }
  };
  top_up();
  while (!inFlight.empty()) {
    Window current = std::move(inFlight.front());
    inFlight.pop_front();
    // A failed window read rethrows here and aborts the whole inference.
    WindowHits hits = co_await current.read->result();
    // The next window is opened before tallying, so its read overlaps this window's tally.
    top_up();
    for (size_t i = current.start; i < current.end; ++i) {
      const size_t at = current.readIndex[i - current.start];
      // Files are tallied in listing order, so `firstHit` follows the order of `listNotes`.
      tallyNote(paths[i], at == SIZE_MAX || !hits[at] ? nullptr : &*hits[at]);
    }
  }

  // With no hits at all, `order` stays empty and the result is an empty list.
  int64_t most = 0;
  for (const auto& t : tally) most = std::max(most, t.sum);
  std::vector<size_t> order;
  for (size_t r = 0; r < roleCount; ++r)
    if (tally[r].firstHit >= 0) order.push_back(r);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return tally[a].firstHit < tally[b].firstHit; });
  std::vector<RoleMatch> out;
  for (size_t r : order) {
    RoleMatch m;
    m.roleId = roles[r].id;
    m.roleName = roles[r].name;
    // For example sums 12, 6 and 5 give 1, 0.5 and 0.42.
    m.confidence = most > 0 ? round2(static_cast<double>(tally[r].sum) / static_cast<double>(most)) : 0;
    m.sourceFiles = std::move(tally[r].files);
    if (m.sourceFiles.size() > kMaxSourceFiles) m.sourceFiles.resize(kMaxSourceFiles);
    m.matchedKeywords = std::move(tally[r].words);
    if (m.matchedKeywords.size() > kMaxKeywords) m.matchedKeywords.resize(kMaxKeywords);
    out.push_back(std::move(m));
  }
  // The sort is stable, so equal confidences keep their first-hit order.
  std::stable_sort(out.begin(), out.end(),
                   [](const RoleMatch& a, const RoleMatch& b) { return a.confidence > b.confidence; });

  // Overrides are looked up by role id. A matched role that has one takes the target role's id and
  // name and confidence 1; the list is not sorted again, and an unknown target leaves the match
  // unchanged.
  for (RoleMatch& m : out) {
    auto it = overrides_.find(m.roleId);
    if (it == overrides_.end()) continue;
    if (const RoleInfo* target = find_role(it->get<std::string>())) {
      m.roleId = target->id;
      m.roleName = target->name;
      m.confidence = 1;
    }
  }
  co_return out;
}

Task<std::optional<RoleMatch>> RoleInference::inferPrimaryRole(ObsidianVault& vault) {
  std::vector<RoleMatch> all = co_await infer(vault);
  // A best match below 0.1 counts as no role.
  if (!all.empty() && all.front().confidence >= 0.1) co_return all.front();
  co_return std::nullopt;
}

// On a failed write the previous overrides are restored and the error is rethrown, so memory and
// store stay in step.
void RoleInference::save(Json previous) {
  try {
    write_json(store_, kRoleOverridesKey, overrides_);
  } catch (const std::exception&) {
    Logger("RoleInference").warn("[RoleInference] Failed to persist manual overrides");
    // A choice that is not stored would be gone at the next start.
    overrides_ = std::move(previous);
    throw;
  }
}

void RoleInference::setManualOverride(const std::string& key, const std::string& roleId) {
  Json previous = overrides_;
  // An empty role id removes the key instead of storing an empty choice.
  if (roleId.empty()) {
    overrides_.erase(key);
  } else {
    overrides_[key] = roleId;
  }
  save(std::move(previous));
}

void RoleInference::clearManualOverride(const std::string& key) {
  Json previous = overrides_;
  overrides_.erase(key);
  save(std::move(previous));
}

void RoleInference::clearAllOverrides() {
  Json previous = std::exchange(overrides_, Json::object());
  save(std::move(previous));
}

// Every value is read as a string: loading keeps only strings, and the setters store only strings.
std::map<std::string, std::string> RoleInference::getManualOverrides() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : overrides_.items()) out[k] = v.get<std::string>();
  return out;
}

bool RoleInference::isOverridden(const std::string& key) const { return overrides_.contains(key); }

std::optional<std::string> RoleInference::overrideFor(const std::string& key) const {
  auto it = overrides_.find(key);
  if (it == overrides_.end()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace orlinde
