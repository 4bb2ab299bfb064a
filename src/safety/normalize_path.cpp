/*
 * Normalises a path by splitting it on "/" into views, folding "." and ".." segments, and joining
 * what remains.
 */
#include "safety/normalize_path.hpp"

#include <vector>

namespace orlinde {

std::string normalize_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const bool absolute = !path.empty() && path.front() == '/';

  // Segments are views into `path`; only the join allocates.
  std::vector<std::string_view> kept;
  kept.reserve(16);
  size_t start = absolute ? 1 : 0;
  // The loop also runs when start equals size, so the segment after the last slash is read; the
  // empty segments from "//" are dropped. Example: "/a/./b/../c" keeps a and c and gives "/a/c".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      // A ".." with nothing kept before it is discarded, so "/../x" gives "/x" and the relative
      // "../x" gives "x".
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    start = slash + 1;
  }

  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    // An empty result stays empty: both "/" and "" normalise to "".
    if (i || absolute) out += '/';
    out += kept[i];
  }
  return out;
}

}  // namespace orlinde
