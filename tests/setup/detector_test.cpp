/*
 * Tests the version helpers on their own, then runs the system detector against real shell scripts
 * placed on a temporary PATH. DetectorTest gives the detector a data folder whose name holds an
 * apostrophe and spaces, plus the linux x64 platform. tool() runs one detect_tool coroutine to
 * completion on the real runtime. Each program is stood in for by a script, one of which sleeps,
 * so the tests can check the version, status and source each probe reports, and that a hung
 * program does not hold up the check. Copies under the data folder's tools directory are expected
 * to be found before those on PATH.
 */
#include "setup/detector.hpp"

#include <chrono>

#include "setup/versions.hpp"
#include "setup_fixture.hpp"

namespace orlinde {
namespace {

using testing::PathFixture;
using testing::RealRuntime;
using testing::TempDir;

// Python needs the capital P and three parts. VPrefixed passes over the two-part "v1.2" and takes
// the later three-part version. Plain skips "1.2" and stops after three parts. PlainWithSuffix
// keeps a dash suffix only when text follows the dash directly.
TEST(Versions, PatternsFindTheFirstVersionLikeTheirExpressions) {
  struct {
    const char* text;
    VersionPattern pattern;
    std::optional<std::string> expected;
  } cases[] = {
      {"Python 3.12.4\n", VersionPattern::Python, "3.12.4"},
      {"python 3.12.4", VersionPattern::Python, std::nullopt},
      {"Python 3.12", VersionPattern::Python, std::nullopt},
      {"v22.12.0\n", VersionPattern::VPrefixed, "22.12.0"},
      {"node 22.12.0", VersionPattern::VPrefixed, std::nullopt},
      {"vv1.2 v20.11.1", VersionPattern::VPrefixed, "20.11.1"},
      {"Docker version 24.0.7, build afdd53b", VersionPattern::Plain, "24.0.7"},
      {"1.2 then 123.45.6.7", VersionPattern::Plain, "123.45.6"},
      {"2.1.346 (Claude Code)", VersionPattern::PlainWithSuffix, "2.1.346"},
      {"codex-cli 1.0.3-beta.2\n", VersionPattern::PlainWithSuffix, "1.0.3-beta.2"},
      {"1.0.3- next", VersionPattern::PlainWithSuffix, "1.0.3"},
      {"", VersionPattern::Plain, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_version(c.text, c.pattern), c.expected) << c.text;
  // Long runs of digits stay linear.
  std::string digits(60000, '7');
  // A first part of 60000 digits is kept whole, so parts have no length cap.
  EXPECT_EQ(match_version(digits + ".1.2", VersionPattern::Plain), digits + ".1.2");
}

// A version with fewer than three parts compares equal to 0.0.0, and a suffix is ignored, so
// "1.0.3-beta.2" equals "1.0.3".
TEST(Versions, CompareAndStatus) {
  struct {
    const char *a, *b;
    int cmp;
  } cases[] = {{"3.12.4", "3.12.0", 1}, {"3.11.9", "3.12.0", -1}, {"22.0.0", "22.0.0", 0},
               {"3.12", "0.0.0", 0},    {"10.0.0", "9.9.9", 1},   {"1.0.3-beta.2", "1.0.3", 0}};
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
  // Both the empty text and 0.0.0 read as not installed; a version below the target reads as
  // low-version.
  EXPECT_EQ(version_status("", "1.0.0"), "not-installed");
  EXPECT_EQ(version_status("0.0.0", "0.0.0"), "not-installed");
  EXPECT_EQ(version_status("3.12.4", "3.12.0"), "installed");
  EXPECT_EQ(version_status("20.11.1", "22.0.0"), "low-version");
  // 488245288 KiB divided by 1024 twice is 465.63, which rounds to 465.6 at one decimal.
  EXPECT_DOUBLE_EQ(disk_free_gb_from_kib(488245288), 465.6);
  // Only the leading run of digits and dots is kept, and text without one gives "unknown".
  EXPECT_EQ(dotted_prefix("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(dotted_prefix("weird"), "unknown");
}

class DetectorTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // A home folder with an apostrophe and spaces, as users have them.
  std::string data = tmp.file("O'Brien home/app data");
  PathFixture path{tmp.file("bin")};
  RealRuntime rt{data};
  SystemDetector detector{{rt.host, SetupPlatform{"linux", "x64"}, data, 1500}};

  // rt.run drives the coroutine to its end on the real runtime, so real processes are started and
  // waited for.
  SoftwareStatus tool(const std::string& key) { return rt.run(detector.detect_tool(key)); }
};

TEST_F(DetectorTest, ProbesReadStdoutThenStderrAndTimeOutHungPrograms) {
  path.script("python3", "echo 'Python 3.12.4'");
  path.script("node", "echo 'v20.11.1' >&2; exit 1");  // version on stderr with a failing exit
  path.script("claude", "echo 'no version here'");
  // exec replaces the shell with sleep, so the probe must give up on the process itself; the 5000
  // ms check below fails if it waits for the full 60 s.
  path.script("codex", "exec sleep 60");  // never answers
  path.missing("docker");
  path.script("hermes", "echo '0.11.2'");

  // Output with no version and a hung program both read as 0.0.0 and not installed. hermes at
  // 0.11.2 is below its target. An unknown key is answered without a shell, with the source
  // "browser".
  struct {
    const char* key;
    const char* version;
    const char* status;
    const char* source;
  } cases[] = {
      {"python", "3.12.4", "installed", "shell"},    {"node", "20.11.1", "low-version", "shell"},
      {"claude-code", "0.0.0", "not-installed", "shell"}, {"codex", "0.0.0", "not-installed", "shell"},
      {"docker", "0.0.0", "not-installed", "shell"}, {"hermes", "0.11.2", "low-version", "shell"},
      {"nonsense", "0.0.0", "not-installed", "browser"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    SoftwareStatus s = tool(c.key);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(s.detectedVersion, c.version) << c.key;
    EXPECT_EQ(s.status, c.status) << c.key;
    EXPECT_EQ(s.source, c.source) << c.key;
    EXPECT_LT(ms, 5000) << c.key << " held the check past its time limit";
  }
  EXPECT_EQ(tool("nonsense").targetVersion, "0.0.0");
}

// The severity follows the comparison with the bundled 22.0.0: older is medium, equal is low,
// newer is high.
TEST_F(DetectorTest, ConflictsCompareTheMachinesCopiesWithTheBundledVersions) {
  struct {
    const char* node;
    const char* severity;
    const char* description;
  } cases[] = {
      {"v20.11.1", "medium", "System node 20.11.1 is older than bundled 22.0.0. Orlinde will use its bundled version."},
      {"v22.0.0", "low", "System node 22.0.0 matches bundled version."},
      {"v23.1.0", "high", "System node 23.1.0 is newer than bundled 22.0.0. Potential compatibility differences."},
  };
  path.missing("python3");
  for (const auto& c : cases) {
    // The script is rewritten for each case, so each check_conflicts call runs the new version.
    path.script("node", std::string("echo ") + c.node);
    auto conflicts = rt.run(detector.check_conflicts());
    ASSERT_EQ(conflicts.size(), 1u) << c.node;  // no python: no entry for it
    EXPECT_EQ(conflicts[0].tool, "node");
    EXPECT_EQ(conflicts[0].severity, c.severity);
    EXPECT_EQ(conflicts[0].description, c.description);
  }
}

TEST_F(DetectorTest, TheApplicationsOwnCopyAnswersFirst) {
  path.script("node", "echo v20.11.1");
  testing::write_file(data + "/tools/nodejs/node-v22.12.0-linux-x64/bin/node", "#!/bin/sh\necho v22.12.0\n", true);
  // An npm tool's launcher needs `node` on its PATH: the bundled one is put first.
  testing::write_file(data + "/tools/codex/bin/codex", "#!/usr/bin/env node\n", true);
  // Rewrites the bundled node: it answers --version with v22.12.0 and anything else, such as the
  // codex launcher run through env, with 0.171.0. codex's version therefore shows that this node
  // comes first on PATH.
  testing::write_file(data + "/tools/nodejs/node-v22.12.0-linux-x64/bin/node",
                      "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v22.12.0; else echo 0.171.0; fi\n", true);
  // The bundled 22.12.0 wins over the PATH copy's 20.11.1.
  EXPECT_EQ(tool("node").detectedVersion, "22.12.0");
  EXPECT_EQ(tool("codex").detectedVersion, "0.171.0");
  // Conflicts are about the machine's own copy.
  path.missing("python3");
  auto conflicts = rt.run(detector.check_conflicts());
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].systemVersion, "20.11.1");
}

TEST_F(DetectorTest, FullReportRunsAllParts) {
  path.script("python3", "echo 'Python 3.12.4'");
  path.script("obsidian", "exec sleep 60");
  // The obsidian script hangs, yet the full report still finishes and lists obsidian as not
  // installed.
  SystemReport r = rt.run(detector.detect_system());
  ASSERT_EQ(r.software.size(), 8u);
  EXPECT_EQ(r.software[0].name, "python");
  EXPECT_EQ(r.software[7].name, "obsidian");
  EXPECT_EQ(r.software[7].status, "not-installed");
  EXPECT_EQ(r.hardware.platform, "linux");
  EXPECT_EQ(r.hardware.cpuArch, "x86_64");
  EXPECT_GT(r.hardware.memoryGB, 0);
  EXPECT_GE(r.hardware.diskFreeGB, 0);
  // Hardware facts come from the real machine, so only their presence and ranges are checked.
  EXPECT_NE(r.hardware.osVersion, "unknown");
  EXPECT_FALSE(r.timestamp.empty());
  Json j = to_json(r);
  EXPECT_EQ(j["software"][0]["source"], "shell");
}

}  // namespace
}  // namespace orlinde
