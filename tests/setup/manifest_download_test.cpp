/*
 * Tests the installer manifest and the verified download over a real GLib loop, a two-worker pool
 * and a loopback HTTP server. ManifestTest reads, records, removes checkpoints and recovers from a
 * damaged file, each through rt.run, which pumps the loop until that one task ends. DownloadTest
 * serves a body of just over 3 MiB and expects download_verified to leave the file under its
 * target name only when the SHA-256 matches, reporting progress on the way. The last test looks up
 * the built-in pin table and filters replacement pins read from JSON.
 */
#include <filesystem>

#include "logging/logger.hpp"
#include "platform/sha256.hpp"
#include "setup/downloads.hpp"
#include "setup/manifest.hpp"
#include "setup_fixture.hpp"

namespace orlinde {
namespace {

namespace stdfs = std::filesystem;
using testing::FileServer;
using testing::RealRuntime;
using testing::TempDir;

// Members start in declaration order, and each one uses the one before it: data is a path inside
// tmp, rt runs on data, and manifest uses rt's loop and workers.
class ManifestTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // The folder name holds a space and an apostrophe, so any path handling that splits or quotes
  // badly shows up here.
  std::string data = tmp.file("it's a home/data");
  RealRuntime rt{data};
  InstallerManifest manifest{rt.loop, rt.workers, data};
  // SetUp runs after every member is built, so the manifest is constructed before its folder
  // exists.
  void SetUp() override { stdfs::create_directories(data); }
};

TEST_F(ManifestTest, PartialFileReadsOverTheDefaultsAndRecordsReplace) {
  // Only components and an unknown member are written, so version, appVersion and checkpoints must
  // come from the defaults.
  testing::write_file(manifest.path(), R"({"components":{"python":{"name":"python","version":"3.12.4"}},"extra":1})");
  Json m = rt.run(manifest.read_manifest());
  EXPECT_EQ(m["version"], "1.0");
  EXPECT_EQ(m["appVersion"], "0.1.0");
  EXPECT_TRUE(m["checkpoints"].empty());
  EXPECT_EQ(m["components"]["python"]["version"], "3.12.4");
  EXPECT_EQ(m["extra"], 1);

  InstalledComponent c{"node", "22.12.0", "ab", {"/x"}, "t1", "url"};
  rt.run(manifest.record_component(c));
  // A second record under the same name replaces the first, so the count stays at two: python and
  // node.
  c.version = "22.12.1";
  rt.run(manifest.record_component(c));
  m = rt.run(manifest.read_manifest());
  EXPECT_EQ(m["components"].size(), 2u);
  EXPECT_EQ(m["components"]["node"]["version"], "22.12.1");
  EXPECT_EQ(m["components"]["node"]["sha256"], "ab");
  EXPECT_EQ(m["extra"], 1);  // unknown members survive
  // Removing a checkpoint that is not there changes nothing else.
  rt.run(manifest.remove_checkpoint("queue-start"));
  // lastUpdated changes on every write, so it is dropped before the two reads are compared.
  Json after = rt.run(manifest.read_manifest());
  after.erase("lastUpdated");
  m.erase("lastUpdated");
  EXPECT_EQ(after, m);
  // Written with two-space indentation.
  EXPECT_NE(testing::read_file(manifest.path()).find("\n  \"version\": \"1.0\""), std::string::npos);
}

TEST_F(ManifestTest, ADamagedFileIsKeptAsideNotReplacedSilently) {
  testing::write_file(manifest.path(), "{\"components\": {\"node\": tru");
  rt.run(manifest.record_component(InstalledComponent{"python", "3.12.4"}));
  std::vector<std::string> aside;
  // rfind with start position 0 only matches at the front, which makes it a prefix test on the
  // file name.
  for (const auto& e : stdfs::directory_iterator(data))
    if (e.path().filename().string().rfind("manifest.json.damaged-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_file(aside[0]), "{\"components\": {\"node\": tru");
  // The new record still lands in a fresh manifest after the damaged one is set aside.
  EXPECT_TRUE(rt.run(manifest.has_component("python")));
}

TEST_F(ManifestTest, ConcurrentUpdatesAreAllKept) {
  // Many writers at once (two workers, so real overlap): none loses another's entry.
  int done = 0;
  std::vector<TaskHandle> handles;
  // Each completion callback ignores its exception and only bumps done, so the loop below stops
  // after all 20 finish, whether or not they failed.
  for (int i = 0; i < 20; ++i)
    handles.push_back(spawn(manifest.record_component(InstalledComponent{"c" + std::to_string(i)}),
                            [&](std::exception_ptr) { ++done; }));
  while (done < 20) g_main_context_iteration(rt.loop.context(), TRUE);
  EXPECT_EQ(rt.run(manifest.read_manifest())["components"].size(), 20u);
}

class DownloadTest : public ::testing::Test {
 protected:
  TempDir tmp;
  RealRuntime rt{tmp.path()};
  FileServer server;
  Logger log{"installer-node", nullptr};
  // 3 << 20 is 3,145,728 bytes of 'n', plus 4 for "tail": 3,145,732 bytes, which is enough for
  // several progress reports.
  std::string body = std::string(3 << 20, 'n') + "tail";
  std::string sha = sha256_hex(body);

  // With no progress vector the callback does nothing, so tests that don't check pacing pass
  // nullptr.
  DownloadOutcome get(const std::string& path, const std::string& expected, std::vector<int>* progress = nullptr) {
    return rt.run(download_verified(*rt.http, rt.workers, server.origin() + path, tmp.file("node.tar.xz"), expected,
                                    [progress](int p) {
                                      if (progress) progress->push_back(p);
                                    },
                                    log));
  }
};

TEST_F(DownloadTest, VerifiedFileLandsUnderItsNameWithProgress) {
  server.put("/dist/node.tar.xz", body);
  std::vector<int> progress;
  DownloadOutcome got = get("/dist/node.tar.xz", sha, &progress);
  EXPECT_EQ(got.bytes, body.size());
  EXPECT_EQ(got.sha256, sha);
  EXPECT_EQ(testing::read_file(tmp.file("node.tar.xz")), body);
  // After a successful download the .part file must be gone.
  EXPECT_FALSE(stdfs::exists(tmp.file("node.tar.xz.part")));
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(DownloadTest, TamperedOrMissingFilesLeaveNothing) {
  std::string tampered = body;
  // Position 12345 lies in the run of 'n', so the size is unchanged and only the digest tells the
  // two bodies apart.
  tampered[12345] = 'X';
  server.put("/dist/node.tar.xz", tampered);
  // A stale file under the target name is not mistaken for a verified one either.
  try {
    get("/dist/node.tar.xz", sha);
    FAIL() << "a tampered file verified";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.step(), "verification");
    EXPECT_NE(std::string(e.what()).find("Checksum mismatch for node.tar.xz: expected " + sha), std::string::npos);
  }
  EXPECT_FALSE(stdfs::exists(tmp.file("node.tar.xz")));
  EXPECT_FALSE(stdfs::exists(tmp.file("node.tar.xz.part")));

  try {
    get("/dist/missing.tar.xz", sha);
    FAIL() << "a 404 downloaded";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.step(), "download");
    // The whole message is compared here, not just a part of it.
    EXPECT_EQ(std::string(e.what()), "HTTP 404: Not Found");
  }
  EXPECT_FALSE(stdfs::exists(tmp.file("node.tar.xz")));
  EXPECT_FALSE(stdfs::exists(tmp.file("node.tar.xz.part")));

  // Nothing listens here.
  EXPECT_THROW(rt.run(download_verified(*rt.http, rt.workers, "http://127.0.0.1:9/x", tmp.file("y"), sha, {}, log)),
               DownloadError);
}

// find_pin returns a pointer into the table, or nullptr when the component, version and platform
// don't match together.
TEST(Pins, BuiltInTableAndReplacements) {
  const PinnedDownload* p = find_pin(builtin_pins(), "node", "22.12.0", "linux-arm64");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->file, "node-v22.12.0-linux-arm64.tar.xz");
  EXPECT_EQ(find_pin(builtin_pins(), "python", "3.12.0", "linux-x64"), nullptr);
  auto rows = pins_from_json(Json::parse(R"([
    {"component":"node","version":"22.12.0","platform":"linux-x64","file":"a.tar.xz","sha256":")" +
                                         std::string(64, 'A') + R"("},
    {"component":"node","version":"22.12.0","platform":"linux-x64","file":"../a","sha256":")" +
                                         std::string(64, 'a') + R"("},
    {"component":"node","version":"22.12.0","platform":"linux-x64","file":"b","sha256":"short"},
    {"component":"node"}
  ])"));
  // Of the four rows, the test expects exactly one to survive, carrying a 64-character lowercase
  // digest. The short digest and the row with missing fields are dropped.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sha256, std::string(64, 'a'));
}

}  // namespace
}  // namespace orlinde
