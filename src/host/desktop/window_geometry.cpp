/*
 * Reads, writes and places the saved window geometry. Parsing accepts only a JSON object with four
 * bounded integers and an optional boolean. place_window fits that record to the monitors' work
 * areas. The load and save wrappers turn any exception into none or false.
 */
#include "host/desktop/window_geometry.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "platform/fs_ops.hpp"
#include "platform/json.hpp"

namespace orlinde {

namespace {

constexpr size_t kMaxFileBytes = 4096;
// Beyond any screen; a larger number can only come from a damaged file.
constexpr int64_t kMaxCoordinate = 1 << 20;

// Gives the member only when it is an integer within [lo, hi]; a string, a fraction or an
// out-of-range value gives none.
std::optional<int> int_member(const Json& j, const char* name, int64_t lo, int64_t hi) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  const int64_t v = it->get<int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

int64_t overlap(const WindowGeometry& w, const ScreenRect& m) {
  // Summed in 64 bits so that x + width cannot overflow. For example, a window spanning 0..800 and
  // a monitor spanning 600..1600 overlap by 200 in x.
  const int64_t dx = std::min<int64_t>(int64_t{w.x} + w.width, int64_t{m.x} + m.width) - std::max(w.x, m.x);
  const int64_t dy = std::min<int64_t>(int64_t{w.y} + w.height, int64_t{m.y} + m.height) - std::max(w.y, m.y);
  return dx > 0 && dy > 0 ? dx * dy : 0;
}

// `pos` moved so that [pos, pos + size) lies inside [lo, lo + span), the
// start winning when it cannot.
int clamp_into(int pos, int size, int lo, int span) {
  // Example: pos 1500, size 800, lo 0 and span 1920 give hi 1120, so pos becomes 1120. When size
  // exceeds span, hi drops below lo and lo wins.
  const int64_t hi = int64_t{lo} + span - size;
  return static_cast<int>(std::max<int64_t>(lo, std::min<int64_t>(pos, hi)));
}

}  // namespace

std::optional<WindowGeometry> parse_window_geometry(std::string_view text) {
  auto j = parse_json(text, 4);
  if (!j || !j->is_object()) return std::nullopt;
  auto x = int_member(*j, "x", -kMaxCoordinate, kMaxCoordinate);
  auto y = int_member(*j, "y", -kMaxCoordinate, kMaxCoordinate);
  auto w = int_member(*j, "width", 1, kMaxCoordinate);
  auto h = int_member(*j, "height", 1, kMaxCoordinate);
  if (!x || !y || !w || !h) return std::nullopt;
  WindowGeometry g{*x, *y, *w, *h, false};
  // A missing or non-boolean "maximized" leaves it false rather than rejecting the record.
  if (auto it = j->find("maximized"); it != j->end() && it->is_boolean()) g.maximized = it->get<bool>();
  return g;
}

std::string format_window_geometry(const WindowGeometry& g) {
  Json j = Json::object();
  j["x"] = g.x;
  j["y"] = g.y;
  j["width"] = g.width;
  j["height"] = g.height;
  j["maximized"] = g.maximized;
  return j.dump() + "\n";
}

WindowGeometry place_window(const WindowGeometry& saved, const std::vector<ScreenRect>& monitors, size_t primary,
                            int minWidth, int minHeight) {
  WindowGeometry g = saved;
  g.width = std::max(g.width, minWidth);
  g.height = std::max(g.height, minHeight);
  if (monitors.empty()) return g;

  // This is the fallback when nothing overlaps; a primary index out of range falls back to monitor
  // 0.
  size_t best = primary < monitors.size() ? primary : 0;
  int64_t bestArea = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const int64_t a = overlap(g, monitors[i]);
    if (a > bestArea) {
      best = i;
      bestArea = a;
    }
  }
  const ScreenRect& m = monitors[best];
  // A work area smaller than the minimum still gets the minimum: the page
  // cannot be laid out smaller.
  g.width = std::max(minWidth, std::min(g.width, m.width));
  g.height = std::max(minHeight, std::min(g.height, m.height));
  if (bestArea == 0) {
    // Off every monitor: centred on the primary one.
    g.x = m.x + std::max(0, (m.width - g.width) / 2);
    g.y = m.y + std::max(0, (m.height - g.height) / 2);
  } else {
    g.x = clamp_into(g.x, g.width, m.x, m.width);
    g.y = clamp_into(g.y, g.height, m.y, m.height);
  }
  return g;
}

std::optional<WindowGeometry> load_window_geometry(const std::string& path) {
  try {
    // The file is read with a limit of kMaxFileBytes; a read that throws gives none, just as
    // malformed text does.
    return parse_window_geometry(fs::read_file(path, kMaxFileBytes));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool save_window_geometry(const std::string& path, const WindowGeometry& g) {
  try {
    fs::write_file_atomic(path, format_window_geometry(g));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace orlinde
