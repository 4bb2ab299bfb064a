/*
 * Tests the profile scanner directly: it walks a folder through the host under the safety policy
 * and collects files with a bounded content sample. It reports progress through a callback the
 * fixture records. Scans run as tasks on a manually stepped loop. analyze then builds a
 * UserProfile from the last scan's files and throws ProfileScanError when there is nothing to
 * analyse. The injected clock is the loop's, so scannedAt is fixed by the test, and a scan of a
 * folder above the project is refused by the policy.
 */
#include "profile/profile_scanner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/local_store.hpp"
#include "safety/safety_denied_error.hpp"
#include "safety/safety_service.hpp"
#include "support/fake_host.hpp"
#include "support/run_task.hpp"

namespace orlinde {
namespace {

using testing::FakeHostServices;
using testing::run_task;
using testing::TempDir;

struct ScannerFixture : ::testing::Test {
  TempDir tmp;
  ManualLoop loop;
  FakeHostServices host{loop, tmp.file("appdata")};
  std::unique_ptr<LocalStore> store = LocalStore::inMemory();
  SafetyService policy{*store, tmp.file("appdata"), tmp.file("home")};
  std::string project = tmp.file("home/Company/project");
  std::vector<ScanProgress> reports;
  // The clock and the progress sink are injected so that the timestamp is deterministic and every
  // report can be compared in order.
  ProfileScanner scanner{policy, host, [this] { return loop.now(); },
                         [this](const ScanProgress& p) { reports.push_back(p); }};

  ScannerFixture() { std::filesystem::create_directories(project); }
  // Returns the full path of the written file, which the locked-file test needs for chmod.
  std::string write(const std::string& rel, const std::string& text = "x") { return tmp.write("home/Company/project/" + rel, text); }
  void scan(const std::string& folder) { run_task(loop, scanner.scan(folder)); }
};

TEST_F(ScannerFixture, ScansTheProjectFolderItselfAndReportsEveryPhase) {
  write("web-app/package.json", R"({"name":"web"})");
  write("web-app/src/main.ts", "export const a = 1;");
  write("web-app/photo.PNG", "png");  // skipped: extensions compare lower-cased
  write("web-app/Makefile", "all:");
  write("web-app/.env", "SECRET=1");  // hidden
  write("web-app/node_modules/x/index.js", "x");
  // The trailing slash is deliberate, since scannedDir is expected without it.
  scan(project + "/");
  // Three files are kept: package.json, main.ts and the extensionless Makefile. The image, the
  // hidden file and the file under the dependency folder are skipped.
  ASSERT_EQ(scanner.files().size(), 3u);
  UserProfile p = scanner.analyze();
  EXPECT_EQ(p.scannedDir, project);  // the scanned folder itself, whatever its depth
  EXPECT_EQ(p.totalFiles, 3);
  EXPECT_EQ(p.industry, "软件开发");
  EXPECT_EQ(p.scannedAt, "2023-11-14T22:13:20.000Z");
  EXPECT_FALSE(p.confirmed);
  bool noExt = false;
  // The Makefile is counted under the "(no-ext)" bucket.
  for (const auto& s : p.fileTypeStats) noExt = noExt || s.extension == "(no-ext)";
  EXPECT_TRUE(noExt);

  std::vector<std::tuple<std::string, int, std::string>> seen;
  for (const auto& r : reports) seen.emplace_back(r.phase, r.percent, r.message);
  using T = std::tuple<std::string, int, std::string>;
  // Percentages rise through six phase names. The file count appears both in the third report's
  // message and in its filesFound.
  EXPECT_EQ(seen, (std::vector<T>{T{"scanning-dir", 0, "验证目录…"}, T{"scanning-dir", 5, "扫描目录结构…"},
                                   T{"scanning-dir", 20, "找到 3 个文件"}, T{"reading-files", 30, "读取文件内容样本…"},
                                   T{"reading-files", 50, "内容样本读取完成"},
                                   T{"analyzing-structure", 60, "分析目录结构…"},
                                   T{"analyzing-structure", 65, "统计文件类型…"},
                                   T{"analyzing-structure", 70, "识别项目类型…"}, T{"detecting-tools", 75, "检测工具…"},
                                   T{"inferring-profile", 80, "推断画像…"}, T{"complete", 100, "画像分析完成"}}));
  EXPECT_EQ(reports[2].filesFound, 3);
  EXPECT_EQ(reports.back().filesProcessed, 3);
}

TEST_F(ScannerFixture, StopsAtTheFileLimitAndReportsEveryFiftiethSample) {
  // 600 notes, more than the 500-file limit, so the collection stops early.
  for (int i = 0; i < 600; ++i) write("notes/n" + std::to_string(i) + ".txt", "note");
  scan(project);
  EXPECT_EQ(scanner.files().size(), 500u);
  EXPECT_EQ(scanner.analyze().totalFiles, 500);
  int sampleReports = 0;
  for (const auto& r : reports)
    if (r.message.rfind("读取文件样本: ", 0) == 0) ++sampleReports;
  // One sample report per 50 files read: 500 / 50 = 10.
  EXPECT_EQ(sampleReports, 10);
  auto it = std::find_if(reports.begin(), reports.end(), [](const ScanProgress& r) {
    return r.message == "读取文件样本: 250/500";
  });
  ASSERT_NE(it, reports.end());
  // The reading phase spans 30 to 50 percent, so 250 of 500 maps to 30 + 20 × 250 / 500 = 40.
  EXPECT_EQ(it->percent, 40);
}

TEST_F(ScannerFixture, CollectsOnlyRegularFilesAndReadsABoundedPrefix) {
  ASSERT_EQ(::mkfifo((project + "/x.txt").c_str(), 0600), 0);  // a read would wait forever
  std::filesystem::create_directories(tmp.file("home/Company/project/real"));
  write("real/a.md", "# a");
  std::filesystem::create_directory_symlink(project + "/real", project + "/link");  // not followed
  std::string big(3 * 1024 * 1024, 'a');
  big.replace(1999, 3, "中");  // the 2000th character is three bytes long
  write("big.md", big);
  scan(project);
  std::vector<std::string> paths;
  for (const auto& f : scanner.files()) paths.push_back(f.path.substr(project.size()));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/big.md", "/real/a.md"}));
  for (const auto& f : scanner.files()) {
    if (f.path.ends_with("big.md")) {
      ASSERT_TRUE(f.sample);
      // The sample stops at 2000 characters without splitting the three-byte one: 1999 one-byte
      // characters plus 3 bytes give 2002 bytes.
      EXPECT_EQ(f.sample->size(), 1999u + 3u);
      // The prefix of kSampleReadBytes bytes holds one three-byte character, so it counts
      // kSampleReadBytes − 2 characters, which is what the expression reduces to.
      EXPECT_EQ(f.size, 2000 + (kSampleReadBytes - 2002));  // characters of the prefix read, not of the file
    }
  }
  // Neither whole-file read on the host is called, so the 3 MiB file is never read in full.
  EXPECT_EQ(host.callCount("read_text_file") + host.callCount("read_file"), 0);
}

TEST_F(ScannerFixture, DepthLimitHiddenOptionAndUnreadableFiles) {
  // Three folders deep: the default depth reaches it, and maxDepth 2 does not.
  write("a/b/c/deep.txt");
  write(".hidden/h.txt");
  std::string locked = write("locked.txt", "secret");
  ::chmod(locked.c_str(), 0);
  scan(project);
  std::vector<std::string> names;
  for (const auto& f : scanner.files()) names.push_back(f.path.substr(f.path.rfind('/') + 1));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"deep.txt", "locked.txt"}));
  for (const auto& f : scanner.files())
    if (f.path.ends_with("locked.txt") && ::geteuid() != 0) EXPECT_FALSE(f.sample);

  // Options are passed as JSON. This scan's file list replaces the first one's.
  run_task(loop, scanner.scan(project, Json{{"maxDepth", 2}, {"includeHidden", true}}));
  names.clear();
  for (const auto& f : scanner.files()) names.push_back(f.path.substr(f.path.rfind('/') + 1));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"h.txt", "locked.txt"}));
}

TEST_F(ScannerFixture, Failures) {
  try {
    // A missing folder throws a scan error whose code is DIR_NOT_FOUND and whose message embeds
    // the path.
    scan(project + "/missing");
    FAIL();
  } catch (const ProfileScanError& e) {
    EXPECT_EQ(e.code(), "DIR_NOT_FOUND");
    EXPECT_EQ(std::string(e.what()), "目录不存在: " + project + "/missing");
    EXPECT_EQ(e.name(), "ProfileScanError");
  }
  try {
    // A folder above the project is refused by the safety policy with its own error type, not
    // ProfileScanError.
    scan(tmp.file("home/Company"));
    FAIL();
  } catch (const SafetyDeniedError& e) {
    EXPECT_EQ(e.reason(), "PATH_OUTSIDE_PROJECT");
  }
  try {
    scanner.analyze();  // the failed scans left nothing to analyse
    FAIL();
  } catch (const ProfileScanError& e) {
    EXPECT_EQ(e.code(), "NOT_SCANNED");
    EXPECT_EQ(std::string(e.what()), "请先扫描目录");
  }
  // An empty folder was scanned: it says so, with the folder for the page's text.
  std::filesystem::create_directories(project + "/empty/.git");
  // The folder holds only a hidden .git folder, so the scan itself succeeds, collects nothing, and
  // the error comes from analyze.
  scan(project + "/empty");
  try {
    scanner.analyze();
    FAIL();
  } catch (const ProfileScanError& e) {
    EXPECT_EQ(e.code(), "EMPTY_FOLDER");
    EXPECT_EQ(e.toJson()["params"], (Json{{"path", project + "/empty"}}));
  }
}

// Folders of people who are not engineers, and a TypeScript repository.
TEST_F(ScannerFixture, ReadsALawyersAndAHouseholdsFoldersAndATypeScriptRepository) {
  // Words that merely contain "power" or "import" must not produce the power-engineering type, its
  // industry, or the Python tool.
  write("law/Closing Argument.pptx", "deck");
  write("law/Client Briefing.pptx", "deck");
  write("law/notes.md", "# Hearing\nUpdate the PowerPoint slides. A powerful argument; empowered clients.\n"
                        "Remember to import the exhibits from the archive.");
  write("home-budget/household.txt", "Groceries, PowerPoint for the school project, powerful vacuum.");
  for (const char* folder : {"law", "home-budget"}) {
    scan(project + "/" + folder);
    UserProfile p = scanner.analyze();
    for (const auto& t : p.projectTypes) EXPECT_NE(t.type, "power-engineering") << folder;
    EXPECT_NE(p.industry, "电力工程") << folder;
    for (const auto& tool : p.detectedTools) EXPECT_NE(tool.name, "Python") << folder;
  }

  // Hidden tool folders are detected by name, alongside the package manifest.
  write("repo/.git/HEAD", "ref: refs/heads/main");
  write("repo/.vscode/settings.json", "{}");
  write("repo/.idea/workspace.xml", "<project/>");
  write("repo/package.json", R"({"name":"repo"})");
  write("repo/src/index.ts", "import { readFile } from 'node:fs';\nexport const powerful = 1; // PowerPoint export\n");
  scan(project + "/repo");
  UserProfile p = scanner.analyze();
  std::vector<std::string> tools;
  for (const auto& t : p.detectedTools) tools.push_back(t.name);
  // The tool order, not only the set, is part of the expectation.
  EXPECT_EQ(tools, (std::vector<std::string>{"Node.js", "VS Code", "IntelliJ IDEA", "Git"}));
  ASSERT_FALSE(p.projectTypes.empty());
  EXPECT_EQ(p.projectTypes[0].type, "software-development");
  for (const auto& t : p.projectTypes) EXPECT_NE(t.type, "power-engineering");
  // Hidden folders are noted by name only: nothing inside them was collected.
  for (const auto& f : scanner.files()) EXPECT_EQ(f.path.find("/."), std::string::npos) << f.path;

  // The signals still count where they belong.
  write("py/tool.txt", "nothing here");
  // A real Python source is detected even beside a file with no signal.
  write("py/run.py", "import os\n");
  write("grid/report.md", "Power flow study of the substation feeder.");
  scan(project + "/py");
  tools.clear();
  for (const auto& t : scanner.analyze().detectedTools) tools.push_back(t.name);
  EXPECT_EQ(tools, (std::vector<std::string>{"Python"}));
  scan(project + "/grid");
  // A genuine power-flow note still makes power-engineering the top project type.
  EXPECT_EQ(scanner.analyze().projectTypes.at(0).type, "power-engineering");
}

}  // namespace
}  // namespace orlinde
