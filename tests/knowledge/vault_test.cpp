/*
 * Tests the Obsidian vault over a fake host that returns folder listings in descending name order
 * and refuses any folder named "locked", so the walk order and the failure handling can be seen.
 * The fixture opens file access to all paths and builds vaults on a temp folder with a one-thread
 * worker pool. run() drives a vault coroutine through the manual loop and returns its value or
 * rethrows its exception. The tests cover path handling, listing, search snippets and limits, the
 * locale-sorted directory tree, note naming, stats, validation messages, stored configuration and
 * conversion by extension, and they check that the safety policy comes before every host access.
 * One test checks the lower-casing fast path against ICU.
 */
#include "knowledge/vault.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>

#include "app/local_store.hpp"
#include "knowledge/convert/document_error.hpp"
#include "platform/worker_pool.hpp"
#include "safety/safety_denied_error.hpp"
#include "safety/safety_service.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

using testing::FakeHostServices;
using testing::TempDir;

// Lists folders in descending name order (so the walk's order is visibly the
// host's, not a sort of ours) and fails on any folder named "locked".
class OrderedHost : public FakeHostServices {
 public:
  using FakeHostServices::FakeHostServices;
  // A path ending in "/locked" fails before the base is asked. Any other listing comes back sorted
  // by name in descending order.
  Task<std::vector<DirEntry>> read_dir(std::string path) override {
    // The size check is needed because compare would throw std::out_of_range for a path shorter
    // than the seven-byte suffix.
    if (path.size() >= 7 && path.compare(path.size() - 7, 7, "/locked") == 0) throw HostError("permission denied");
    auto entries = co_await FakeHostServices::read_dir(path);
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name > b.name; });
    co_return entries;
  }
};

class VaultTest : public ::testing::Test {
 protected:
  VaultTest() { store->setItem("orlinde-safety-config", R"({"fileAccess":"all"})"); }

  // An empty argument means the temp folder. Passing the pool lets conversions hop to the worker
  // thread.
  ObsidianVault vault(std::string path = {}) {
    return ObsidianVault(safety, host, *store, path.empty() ? dir.path() : path, &workers);
  }
  template <typename T>
  static Task<void> into(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  // A void task has no value, so finishing is recorded as true.
  static Task<void> into(Task<void> task, std::optional<bool>& out) {
    co_await std::move(task);
    out.emplace(true);
  }
  // Drives a vault task to completion (conversion hops through the worker pool).
  template <typename T>
  T run(Task<T> task) {
    // std::optional<void> is ill-formed, so void tasks are tracked with a bool.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    // The completion callback gets a null exception_ptr on success and the thrown exception
    // otherwise; either way it marks the task done.
    spawn(into(std::move(task), value), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    // If the loop has no work left and the task is still open, the test fails with an exception
    // instead of hanging.
    if (!loop.runUntil([&] { return done; })) throw std::runtime_error("vault task did not finish");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

  ManualLoop loop;
  TempDir dir;
  OrderedHost host{loop};
  WorkerPool workers{loop, 1};
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  SafetyService safety{*store, "/tmp/orlinde-appdata", "/home/nobody"};
};

TEST_F(VaultTest, PathsAreResolvedAndMadeRelative) {
  // Repeated trailing slashes are stripped. Relative paths are joined to the vault, absolute ones
  // are returned as they are, and relativePath strips the vault prefix and any slashes after it.
  ObsidianVault v(safety, host, *store, "/data/vault///");
  EXPECT_EQ(v.vaultPath(), "/data/vault");
  EXPECT_EQ(v.resolvePath("a/b.md"), "/data/vault/a/b.md");
  EXPECT_EQ(v.resolvePath("/etc/x"), "/etc/x");
  EXPECT_EQ(v.relativePath("/data/vault/a/b.md"), "a/b.md");
  EXPECT_EQ(v.relativePath("/data/vault//a.md"), "a.md");
  EXPECT_EQ(v.relativePath("/other/x.md"), "/other/x.md");
  // A sibling folder whose name begins with the vault's is not inside it.
  EXPECT_EQ(v.relativePath("/data/vault2/x.md"), "/data/vault2/x.md");
}

TEST_F(VaultTest, ListsDepthFirstInHostOrderWithoutObsidianFolders) {
  dir.write("a.md", "a");
  dir.write("b/c.md", "c");
  dir.write("b/d/e.txt", "e");
  dir.write("b/.obsidian/x.json", "{}");
  dir.write(".obsidian/app.json", "{}");
  dir.write(".git/HEAD", "ref");
  dir.write("z.pdf", "%PDF");
  dir.write("locked/secret.md", "s");
  // The symlink is skipped by the listing, as the expected result below shows.
  ASSERT_EQ(::symlink(dir.file("a.md").c_str(), dir.file("link.md").c_str()), 0);

  // Descending order: z.pdf, locked (skipped), link.md (ignored), b/..., a.md, .git/...
  EXPECT_EQ(run(vault(dir.path() + "/").listNotes()),
            (std::vector<std::string>{"z.pdf", "b/d/e.txt", "b/c.md", "a.md", ".git/HEAD"}));
  // Listing a subfolder still yields paths relative to the vault root.
  EXPECT_EQ(run(vault().listNotes("b")), (std::vector<std::string>{"b/d/e.txt", "b/c.md"}));
  // The folder listed itself must be readable: an unmounted or refused vault
  // is a failed listing, not an empty one.
  EXPECT_THROW(run(vault(dir.file("locked")).listNotes()), HostError);
  // A missing vault folder fails with the general Error type rather than giving an empty list.
  EXPECT_THROW(run(vault(dir.file("missing")).listNotes()), Error);
  EXPECT_THROW(run(vault().listNotes("locked")), HostError);
  // A vault with no path at all cannot be listed either.
  EXPECT_THROW(run(ObsidianVault(safety, host, *store, "", &workers).listNotes()), Error);
}

// Snippets are cut by code points: 2 Han plus 198 emoji make exactly 200 and stay whole, while 202
// are cut to 200 and get "…".
TEST_F(VaultTest, SearchSnippetCountsCharactersNotUtf16Units) {
  std::string emoji;
  for (int i = 0; i < 198; ++i) emoji += "😀";
  dir.write("fits.md", "关键" + emoji);           // 200 characters (398 UTF-16 units)
  dir.write("cut.md", "关键" + emoji + "😀😀"); // 202 characters
  ObsidianVault v = vault();
  auto hits = run(v.searchNotes("关键"));
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) {
    if (h.path == "fits.md") EXPECT_EQ(h.snippet, "关键" + emoji);
    else EXPECT_EQ(h.snippet, "关键" + emoji + "…");
  }
}

TEST_F(VaultTest, DirectoryTreeSortsDirectoriesFirstInLocaleOrder) {
  for (const char* f : {"b.md", "A.md", "中文.md", ".env", ".hidden", "apple/x.md", "Zeta/y.md", ".obsidian/a.json",
                        ".git/HEAD"})
    dir.write(f, "x");
  std::vector<DirectoryTreeNode> tree = run(vault().getDirectoryTree());
  std::vector<std::string> names;
  // Folders get a "/" suffix so the test can check that they come before files. .env is listed,
  // but .hidden, .obsidian and .git are not.
  for (auto& n : tree) names.push_back(n.name + (n.isDirectory ? "/" : ""));
  // The run starts in zh-CN, whose collation puts Han before Latin.
  EXPECT_EQ(names, (std::vector<std::string>{"apple/", "Zeta/", ".env", "中文.md", "A.md", "b.md"}));
  ASSERT_EQ(tree[0].children.size(), 1u);
  EXPECT_EQ(to_json(tree[0]).dump(),
            R"({"name":"apple","isDirectory":true,"children":[{"name":"x.md","isDirectory":false,"children":[]}]})");

  ObsidianVault english = vault();
  // With an English locale, the Han name sorts after the Latin ones.
  english.setLocaleSource([] { return std::string("en"); });
  names.clear();
  for (auto& n : run(english.getDirectoryTree())) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "Zeta", ".env", "A.md", "b.md", "中文.md"}));
}

// The fast path takes the listed code points as they are: each must be one
// that full Unicode lower-casing leaves alone; everything else goes to ICU.
TEST(LowerText, CaselessCodePointsAreTrulyCaselessAndMixedTextMatchesIcu) {
  // Every code point in the Basic Multilingual Plane that is flagged as caseless must come out
  // unchanged from ICU's root-locale lowering.
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    if (!is_caseless_code_point(c)) continue;
    icu::UnicodeString u(static_cast<UChar32>(c));
    icu::UnicodeString lowered(u);
    lowered.toLower(icu::Locale::getRoot());
    ASSERT_EQ(lowered, u) << std::hex << c;
  }
  // Reference lowering converts to UTF-16, lowers in the root locale and converts back to UTF-8.
  auto icu_lower = [](std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    return u.toUTF8String(out);
  };
  for (std::string_view s : {"HELLO 世界，“引号”——", "架构 API设计 UML", "ＡＢＣ全角", "ΟΔΟΣ 路", "İstanbul 的",
                             "bad \xE4\xB8 bytes", "\xE0\x80\x80 overlong", "Ⓐ 圈", "한국어 TEXT"}) {
    // The mixed samples include ill-formed and overlong byte sequences, so the replacement
    // characters must agree with ICU's as well.
    EXPECT_EQ(lower_text(s), icu_lower(s)) << s;
  }
}

TEST_F(VaultTest, CreateNoteNamesFilesFromTitles) {
  struct {
    const char* title;
    const char* file;
  } cases[] = {{"My First Note!", "my-first-note.md"},
               {"会议 记录 2024", "会议-记录-2024.md"},
               {"--A \u00a0 b__c--", "a-b__c.md"},
               {"x - - y", "x-y.md"},
               {"a!b", "ab.md"},
               {"!!!", ".md"}};
  // As the cases show, titles are lower-cased, runs of spaces and hyphens (including a no-break
  // space) become one hyphen, and punctuation other than underscores is dropped. Hyphens at either
  // end are trimmed, so "!!!" leaves only ".md".
  for (auto& c : cases) EXPECT_EQ(note_file_name(c.title), c.file) << c.title;

  ObsidianVault v = vault();
  // The third argument is a folder, and the returned path is relative to the vault.
  EXPECT_EQ(run(v.createNote("会议 记录 2024", "正文", std::string("日志"))), "日志/会议-记录-2024.md");
  EXPECT_EQ(run(v.readNote("日志/会议-记录-2024.md")), "正文");
  EXPECT_EQ(run(v.createNote("My First Note!", "one")), "my-first-note.md");
  // A second title that maps to the same file name overwrites the first note without any error.
  EXPECT_EQ(run(v.createNote("my first note", "two")), "my-first-note.md");  // overwrites
  EXPECT_EQ(run(v.readNote("my-first-note.md")), "two");
}

TEST_F(VaultTest, SearchStopsAtTheLimitInListingOrder) {
  std::string many;
  for (int i = 0; i < 150; ++i) many += "Match " + std::to_string(i) + "\n";
  dir.write("b.md", many);
  dir.write("a.md", "match in a\n");
  dir.write("c.txt", "match but not markdown\n");
  ObsidianVault v = vault();
  // The search ignores case and stops at the default limit of 100 hits. b.md comes first only
  // because the host lists in descending order.
  auto hits = run(v.searchNotes("MATCH"));
  ASSERT_EQ(hits.size(), 100u);
  EXPECT_EQ(hits[0].path, "b.md");  // listing order is the host's (descending here)
  EXPECT_EQ(hits[0].line, 1);
  EXPECT_EQ(hits[0].snippet, "Match 0\nMatch 1");
  EXPECT_EQ(hits[99].line, 100);
  EXPECT_EQ(hits[99].snippet, "Match 98\nMatch 99\nMatch 100");

  // With a limit of 500, all 150 hits in b.md plus the one in a.md are found; c.txt is not
  // searched because it is not Markdown.
  v.setConfig(Json{{"maxSearchResults", 500}});
  hits = run(v.searchNotes("match"));
  ASSERT_EQ(hits.size(), 151u);
  EXPECT_EQ(hits[150].path, "a.md");
  EXPECT_EQ(hits[150].snippet, "match in a\n");  // the empty line after the last "\n"
}

TEST_F(VaultTest, SearchCutsLongSnippetsAndFiltersByAgent) {
  std::string longLine(250, 'x');
  // Snippet count: "前文\n关键 " is 6 code points, and 194 x's bring it to 200. The rest of the line
  // and the line "after" are dropped.
  dir.write("n.md", "前文\n关键 " + longLine + "\nafter");
  dir.write("01-CC专用/plan.md", "关键 plan");
  dir.write("04-阿岚笔记/shared.md", "关键 shared");
  ObsidianVault v = vault();

  auto all = run(v.searchNotes("关键"));
  ASSERT_EQ(all.size(), 3u);
  auto n = std::find_if(all.begin(), all.end(), [](auto& h) { return h.path == "n.md"; });
  ASSERT_NE(n, all.end());
  EXPECT_EQ(n->line, 2);
  EXPECT_EQ(n->snippet, "前文\n关键 " + std::string(194, 'x') + "…");  // 200 characters, then "…"

  auto paths = [&](const char* agent) {
    std::vector<std::string> out;
    for (auto& h : run(v.searchNotes("关键", std::string(agent)))) out.push_back(h.path);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The "hermes" agent does not see the "01-CC专用" folder, while "cc" sees all three hits.
  EXPECT_EQ(paths("hermes"), (std::vector<std::string>{"04-阿岚笔记/shared.md", "n.md"}));
  EXPECT_EQ(paths("cc"), (std::vector<std::string>{"01-CC专用/plan.md", "04-阿岚笔记/shared.md", "n.md"}));
}

TEST_F(VaultTest, StatsCountFilesFoldersAndDecodedBytes) {
  dir.write("a.md", "abc");
  dir.write("x/b.md", "中");
  dir.write("x/y/c.bin", "\xFF\xFE");  // two ill-formed bytes: two U+FFFD of 3 bytes
  dir.write("x/y/d.txt", "");
  dir.write(".obsidian/workspace.json", "{\"big\":true}");
  VaultStats s = run(vault().getStats());
  // Size is counted after decoding: 3 + 3 + 6 + 0 = 12 bytes. Files under .obsidian are not
  // counted, and the two folders are x and x/y.
  EXPECT_EQ(to_json(s).dump(), R"({"totalFiles":4,"markdownFiles":2,"directories":2,"totalSizeBytes":12})");
}

TEST_F(VaultTest, ValidateReportsEveryProblemInItsMessage) {
  // Each failure is reported as a result with a message, not as an exception.
  EXPECT_EQ(run(vault(dir.file("missing")).validate()).message, "Vault 路径不存在");

  dir.write("only.txt", "t");
  ValidationResult r = run(vault().validate());
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.message, "Vault 中没有 .md 文件");

  dir.write("n.md", "n");
  r = run(vault().validate());
  EXPECT_TRUE(r.valid);
  // The total counts only.txt and n.md, and only n.md is Markdown.
  EXPECT_EQ(r.message, "Vault 有效，共 2 个文件，其中 1 个 Markdown 文件");

  // The policy now allows only a project directory. invalidate makes the service read the policy
  // again, and the refusal shows up inside the validation message.
  store->setItem("orlinde-safety-config", R"({"fileAccess":"project","projectDirectory":"/nowhere/project/"})");
  safety.invalidate_safety_config();
  r = run(vault().validate());
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.message, "Vault 验证失败: 路径被安全策略拒绝: " + dir.path() + " (仅允许项目目录)");
}

TEST_F(VaultTest, ConfigOverlaysDefaultsAndKeepsTheStoredPath) {
  ObsidianVault v = vault();
  // Without any stored config, the defaults come back, with the vault's own path.
  EXPECT_EQ(to_json(v.getConfig()).dump(),
            R"({"vaultPath":")" + dir.path() +
                R"(","enableConversion":true,"enablePermissions":true,"maxSearchResults":100})");

  store_vault_path(*store, "/stored/vault");
  store->setItem(kVaultConfigKey, R"({"vaultPath":"/stored/vault","future":{"x":1},"enableConversion":"yes"})");
  // vaultPath in the update is ignored. The unknown "future" key is kept in place, and the wrongly
  // typed enableConversion is replaced by its default.
  v.setConfig(Json{{"maxSearchResults", 250}, {"vaultPath", "/ignored"}});
  EXPECT_EQ(*store->getItem(kVaultConfigKey),
            R"({"vaultPath":"/stored/vault","enableConversion":true,"enablePermissions":true,"maxSearchResults":250,"future":{"x":1}})");
  EXPECT_EQ(load_stored_vault_path(*store), "/stored/vault");  // the next start still reconnects
  EXPECT_EQ(v.getConfig().maxSearchResults, 250);

  // Config that cannot be parsed gives the defaults, the vault's own path and no stored path.
  store->setItem(kVaultConfigKey, "{not json");
  EXPECT_EQ(v.getConfig().maxSearchResults, 100);
  EXPECT_EQ(v.getConfig().vaultPath, dir.path());
  EXPECT_EQ(load_stored_vault_path(*store), "");
  store_vault_path(*store, "/again");
  EXPECT_EQ(load_stored_vault_path(*store), "/again");
  // Storing an empty path clears the remembered one.
  store_vault_path(*store, "");
  EXPECT_EQ(load_stored_vault_path(*store), "");
}

TEST_F(VaultTest, ConvertsByLowerCasedExtension) {
  dir.write("notes/README.MD", "# Hi\n");
  dir.write("config/app.json", "{\"a\":1}");
  dir.write("bad.txt", "ok \xC3");
  dir.write("broken.docx", "PK not really");
  dir.write("Makefile", "all:");
  ObsidianVault v = vault();
  // The extension is lower-cased before the format is chosen. Markdown passes through unchanged,
  // JSON is wrapped in a fenced block, and invalid UTF-8 in text becomes U+FFFD.
  EXPECT_EQ(run(v.convertToMarkdown("notes/README.MD")), "# Hi\n");
  EXPECT_EQ(run(v.convertToMarkdown("config/app.json")), "```json\n{\"a\":1}\n```\n");
  EXPECT_EQ(run(v.convertToMarkdown("bad.txt")), "ok \xEF\xBF\xBD");

  // The message shows the lower-cased extension (empty when there is none), while filePath keeps
  // the path as given. deck.PPTX is never written, yet it fails as an unsupported format.
  struct {
    const char* path;
    const char* message;
  } unsupported[] = {{"Makefile", "不支持的格式: （路径: Makefile）"}, {"deck.PPTX", "不支持的格式: .pptx（路径: deck.PPTX）"}};
  for (auto& c : unsupported) {
    try {
      run(v.convertToMarkdown(c.path));
      ADD_FAILURE() << c.path;
    } catch (const ObsidianVaultError& e) {
      EXPECT_EQ(e.code(), "UNSUPPORTED_FORMAT");
      EXPECT_EQ(e.what(), std::string(c.message));
      EXPECT_EQ(e.filePath(), c.path);
      EXPECT_EQ(e.toJson()["name"], "ObsidianVaultError");
    }
  }
  // A docx that cannot be opened raises DocumentError with the path it was given.
  try {
    run(v.convertToMarkdown("broken.docx"));
    ADD_FAILURE() << "damaged docx converted";
  } catch (const DocumentError& e) {
    EXPECT_EQ(e.code(), "DOCUMENT_DAMAGED");
    EXPECT_EQ(e.filePath, "broken.docx");
  }
  // A missing file of a supported type surfaces the host's error.
  EXPECT_THROW(run(v.convertToMarkdown("missing.pdf")), HostError);
}

TEST_F(VaultTest, EveryAccessPassesTheSafetyPolicy) {
  dir.write("n.md", "text");
  store->setItem("orlinde-safety-config", R"({"fileAccess":"project","projectDirectory":"/nowhere/project/"})");
  safety.invalidate_safety_config();
  ObsidianVault v = vault();
  int before = host.totalCalls();
  EXPECT_THROW(run(v.readNote("n.md")), SafetyDeniedError);
  EXPECT_THROW(run(v.writeNote("n.md", "x")), SafetyDeniedError);
  EXPECT_THROW(run(v.convertToMarkdown("n.pdf")), SafetyDeniedError);
  EXPECT_THROW(run(v.listNotes()), SafetyDeniedError);  // a refused vault is no empty vault
  // None of the four host reads or writes was called, so every refusal came before any host
  // access, even for a file that does not exist.
  EXPECT_EQ(host.callCount("read_text_file") + host.callCount("read_file") + host.callCount("write_text_file") +
                host.callCount("read_dir"),
            0);
  (void)before;
}

}  // namespace
}  // namespace orlinde
