/*
 * Checks archive extraction at two levels: entry_refusal judges one entry's path and link target
 * alone, and install_archive unpacks a whole archive into a staging folder, then moves it under
 * the parent folder. The fixture builds real archives in three formats. It checks what lands, that
 * hostile or malformed archives throw ExtractError and leave no parent, staging or outside file,
 * and that a set cancel flag throws CancelledError with the same empty result.
 */
#include "setup/extract.hpp"

#include <filesystem>

#include "archive_builder.hpp"
#include "setup_fixture.hpp"

namespace orlinde {
namespace {

namespace stdfs = std::filesystem;
using testing::ArchiveEntry;
using testing::build_archive;
using testing::TempDir;

// Each row is an entry path, its link target (empty for a plain file), whether the link is hard,
// and whether refusal is expected; a relative symlink that stays inside, such as bin/npm to
// ../lib/..., is accepted, while ../ escapes and absolute paths or targets are refused.
TEST(Extract, EntryRefusals) {
  struct {
    const char* path;
    const char* link;
    bool hard;
    bool refused;
  } cases[] = {
      {"node/bin/node", "", false, false},
      {"../x", "", false, true},
      {"node/../../x", "", false, true},
      {"/abs", "", false, true},
      {"node/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js", false, false},
      {"node/bin/out", "../../../etc/passwd", false, true},
      {"node/bin/abs", "/etc/passwd", false, true},
      {"node/a", "node/b", true, false},
      {"node/a", "../b", true, true},
      {"node/a", "/etc/shadow", true, true},
  };
  // A non-empty string from entry_refusal means refused; the streamed path and link name the
  // failing row.
  for (const auto& c : cases)
    EXPECT_EQ(!entry_refusal(c.path, c.link, c.hard).empty(), c.refused) << c.path << " -> " << c.link;
}

class ExtractTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Both folder names hold an apostrophe and a space, so extraction has to cope with such
  // characters in its paths.
  std::string staging = tmp.file("O'Brien tmp/staging-node");
  std::string parent = tmp.file("O'Brien tools/nodejs");

  // Builds the entries as an archive of the given format inside tmp and installs it with node-v22
  // as the expected top folder; the returned string is the final folder's path.
  std::string install(const std::vector<ArchiveEntry>& entries, const std::string& format = "tar.xz") {
    std::string archive = tmp.file("a." + format);
    build_archive(archive, entries, format);
    return install_archive(archive, staging, "node-v22", parent);
  }
};

TEST_F(ExtractTest, AGoodArchiveLandsWholeWithItsLinksAndModes) {
  for (std::string format : {"tar.xz", "tar.gz", "zip"}) {
    std::string final = install({{"node-v22", 'd'},
                                 {"node-v22/bin/node", 'f', "#!/bin/sh\necho v22\n", 0755},
                                 {"node-v22/lib/cli.js", 'f', "x"},
                                 {"node-v22/bin/npm", 'l', "../lib/cli.js"}},
                                format);
    EXPECT_EQ(final, parent + "/node-v22");
    EXPECT_TRUE(stdfs::is_symlink(final + "/bin/npm")) << format;
    EXPECT_EQ(testing::read_file(final + "/bin/npm"), "x") << format;
    EXPECT_EQ(stdfs::status(final + "/bin/node").permissions() & stdfs::perms::owner_exec, stdfs::perms::owner_exec);
    EXPECT_FALSE(stdfs::exists(staging));
  }
}

// Every case must throw and leave no parent, staging, outside file or tmp/x, even when a good
// entry comes before the bad one or the escape runs through a symlink written earlier in the same
// archive.
TEST_F(ExtractTest, HostileArchivesAreRefusedAndLeaveNothing) {
  std::string outside = tmp.file("outside");
  struct {
    const char* name;
    std::vector<ArchiveEntry> entries;
  } cases[] = {
      {"dot-dot", {{"node-v22/ok", 'f', "x"}, {"../x", 'f', "evil"}}},
      {"nested dot-dot", {{"node-v22/../../outside", 'f', "evil"}}},
      {"absolute", {{"node-v22/ok", 'f', "x"}, {outside, 'f', "evil"}}},
      {"link leading out", {{"node-v22/l", 'l', "../../../outside"}}},
      {"write through a link", {{"node-v22/up", 'l', ".."}, {"node-v22/up/escape", 'f', "evil"}}},
      {"chained links", {{"node-v22/a/b/c", 'l', "../.."}, {"node-v22/a/b/c/l", 'l', "../../x"}}},
      {"hard link out", {{"node-v22/h", 'h', "../outside"}}},
      {"device", {{"node-v22/null", 'c', ""}}},
      {"two top folders", {{"node-v22/a", 'f', "x"}, {"other/b", 'f', "y"}}},
      {"wrong top folder", {{"node-v21/a", 'f', "x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(install(c.entries), ExtractError) << c.name;
    EXPECT_FALSE(stdfs::exists(parent)) << c.name << ": something was left in tools/";
    EXPECT_FALSE(stdfs::exists(staging)) << c.name;
    EXPECT_FALSE(stdfs::exists(outside)) << c.name;
    EXPECT_FALSE(stdfs::exists(tmp.file("x"))) << c.name;
  }
  // Not an archive at all.
  std::string junk = tmp.write("junk.tar.xz", "this is not an archive");
  EXPECT_THROW(install_archive(junk, staging, "node-v22", parent), ExtractError);
  EXPECT_FALSE(stdfs::exists(parent));
}

// The flag is already true before the call, so install_archive is expected to stop with
// CancelledError and remove both folders.
TEST_F(ExtractTest, ACancelBetweenEntriesLeavesNothing) {
  std::string archive = tmp.file("a.tar.xz");
  build_archive(archive, {{"node-v22/a", 'f', "x"}});
  auto flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_THROW(install_archive(archive, staging, "node-v22", parent, flag), CancelledError);
  EXPECT_FALSE(stdfs::exists(parent));
  EXPECT_FALSE(stdfs::exists(staging));
}

}  // namespace
}  // namespace orlinde
