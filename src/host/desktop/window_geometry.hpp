// The main window's size and position from one run to the next. Kept as a
// small file in the data folder ("window.json") rather than in the LocalStore:
// the window is placed before the services (and the store) have been built on
// their own thread, and the file follows --data-dir, so a test or a second
// profile keeps its own. No GTK here: the placement rule is a pure function.
// Thread: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlinde {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
};

// The geometry stored in `text`; none when it is not a well-formed record
// with a positive size.
std::optional<WindowGeometry> parse_window_geometry(std::string_view text);
std::string format_window_geometry(const WindowGeometry& g);

// Where to put a window saved as `saved` on a screen whose monitors have the
// work areas `monitors` (`primary` indexes the primary one). The window goes
// to the monitor it overlaps most (the primary one when it overlaps none, as
// when that monitor has been unplugged), no smaller than the minimum and no
// larger than that monitor's work area, moved so it lies wholly inside it.
// With no monitor known, the saved geometry with the minimum size applied.
WindowGeometry place_window(const WindowGeometry& saved, const std::vector<ScreenRect>& monitors, size_t primary,
                            int minWidth, int minHeight);

// Reads `path` (at most a few KiB); none when missing, unreadable or malformed.
std::optional<WindowGeometry> load_window_geometry(const std::string& path);
// Writes `path` through a temporary file and a rename; false when it failed.
bool save_window_geometry(const std::string& path, const WindowGeometry& g);

}  // namespace orlinde
