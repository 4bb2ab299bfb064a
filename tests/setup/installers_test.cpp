/*
 * Drives ToolInstallers end to end through SetupStack, with a loopback server for downloads and
 * PATH scripts standing in for system commands. Each step runs an install through rt.run and
 * checks the InstallResult fields, the progress lines recorded as "phase pct message", the
 * manifest record, what lies under tools/, and the server hit count as proof that nothing was
 * fetched. Later steps of a test build on the state earlier ones leave, so their order matters.
 * The pure helpers admin_invocation and setup_sources_from_json are checked directly.
 */
#include "setup/installers.hpp"

#include "installer_fixture.hpp"

namespace orlinde {
namespace {

namespace stdfs = std::filesystem;
using testing::SetupStack;

// Needs an exact whole-line match, with phase, percent and message joined by single spaces as
// recorder() writes them.
bool has_report(const std::vector<std::string>& reports, const std::string& text) {
  return std::find(reports.begin(), reports.end(), text) != reports.end();
}

TEST(InstallNode, VerifiedArchiveIsUnpackedCheckedRecordedAndNotFetchedAgain) {
  SetupStack s;
  s.withNode();
  InstallResult r = s.rt.run(s.installers->install_node(s.recorder()));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.version, "22.12.0");
  EXPECT_FALSE(r.alreadyInstalled);
  EXPECT_TRUE(has_report(s.reports, "extracting 80 Archive extracted successfully"));
  EXPECT_TRUE(s.reports.back().rfind("done 100 Node.js 22.12.0 installed (npm ", 0) == 0) << s.reports.back();
  EXPECT_TRUE(stdfs::exists(s.tools() + "/nodejs/node-v22.12.0-linux-x64/bin/node"));
  auto c = s.rt.run(s.manifest.component("node"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sha256, testing::node_archive().sha256);
  EXPECT_EQ(c->source, s.server.origin() + "/dist/v22.12.0/node-v22.12.0-linux-x64.tar.xz");

  // A second run finds the copy in tools/ and downloads nothing.
  int hits = s.server.totalHits();
  // Clearing reports lets the next check compare the complete list from the second run alone.
  s.reports.clear();
  r = s.rt.run(s.installers->install_node(s.recorder()));
  EXPECT_TRUE(r.success && r.alreadyInstalled);
  EXPECT_EQ(s.server.totalHits(), hits);
  EXPECT_EQ(s.reports, (std::vector<std::string>{"detecting 0 Checking Node.js installation...",
                                                 "done 100 Node.js 22.12.0 already installed"}));

  // A deleted folder is not believed from the manifest: it is installed again.
  stdfs::remove_all(s.tools() + "/nodejs");
  r = s.rt.run(s.installers->install_node());
  EXPECT_TRUE(r.success && !r.alreadyInstalled);
}

TEST(InstallNode, ATamperedArchiveFailsAtVerificationAndNothingIsUnpacked) {
  SetupStack s;
  s.withNode();
  std::string bytes = testing::node_archive().bytes;
  // Flipping one bit keeps the size but changes the SHA-256, so the checksum pinned by withNode no
  // longer matches.
  bytes[bytes.size() / 2] ^= 1;
  s.server.put("/dist/v22.12.0/node-v22.12.0-linux-x64.tar.xz", bytes);
  InstallResult r = s.rt.run(s.installers->install_node(s.recorder()));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.version, "0.0.0");
  EXPECT_EQ(r.failedStep, "verification");
  EXPECT_EQ(r.error.rfind("Node.js download failed: Checksum mismatch for node-v22.12.0-linux-x64.tar.xz", 0), 0u)
      << r.error;
  EXPECT_EQ(s.reports.back(), "error 0 " + r.error);
  // Verification fails before extraction, so neither tools/ nor the file under tmp/installers may
  // remain, and no manifest entry is written.
  EXPECT_FALSE(stdfs::exists(s.tools()));
  EXPECT_FALSE(stdfs::exists(s.data + "/tmp/installers/node-v22.12.0-linux-x64.tar.xz"));
  EXPECT_FALSE(s.rt.run(s.manifest.has_component("node")));

  // A platform with no pinned archive downloads nothing at all.
  s.deps().pins[0].platform = "linux-arm64";
  // rebuild makes a new ToolInstallers from the changed deps, as the fixture does after every
  // change of pins or agents.
  s.rebuild();
  int hits = s.server.totalHits();
  r = s.rt.run(s.installers->install_node());
  EXPECT_EQ(r.failedStep, "download");
  EXPECT_EQ(r.error,
            "Node.js download failed: No verified checksum is known for node-v22.12.0-linux-x64.tar.xz; nothing was "
            "downloaded");
  EXPECT_EQ(s.server.totalHits(), hits);
}

TEST(InstallNode, TheMachinesOwnNodeIsReusedWhenRecentEnough) {
  SetupStack s;
  // The scripted node reports 22.3.0, which must count as recent enough; reused marks the
  // machine's own copy as taken, and the server sees no request.
  s.path.script("node", "echo v22.3.0");
  s.path.script("npm", "echo 10.8.0");
  InstallResult r = s.rt.run(s.installers->install_node());
  EXPECT_TRUE(r.success && r.alreadyInstalled && r.reused);
  EXPECT_EQ(r.version, "22.3.0");
  EXPECT_EQ(s.server.totalHits(), 0);
}

TEST(InstallPython, AlreadyThereOrThroughThePackageManagerWithAdminRights) {
  SetupStack s;
  s.path.script("python3", "echo 'Python 3.12.4'");
  InstallResult r = s.rt.run(s.installers->install_python("3.12.0", s.recorder()));
  EXPECT_TRUE(r.success && r.alreadyInstalled);
  EXPECT_EQ(s.reports, (std::vector<std::string>{"detecting 0 Checking Python installation...",
                                                 "done 100 Python 3.12.4 already installed"}));

  // Too old; apt-get present and refusing. Nothing is downloaded on Linux.
  s.path.script("python3", "echo 'Python 3.11.9'");
  s.path.script("apt-get", "echo 'E: Unable to lock' >&2; exit 100");
  s.path.only();
  // As root, apt-get runs directly (see the Admin test), so its stderr line becomes the error
  // after the two prefixes.
  s.installers->isRoot = true;
  r = s.rt.run(s.installers->install_python());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Python installation failed: apt-get install failed: E: Unable to lock");
  EXPECT_EQ(r.failedStep, "install");
  EXPECT_EQ(s.server.totalHits(), 0);

  // Not root, no desktop session: sudo -n, and the exact command to run on refusal.
  s.path.script("sudo", "printf '%s\\n' \"$*\" > '" + s.tmp.file("sudo-args") + "'; echo 'sudo: a password is required' >&2; exit 1");
  // The sudo script saves its arguments to a file, then fails the way sudo does without a
  // password; with neither root nor a desktop session the installer must call sudo -n and put the
  // manual command in the error.
  s.installers->isRoot = false;
  s.installers->desktopSession = false;
  r = s.rt.run(s.installers->install_python());
  EXPECT_EQ(testing::read_file(s.tmp.file("sudo-args")), "-n apt-get install -y python3 python3-pip\n");
  EXPECT_NE(r.error.find("run this command in a terminal: sudo apt-get install -y python3 python3-pip"),
            std::string::npos)
      << r.error;

  // The package manager succeeds and Python is new enough afterwards.
  std::string marker = s.tmp.file("installed");
  // python3 reports 3.12.7 only once apt-get has left the marker, so success depends on the
  // version check after installing.
  s.path.script("apt-get", "/usr/bin/touch '" + marker + "'");
  s.path.script("python3", "if [ -e '" + marker + "' ]; then echo 'Python 3.12.7'; else echo 'Python 3.11.9'; fi");
  s.installers->isRoot = true;
  r = s.rt.run(s.installers->install_python());
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.version, "3.12.7");

  // No manager at all.
  s.path.script("python3", "echo 'Python 3.11.9'");
  // With the apt-get script gone, the error lists every manager the installer looks for.
  std::filesystem::remove(s.path.dir() + "/apt-get");
  s.path.only();
  r = s.rt.run(s.installers->install_python());
  EXPECT_EQ(r.error,
            "Python installation failed: Could not detect a supported package manager (apt, pacman, yum, dnf, zypper)");
}

TEST(InstallPython, APackageManagerThatLeavesAnOldPythonIsAFailedCheck) {
  SetupStack s;
  // apt-get succeeds but python3 still reports 3.11.2, below the 3.12.0 that the error names as
  // target, so the failure lands at the check step.
  s.path.only();
  s.path.script("python3", "echo 'Python 3.11.2'");
  s.path.script("apt-get", "exit 0");
  s.installers->isRoot = true;
  InstallResult r = s.rt.run(s.installers->install_python());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.failedStep, "check");
  EXPECT_EQ(r.error, "Python verification failed: Python 3.11.2 is below 3.12.0 after installing");
}

TEST(InstallAgents, NpmCiFromTheLockfileUnderTheBundledNodeThenARunningCheck) {
  SetupStack s;
  s.withNode();
  s.addNpmAgent("codex", "codex", "1.2.3");
  // Node is installed first because the npm agent runs under it; the next test shows the agent
  // failing without it.
  ASSERT_TRUE(s.rt.run(s.installers->install_node()).success);
  InstallResult r = s.rt.run(s.installers->install_agent("codex", s.recorder()));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.version, "1.2.3");
  // The command appears as a symlink in tools/codex/bin, and the manifest source takes the
  // npm:name@version form.
  EXPECT_TRUE(stdfs::is_symlink(s.tools() + "/codex/bin/codex"));
  EXPECT_TRUE(has_report(s.reports, "done 100 Codex 1.2.3 installed"));
  auto c = s.rt.run(s.manifest.component("codex"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->source, "npm:tiny-codex@1.2.3");
  // The npm cache is the application's own.
  EXPECT_TRUE(stdfs::exists(s.data + "/tmp/agent-cache/npm"));

  // Recorded and still running: already installed, nothing fetched.
  int hits = s.server.totalHits();
  r = s.rt.run(s.installers->install_agent("codex"));
  EXPECT_TRUE(r.success && r.alreadyInstalled);
  EXPECT_EQ(s.server.totalHits(), hits);
  // Recorded but deleted: installed again rather than believed.
  stdfs::remove_all(s.tools() + "/codex");
  r = s.rt.run(s.installers->install_agent("codex"));
  EXPECT_TRUE(r.success && !r.alreadyInstalled) << r.error;
}

TEST(InstallAgents, AFailedNpmInstallOrCheckLeavesNothingInTools) {
  SetupStack s;
  s.withNode();
  s.addNpmAgent("codex", "codex", "1.2.3");
  // Without any Node.js the row fails before npm.
  InstallResult r = s.rt.run(s.installers->install_agent("codex"));
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.error.find("Node.js 22.0.0 or later is needed"), std::string::npos) << r.error;

  ASSERT_TRUE(s.rt.run(s.installers->install_node()).success);
  // A tarball that does not match the lockfile's integrity.
  s.server.put("/npm/tiny-codex/-/tiny-codex-1.2.3.tgz", testing::npm_pack("tiny-codex", "1.2.4", "codex"));
  // The tarball now served under the 1.2.3 path is a pack of 1.2.4, so its sha512 differs from the
  // integrity in the lockfile from addNpmAgent.
  r = s.rt.run(s.installers->install_agent("codex"));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.failedStep, "install");
  EXPECT_EQ(r.error.rfind("Codex installation failed: npm ci failed for tiny-codex: ", 0), 0u) << r.error;
  EXPECT_FALSE(stdfs::exists(s.tools() + "/codex"));

  // Installs, but its version is below the target: a failed check.
  s.addNpmAgent("claude-code", "claude", "0.9.0");
  // The AgentSpec from addNpmAgent sets 1.0.0 as the minimum, so an installed 0.9.0 fails the
  // check and no folder is left.
  r = s.rt.run(s.installers->install_agent("claude-code"));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.failedStep, "check");
  EXPECT_EQ(r.error, "CC (Claude Code) installation failed: CC (Claude Code) 0.9.0 is below 1.0.0");
  EXPECT_FALSE(stdfs::exists(s.tools() + "/claude-code"));
}

TEST(InstallAgents, HermesGoesIntoAVirtualEnvironmentOfItsOwn) {
  SetupStack s;
  // No withNode is called: the pip agent needs only a python3 on PATH that meets the 3.11.0
  // minimum set in addPipAgent.
  s.addPipAgent("0.12.3");
  InstallResult r = s.rt.run(s.installers->install_agent("hermes", s.recorder()));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.version, "0.12.3");
  // The console script lives in the agent's own venv and is exposed through a symlink in
  // tools/hermes/bin.
  EXPECT_TRUE(stdfs::exists(s.tools() + "/hermes/venv/bin/hermes"));
  EXPECT_TRUE(stdfs::is_symlink(s.tools() + "/hermes/bin/hermes"));
  EXPECT_EQ(s.rt.run(s.manifest.component("hermes"))->source, "pip:hermes-agent@0.12.3");

  // An older Python is named plainly.
  s.path.script("python3", "echo 'Python 3.10.4'");
  // The folder is removed so the install runs again instead of being found already installed.
  stdfs::remove_all(s.tools() + "/hermes");
  r = s.rt.run(s.installers->install_agent("hermes"));
  EXPECT_EQ(r.error, "Hermes installation failed: Hermes needs Python 3.11.0 or later; this machine has Python 3.10.4");
  EXPECT_FALSE(stdfs::exists(s.tools() + "/hermes"));
}

TEST(Admin, InvocationByRightsAndSession) {
  std::vector<std::string> args = {"install", "-y", "python3"};
  // The calls differ only in the first two flags, root and desktop session; root runs the program
  // as given, a desktop session wraps it in pkexec, and otherwise sudo -n is used with a
  // manualCommand to print.
  AdminInvocation root = admin_invocation("apt-get", args, true, true, true);
  EXPECT_EQ(root.program, "apt-get");
  AdminInvocation desktop = admin_invocation("apt-get", args, false, true, true);
  EXPECT_EQ(desktop.program, "pkexec");
  EXPECT_EQ(desktop.args.front(), "apt-get");
  AdminInvocation headless = admin_invocation("apt-get", args, false, false, true);
  EXPECT_EQ(headless.program, "sudo");
  EXPECT_EQ(headless.args, (std::vector<std::string>{"-n", "apt-get", "install", "-y", "python3"}));
  EXPECT_EQ(headless.manualCommand, "sudo apt-get install -y python3");
}

TEST(Sources, OnlyWebAddressesAreTaken) {
  // Only web addresses are kept: the trailing slash is trimmed, a file: URL becomes empty, and a
  // non-string value is ignored.
  SetupSources s = setup_sources_from_json(Json::parse(
      R"({"nodeDistributionSite":"https://npmmirror.com/mirrors/node/","npmRegistry":"file:///etc","pythonIndexUrl":5})"));
  EXPECT_EQ(s.nodeDistributionSite, "https://npmmirror.com/mirrors/node");
  EXPECT_EQ(s.npmRegistry, "");
  EXPECT_EQ(s.pythonIndexUrl, "");
}

}  // namespace
}  // namespace orlinde
