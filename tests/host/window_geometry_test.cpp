/*
 * Tests where a saved window is placed on the current monitors, how its record is written and read
 * back, and how the file behaves across a run. place_window takes the saved geometry, the monitor
 * work areas, a primary index and a minimum size, and returns where the window opens. The file
 * tests cover a first run with no file, a round trip, a damaged file, and a save into a folder
 * that doesn't exist.
 */
#include "host/desktop/window_geometry.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace orlinde;

namespace {

constexpr int kMinW = 900, kMinH = 600;

// Two monitors side by side, the right one primary, each with a 30 px panel on top.
const std::vector<ScreenRect> kTwo = {{0, 30, 1920, 1050}, {1920, 30, 1280, 994}};

struct PlaceCase {
  const char* trace;
  WindowGeometry saved;
  std::vector<ScreenRect> monitors;
  size_t primary;
  WindowGeometry want;
};

TEST(WindowGeometry, PlacesTheWindowInsideAVisibleMonitor) {
  // Worked numbers: a window moved in from the right edge lands at 1920 - 1200 = 720. Centring on
  // the primary work area (1280 by 994 at x 1920, y 30) adds (1280 - 1200) / 2 = 40 and (994 -
  // 800) / 2 = 97. A window at x 1800 that is 1000 wide has 120 px on the first monitor and 880 on
  // the second, so it moves to x 1920. With primary index 7 it is centred on the only monitor at
  // (1600 - 1000) / 2 = 300 and (900 - 700) / 2 = 100.
  const PlaceCase cases[] = {
      {"fits where it was", {100, 80, 1200, 800, false}, kTwo, 1, {100, 80, 1200, 800, false}},
      {"kept on the second monitor", {2000, 100, 1000, 700, false}, kTwo, 0, {2000, 100, 1000, 700, false}},
      {"hanging off the right edge: moved in", {1800, 100, 1200, 800, false}, {{0, 0, 1920, 1080}}, 0,
       {720, 100, 1200, 800, false}},
      {"above the panel: moved below it", {50, 0, 1200, 800, false}, kTwo, 1, {50, 30, 1200, 800, false}},
      {"larger than the monitor: shrunk to its work area", {-50, -50, 3000, 2000, true}, {{0, 30, 1920, 1050}}, 0,
       {0, 30, 1920, 1050, true}},
      {"its monitor unplugged: centred on the primary one", {4000, 200, 1200, 800, false}, kTwo, 1,
       {1920 + 40, 30 + 97, 1200, 800, false}},
      {"mostly on the second monitor: goes there", {1800, 100, 1000, 700, false}, kTwo, 0,
       {1920, 100, 1000, 700, false}},
      {"below the minimum: grown", {10, 40, 300, 200, false}, kTwo, 0, {10, 40, kMinW, kMinH, false}},
      {"monitor smaller than the minimum: the minimum, at its corner", {0, 0, 1200, 800, false},
       {{0, 0, 800, 500}}, 0, {0, 0, kMinW, kMinH, false}},
      {"no monitor known: as saved", {-20, 5, 1000, 700, false}, {}, 0, {-20, 5, 1000, 700, false}},
      {"primary index out of range", {9000, 9000, 1000, 700, false}, {{0, 0, 1600, 900}}, 7,
       {300, 100, 1000, 700, false}},
  };
  for (const auto& c : cases) {
    WindowGeometry g = place_window(c.saved, c.monitors, c.primary, kMinW, kMinH);
    EXPECT_EQ(g.x, c.want.x) << c.trace;
    EXPECT_EQ(g.y, c.want.y) << c.trace;
    EXPECT_EQ(g.width, c.want.width) << c.trace;
    EXPECT_EQ(g.height, c.want.height) << c.trace;
    EXPECT_EQ(g.maximized, c.want.maximized) << c.trace;
  }
}

// A record written by format_window_geometry parses back with its sign and flag intact. A missing
// field, a zero width, a quoted number, a value beyond int range, truncated text or deep nesting
// each give no result.
TEST(WindowGeometry, ReadsOnlyWellFormedRecords) {
  auto g = parse_window_geometry(format_window_geometry({-10, 20, 1300, 850, true}));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->x, -10);
  EXPECT_EQ(g->height, 850);
  EXPECT_TRUE(g->maximized);

  for (const char* bad : {"", "null", "[]", "{\"x\":1,\"y\":2,\"width\":3}", "{\"x\":1,\"y\":2,\"width\":0,\"height\":5}",
                          "{\"x\":1,\"y\":2,\"width\":\"800\",\"height\":600}",
                          "{\"x\":1e300,\"y\":2,\"width\":800,\"height\":600}",
                          "{\"x\":99999999999,\"y\":2,\"width\":800,\"height\":600}",
                          "{\"x\":1,\"y\":2,\"width\":800,\"height\":600", "[[[[[[[[[[[[]]]]]]]]]]]]"}) {
    EXPECT_FALSE(parse_window_geometry(bad)) << bad;
  }
}

TEST(WindowGeometry, SurvivesARunAndIgnoresADamagedFile) {
  // The folder name carries the process id, so two test runs at once don't share a file.
  auto dir = std::filesystem::temp_directory_path() / ("orlinde-geometry-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "window.json").string();

  EXPECT_FALSE(load_window_geometry(path));  // first run: nothing saved
  ASSERT_TRUE(save_window_geometry(path, {30, 40, 1000, 700, false}));
  auto back = load_window_geometry(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 1000);
  EXPECT_EQ(back->y, 40);

  // A file that fails to parse reads as no saved geometry, the same result as a first run, and
  // raises no error.
  std::ofstream(path) << std::string(10000, '{');  // damaged and oversized
  EXPECT_FALSE(load_window_geometry(path));

  // A folder that cannot take the file: the failure is reported, not hidden.
  EXPECT_FALSE(save_window_geometry((dir / "missing" / "window.json").string(), {0, 0, 900, 600, false}));
  std::filesystem::remove_all(dir);
}

}  // namespace
