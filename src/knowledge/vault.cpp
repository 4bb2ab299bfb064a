/*
 * Implements the vault service: resolvePath makes vault-relative paths absolute and relativePath
 * turns them back, and every read, write, listing and folder creation goes through the checked_*
 * wrappers with the service's safety policy and host. listNotes drives walk, and searchNotes,
 * getStats and validate build on the file list it returns. getDirectoryTree builds a collator for
 * the UI locale and hands it to the recursive tree. Free helpers lower-case text, trying an
 * ASCII-and-caseless fast path before ICU, and turn titles into note file names. The configuration
 * lives in the local store under kVaultConfigKey, and the live vault path is laid over it.
 */
#include "knowledge/vault.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

#include "app/local_store.hpp"
#include "app/store_json.hpp"
#include "knowledge/convert/document_convert.hpp"
#include "knowledge/convert/document_error.hpp"
#include "knowledge/convert/text_util.hpp"
#include "platform/host_services.hpp"
#include "platform/text.hpp"
#include "platform/worker_pool.hpp"
#include "safety/checked_ops.hpp"
#include "safety/vault_permission.hpp"

namespace orlinde {
namespace {

constexpr size_t kSnippetLimit = 200;  // characters (code points)

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes every trailing '/', so "/vault//" and "/vault" name the same vault and setVaultPath's
// comparison treats them as equal.
std::string strip_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Matches .obsidian only as a whole path component: "/v/.obsidian" and "/v/.obsidian/plugins" are
// excluded, "/v/.obsidian2" is not.
bool is_excluded_dir(std::string_view path) {
  return ends_with(path, "/.obsidian") || path.find("/.obsidian/") != std::string_view::npos;
}

// Cuts `text` to its first `kSnippetLimit` characters, "…" after a cut.
std::string cut_snippet(const std::string& text) {
  // Code points are counted by the length their lead byte gives. The limit is checked before each
  // character, so a text of exactly 200 code points comes back whole, while one of 250 becomes its
  // first 200 plus "…".
  size_t chars = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (chars == kSnippetLimit) return text.substr(0, i) + "…";
    ++chars;
    i += len;
  }
  return text;
}

}  // namespace

// Children are serialised recursively, so the JSON mirrors the whole subtree.
Json to_json(const DirectoryTreeNode& node) {
  Json out = Json::object();
  out["name"] = node.name;
  out["isDirectory"] = node.isDirectory;
  Json kids = Json::array();
  for (const auto& k : node.children) kids.push_back(to_json(k));
  out["children"] = std::move(kids);
  return out;
}

Json to_json(const VaultStats& s) {
  return Json{{"totalFiles", s.totalFiles},
              {"markdownFiles", s.markdownFiles},
              {"directories", s.directories},
              {"totalSizeBytes", s.totalSizeBytes}};
}

Json to_json(const ValidationResult& r) { return Json{{"valid", r.valid}, {"message", r.message}}; }

Json to_json(const LineSearchHit& h) {
  return Json{{"path", h.path}, {"line", h.line}, {"content", h.content}, {"snippet", h.snippet}};
}

bool is_caseless_code_point(uint32_t c) {
  return (c >= 0x2000 && c <= 0x206F) ||  // general punctuation: “ ” — …
         (c >= 0x3000 && c <= 0x9FFF) ||  // CJK punctuation, kana, ideographs
         (c >= 0xAC00 && c <= 0xD7A3) ||  // Hangul syllables
         (c >= 0xFF01 && c <= 0xFF20) ||  // fullwidth punctuation and digits (，：！)
         (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFFEF);
}

bool lower_ascii_and_caseless(std::string_view text, std::string& out) {
  // `out` is cleared first, so after a false return it holds a partial copy that the caller must
  // discard, as lower_text does.
  out.clear();
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    // Only three-byte characters are in the caseless ranges.
    if ((c & 0xF0) != 0xE0 || i + 2 >= text.size()) return false;
    unsigned char c1 = static_cast<unsigned char>(text[i + 1]), c2 = static_cast<unsigned char>(text[i + 2]);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return false;
    // The code point is decoded only to test the range, and its three bytes are copied as they
    // stand. An overlong form decodes below 0x800, which no range admits, so it also falls back.
    uint32_t cp = (uint32_t{c} & 0x0F) << 12 | (uint32_t{c1} & 0x3F) << 6 | (uint32_t{c2} & 0x3F);
    if (!is_caseless_code_point(cp)) return false;
    out.append(text.substr(i, 3));
    i += 3;
  }
  return true;
}

std::string lower_text(std::string_view text) {
  std::string out;
  // On failure `out` is cleared and the whole text goes through ICU's root-locale lower-casing via
  // UTF-16, where invalid bytes become U+FFFD.
  if (lower_ascii_and_caseless(text, out)) return out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  out.clear();
  u.toUTF8String(out);
  return out;
}

std::string note_file_name(const std::string& title) {
  std::string lowered = lower_text(repair_utf8(title));
  // Keep the allowed characters; collapse whitespace to "-" as we go.
  std::string kept;
  size_t i = 0;
  while (i < lowered.size()) {
    if (size_t w = whitespace_length(lowered, i)) {
      // A '\x01' byte from the title is a control character outside the allowed set and is
      // dropped, so inside `kept` the byte only marks whitespace. A run of whitespace leaves a
      // single marker.
      if (kept.empty() || kept.back() != '\x01') kept.push_back('\x01');  // whitespace marker
      i += w;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(lowered[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      kept.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Every other character is dropped by skipping the length its lead byte gives. Of the
    // multi-byte characters, only three-byte sequences in U+4E00–U+9FA5 survive.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len == 3 && i + 2 < lowered.size()) {
      uint32_t cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(lowered[i + 1]) & 0x3F) << 6) |
                    (static_cast<unsigned char>(lowered[i + 2]) & 0x3F);
      if (cp >= 0x4E00 && cp <= 0x9FA5) kept.append(lowered, i, 3);
    }
    i += len;
  }
  // Removed characters join their neighbours, so whitespace runs are merged
  // only after removal, exactly as a replace over the cleaned text would.
  std::string dashed;
  // Markers and literal '-' both become '-', and then runs collapse. Example: "a - b" leaves a,
  // marker, '-', marker, b in `kept`, which becomes "a-b".
  for (char c : kept) {
    char d = c == '\x01' ? '-' : c;
    if (d == '-' && !dashed.empty() && dashed.back() == '-') continue;
    dashed.push_back(d);
  }
  // Dashes are trimmed at both ends; a title where nothing is kept, such as "!!!", yields ".md".
  size_t start = dashed.find_first_not_of('-');
  size_t end = dashed.find_last_not_of('-');
  std::string name = start == std::string::npos ? std::string() : dashed.substr(start, end - start + 1);
  return name + ".md";
}

ObsidianVault::ObsidianVault(SafetyService& safety, HostServices& host, LocalStore& store, std::string vaultPath,
                             WorkerPool* workers)
    : safety_(safety), host_(host), store_(store), workers_(workers),
      vaultPath_(strip_trailing_slashes(std::move(vaultPath))) {}

void ObsidianVault::setVaultPath(std::string vaultPath) {
  vaultPath = strip_trailing_slashes(std::move(vaultPath));
  // The path is compared after stripping, so listeners run only on a real change, synchronously
  // and in the order they were registered.
  if (vaultPath == vaultPath_) return;
  vaultPath_ = std::move(vaultPath);
  for (const auto& listener : pathListeners_) listener(vaultPath_);
}

std::unique_ptr<ObsidianVault> ObsidianVault::at(std::string vaultPath) const {
  auto vault = std::make_unique<ObsidianVault>(safety_, host_, store_, std::move(vaultPath), workers_);
  // The new service gets the locale source but no path listeners, so changing its path notifies
  // nobody.
  vault->localeSource_ = localeSource_;
  return vault;
}

std::string ObsidianVault::resolvePath(const std::string& path) const {
  // A leading '/' marks an absolute path, which is returned untouched. Anything else is joined
  // under the vault: "notes/a.md" with vault "/v" gives "/v/notes/a.md".
  if (!path.empty() && path[0] == '/') return path;
  return vaultPath_ + "/" + path;
}

std::string ObsidianVault::relativePath(const std::string& absolutePath) const {
  // Only a path inside the vault folder is made relative: "/vault2/x" does not
  // lie in "/vault" although the text begins with it.
  bool inside = absolutePath.size() > vaultPath_.size() && absolutePath.compare(0, vaultPath_.size(), vaultPath_) == 0 &&
                absolutePath[vaultPath_.size()] == '/';
  // Examples with vault "/v": "/v/a/b.md" gives "a/b.md", "/v//a" gives "a" because extra slashes
  // are skipped, "/v" gives "", and "/w/a" comes back unchanged.
  if (!inside) return absolutePath == vaultPath_ ? std::string() : absolutePath;
  std::string rest = absolutePath.substr(vaultPath_.size() + 1);
  size_t start = rest.find_first_not_of('/');
  return start == std::string::npos ? std::string() : rest.substr(start);
}

Task<std::string> ObsidianVault::readNote(std::string path) {
  std::string full = resolvePath(path);
  std::string raw = co_await checked_read_text_file(safety_, host_, full);
  // repair_utf8 replaces ill-formed UTF-8, so later lower-casing and snippet cutting see valid
  // text.
  co_return repair_utf8(raw);
}

Task<void> ObsidianVault::writeNote(std::string path, std::string text) {
  std::string full = resolvePath(path);
  co_await checked_write_text_file(safety_, host_, full, std::move(text));
}

Task<void> ObsidianVault::walk(std::string dir, std::vector<std::string>& out) {
  if (is_excluded_dir(dir)) co_return;
  // The folder listed itself must be readable: an unmounted drive or a
  // folder the safety level no longer admits would look like an empty
  // vault, and callers would take every file for deleted.
  std::unordered_map<std::string, std::vector<DirEntry>> listed;
  listed[dir] = co_await checked_read_dir(safety_, host_, dir);
  // Then level by level, each level's folders in one batch (a trip to the
  // workers per folder costs more than the listing for many small folders);
  // an unreadable folder below is skipped.
  std::vector<std::string> level{dir};
  // This is a breadth-first pass. `level` holds the folders read in the previous round and `next`
  // their subfolders that are not excluded; only those whose listing succeeded enter `listed` and
  // the next round.
  while (!level.empty()) {
    std::vector<std::string> next;
    for (const std::string& parent : level)
      for (const DirEntry& e : listed[parent])
        if (e.isDirectory) {
          std::string path = parent + "/" + e.name;
          if (!is_excluded_dir(path)) next.push_back(std::move(path));
        }
    if (next.empty()) break;
    std::vector<std::optional<std::vector<DirEntry>>> lists = co_await checked_read_dirs(safety_, host_, next);
    std::vector<std::string> readable;
    for (size_t i = 0; i < next.size(); ++i) {
      if (!lists[i]) continue;
      listed[next[i]] = std::move(*lists[i]);
      readable.push_back(std::move(next[i]));
    }
    level = std::move(readable);
  }
  // Files in the order of a depth-first walk, each folder's entries as listed.
  std::vector<std::pair<const std::string*, size_t>> stack{{&dir, 0}};
  while (!stack.empty()) {
    auto& [folder, at] = stack.back();
    auto it = listed.find(*folder);
    if (it == listed.end() || at >= it->second.size()) {
      stack.pop_back();
      continue;
    }
    // `at` is advanced and `path` is built before emplace_back, which may reallocate the stack and
    // leave `folder` and `at` dangling; both are rebound at the top of the next round.
    const DirEntry& e = it->second[at++];
    std::string path = *folder + "/" + e.name;
    if (e.isDirectory) {
      auto child = listed.find(path);
      // A subfolder missing from `listed`, because it was unreadable or excluded, is passed over
      // with all its files.
      if (child != listed.end()) stack.emplace_back(&child->first, 0);
    } else if (e.isFile) {
      out.push_back(relativePath(path));
    }
  }
}

Task<std::vector<std::string>> ObsidianVault::listNotes(std::optional<std::string> subPath) {
  std::vector<std::string> out;
  // A named start folder: GCC 12 mishandles a conditional temporary inside co_await.
  std::string start = vaultPath_;
  if (subPath) start = resolvePath(*subPath);
  // `start` is empty only when no subPath is given and no vault is connected, since resolvePath
  // always adds a '/'.
  if (start.empty()) throw Error("未配置 Vault", "NO_VAULT");
  co_await walk(std::move(start), out);
  co_return out;
}

Task<std::string> ObsidianVault::createNote(std::string title, std::string text, std::optional<std::string> folder) {
  std::string name = note_file_name(title);
  std::string rel = folder && !folder->empty() ? *folder + "/" + name : name;
  std::string full = resolvePath(rel);
  size_t slash = full.rfind('/');
  // The parent folder is created before the write. The check slash > 0 skips creation when the
  // only '/' is the leading one.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = full.substr(0, slash);
    co_await checked_mkdir(safety_, host_, parent);
  }
  co_await checked_write_text_file(safety_, host_, full, std::move(text));
  co_return relativePath(full);
}

Task<std::vector<LineSearchHit>> ObsidianVault::searchNotes(std::string query, std::optional<std::string> agentId) {
  int64_t limit = getConfig().maxSearchResults;
  std::vector<LineSearchHit> hits;
  // A limit of zero or less returns no hits without reading any note.
  if (limit <= 0) co_return hits;
  // The query and each line are lowered by the same function, so matching ignores case. An empty
  // query matches every line, up to the limit.
  std::string needle = lower_text(repair_utf8(query));
  std::vector<std::string> notes = co_await listNotes();
  for (const std::string& path : notes) {
    if (!ends_with(path, ".md")) continue;
    if (agentId && !agent_may_access(*agentId, path)) continue;
    std::string text;
    try {
      text = co_await readNote(path);
    } catch (const std::exception&) {
      continue;
    }
    std::vector<std::string_view> lines;
    size_t start = 0;
    // Text is split on '\n' only, so any '\r' stays in the line. A trailing newline adds a final
    // empty line, and line numbers stay 1-based and match the file.
    for (;;) {
      size_t nl = text.find('\n', start);
      lines.push_back(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lower_text(lines[i]).find(needle) == std::string::npos) continue;
      size_t first = i == 0 ? 0 : i - 1, last = std::min(i + 1, lines.size() - 1);
      std::string snippet;
      for (size_t k = first; k <= last; ++k) {
        if (k != first) snippet += "\n";
        snippet += lines[k];
      }
      hits.push_back({path, static_cast<int64_t>(i + 1), std::string(lines[i]), cut_snippet(snippet)});
      // The search stops across all notes once the limit is reached; each line yields at most one
      // hit.
      if (static_cast<int64_t>(hits.size()) >= limit) co_return hits;
    }
  }
  co_return hits;
}

Task<std::string> ObsidianVault::convertToMarkdown(std::string path) {
  std::string ext = lower_text(getExtension(path));
  std::optional<FormatRule> rule = format_rule(ext);
  if (!rule) throw ObsidianVaultError("不支持的格式: " + ext + "（路径: " + path + "）", "UNSUPPORTED_FORMAT", path);
  // Non-document formats are read as repaired text: Text returns it as is, and other kinds wrap it
  // in a fenced block with the rule's tag.
  if (rule->kind != FormatRule::Document) {
    std::string text = co_await readNote(path);
    if (rule->kind == FormatRule::Text) co_return text;
    co_return fenced_block(rule->tag, text);
  }
  std::string full = resolvePath(path);
  auto bytes = std::make_shared<std::string>();
  *bytes = co_await checked_read_file(safety_, host_, full);
  DocumentFormat format = rule->format;
  try {
    // Without a worker pool, conversion runs inline on the loop thread.
    if (!workers_) co_return convert_document_bytes(format, *bytes);
    // The job is named and its task made outside the co_await: GCC 12 destroys
    // a temporary passed by value to a coroutine twice.
    auto job = [bytes, format] { return convert_document_bytes(format, *bytes); };
    Task<std::string> conversion = workers_->run(std::move(job));
    std::string markdown = co_await std::move(conversion);
    co_return markdown;
  } catch (DocumentError& e) {
    // The path is recorded as the caller passed it, not resolved, and then the same exception is
    // rethrown.
    e.filePath = path;
    throw;
  }
}

Task<std::vector<DirectoryTreeNode>> ObsidianVault::tree(std::string dir, const NameLess& less) {
  std::vector<DirectoryTreeNode> nodes;
  if (is_excluded_dir(dir)) co_return nodes;
  std::vector<DirEntry> entries;
  try {
    // An unreadable folder gives an empty list rather than an error, so one bad folder does not
    // break the tree.
    entries = co_await checked_read_dir(safety_, host_, dir);
  } catch (const std::exception&) {
    co_return nodes;
  }
  // Folders sort before files, and names by `less`. The stable sort keeps listing order among
  // names the collator ranks equal.
  std::stable_sort(entries.begin(), entries.end(), [&](const DirEntry& a, const DirEntry& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    return less(a.name, b.name);
  });
  for (const DirEntry& e : entries) {
    if (e.isDirectory && e.name == ".obsidian") continue;
    // Hidden names are left out, except ".env".
    if (!e.name.empty() && e.name[0] == '.' && e.name != ".env") continue;
    DirectoryTreeNode node{e.name, e.isDirectory, {}};
    if (e.isDirectory) {
      std::string child = dir + "/" + e.name;
      node.children = co_await tree(std::move(child), less);
    }
    nodes.push_back(std::move(node));
  }
  co_return nodes;
}

Task<std::vector<DirectoryTreeNode>> ObsidianVault::getDirectoryTree() {
  // The UI locale picks the collation. An unknown tag or a failed collator falls back to the root
  // locale, and if that fails too, names compare by bytes.
  std::string locale = localeSource_ ? localeSource_() : "zh-CN";
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(
      icu::Collator::createInstance(icu::Locale::forLanguageTag(locale, status), status));
  if (U_FAILURE(status) || !collator) {
    status = U_ZERO_ERROR;
    collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  }
  icu::Collator* coll = collator.get();
  // The comparator holds a raw pointer, which stays valid because `collator` lives in this
  // coroutine frame until tree finishes. Each comparison's status is ignored; only UCOL_LESS
  // counts as less.
  NameLess less = [coll](const std::string& a, const std::string& b) {
    if (!coll) return a < b;
    UErrorCode st = U_ZERO_ERROR;
    return coll->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                             icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), st) == UCOL_LESS;
  };
  co_return co_await tree(vaultPath_, less);
}

VaultConfig ObsidianVault::getConfig() {
  VaultConfig config;
  try {
    config = vault_config_from_json(read_json(store_, kVaultConfigKey, Json::object()));
  } catch (...) {
    // A stored record that cannot be read or parsed yields the defaults.
    config = VaultConfig{};
  }
  config.vaultPath = vaultPath_;
  return config;
}

void ObsidianVault::setConfig(const Json& partial) {
  VaultConfig merged = vault_config_from_json(partial, getConfig());
  // The partial is merged over the current configuration, then vaultPath is replaced by the stored
  // one, so setConfig cannot change which vault is remembered.
  merged.vaultPath = load_stored_vault_path(store_);
  store_.setItem(kVaultConfigKey, to_json(merged).dump());
}

Task<VaultStats> ObsidianVault::getStats() {
  VaultStats stats;
  std::vector<std::string> files = co_await listNotes();
  // directories counts the distinct parent folders of listed files. Example: "a/b/x.md", "a/y.md"
  // and "z.md" give {"a/b", "a"}, so 2; the vault root and folders holding no files are not
  // counted.
  std::set<std::string> parents;
  stats.totalFiles = static_cast<int64_t>(files.size());
  for (const std::string& f : files) {
    if (ends_with(f, ".md")) ++stats.markdownFiles;
    size_t slash = f.rfind('/');
    if (slash != std::string::npos) parents.insert(f.substr(0, slash));
  }
  stats.directories = static_cast<int64_t>(parents.size());
  // One file in memory at a time: only its decoded length is kept.
  for (const std::string& f : files) {
    try {
      std::string full = resolvePath(f);
      std::string raw = co_await checked_read_text_file(safety_, host_, full);
      // A file that fails to read adds nothing instead of failing the whole call.
      stats.totalSizeBytes += static_cast<int64_t>(repaired_utf8_length(raw));
    } catch (const std::exception&) {
    }
  }
  co_return stats;
}

Task<ValidationResult> ObsidianVault::validate() {
  std::string failure;
  try {
    // Checks run in order: the folder exists, it can be listed, and it holds at least one .md
    // file.
    bool exists = co_await checked_exists(safety_, host_, vaultPath_);
    if (!exists) co_return ValidationResult{false, "Vault 路径不存在"};
    std::vector<std::string> files = co_await listNotes();
    int64_t markdown = std::count_if(files.begin(), files.end(), [](const std::string& f) { return ends_with(f, ".md"); });
    if (markdown == 0) co_return ValidationResult{false, "Vault 中没有 .md 文件"};
    co_return ValidationResult{true, "Vault 有效，共 " + std::to_string(files.size()) + " 个文件，其中 " +
                                         std::to_string(markdown) + " 个 Markdown 文件"};
  } catch (const std::exception& e) {
    // Any exception, including NO_VAULT from listNotes, becomes the failure message.
    failure = e.what();
  }
  co_return ValidationResult{false, "Vault 验证失败: " + failure};
}

}  // namespace orlinde
