/*
 * Runs a profile scan in two calls. `scan` resets all state, applies the config overlay, checks
 * that the folder exists, walks it collecting regular files and tool markers, then reads text
 * samples. `analyze` hands the collected files to `analyze_files` and stamps the folder and the
 * time. Progress goes to the listener through `report` at fixed percents: the walk ends at 20,
 * sampling runs from 30 to 50, and analysis ends at 100. `analyze` throws until a `scan` has run
 * to completion.
 */
#include "profile/profile_scanner.hpp"

#include <algorithm>
#include <cmath>

#include "knowledge/convert/text_util.hpp"
#include "platform/host_services.hpp"
#include "safety/checked_ops.hpp"

namespace orlinde {

namespace {

// The first `limit` code points of `text`, and how many there were.
std::pair<std::string, int64_t> first_code_points(const std::string& text, int64_t limit) {
  // Counts the code points of the whole text while remembering the byte offset where the
  // `limit`-th one ended, so the returned count is the full length, not the kept one. The lead
  // byte alone gives the sequence length. For example "héllo" with limit 2 keeps "hé" (3 bytes)
  // and returns 5; with limit 0 the kept text is empty.
  int64_t count = 0;
  size_t i = 0, cut = std::string::npos;
  while (i < text.size()) {
    if (count == limit && cut == std::string::npos) cut = i;
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return {cut == std::string::npos ? text : text.substr(0, cut), count};
}

}  // namespace

// Negative integers are raised to 0; a value that is not an integer leaves the current setting.
void overlay_scan_config(ProfileScanConfig& config, const Json& subset) {
  if (!subset.is_object()) return;
  auto integer = [&](const char* key, int64_t& field) {
    auto it = subset.find(key);
    if (it != subset.end() && it->is_number_integer()) field = std::max<int64_t>(0, it->get<int64_t>());
  };
  integer("maxFiles", config.maxFiles);
  integer("maxDepth", config.maxDepth);
  integer("contentSampleSize", config.contentSampleSize);
  // A sample never needs more than the bounded read holds.
  config.contentSampleSize = std::min<int64_t>(config.contentSampleSize, kSampleReadBytes / 4);
  if (auto it = subset.find("includeHidden"); it != subset.end() && it->is_boolean())
    config.includeHidden = it->get<bool>();
  if (auto it = subset.find("skipExtensions"); it != subset.end() && it->is_array()) {
    // A present array replaces the defaults entirely, even when it is empty; items that are not
    // strings are dropped.
    config.skipExtensions.clear();
    for (const auto& e : *it)
      if (e.is_string()) config.skipExtensions.push_back(e.get<std::string>());
  }
}

Json to_json(const ScanProgress& p) {
  return Json{{"phase", p.phase},
              {"percent", p.percent},
              {"message", p.message},
              {"filesProcessed", p.filesProcessed},
              {"filesFound", p.filesFound}};
}

ProfileScanner::ProfileScanner(SafetyService& safety, HostServices& host, std::function<int64_t()> now,
                               ProgressListener listener)
    : safety_(safety), host_(host), now_(std::move(now)), listener_(std::move(listener)) {}

void ProfileScanner::report(const char* phase, int percent, std::string message, int64_t processed, int64_t found) {
  if (listener_) listener_(ScanProgress{phase, percent, std::move(message), processed, found});
}

// All state from a previous scan is cleared first, so after a failed scan `analyze` throws
// NOT_SCANNED.
Task<void> ProfileScanner::scan(std::string folder, Json configOverlay) {
  files_.clear();
  markers_.clear();
  scanned_ = false;
  profile_.reset();
  config_ = ProfileScanConfig{};
  overlay_scan_config(config_, configOverlay);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder_ = folder;
  report("scanning-dir", 0, "验证目录…", 0, 0);

  if (!co_await checked_exists(safety_, host_, folder))
    throw ProfileScanError("目录不存在: " + folder, "DIR_NOT_FOUND", Json{{"path", folder}});

  report("scanning-dir", 5, "扫描目录结构…", 0, 0);
  co_await walk(folder, 0);
  const int64_t n = static_cast<int64_t>(files_.size());
  report("scanning-dir", 20, "找到 " + std::to_string(n) + " 个文件", n, n);

  // A walk that found nothing skips sampling; `analyze` then reports the folder as empty.
  if (n > 0) {
    report("reading-files", 30, "读取文件内容样本…", 0, n);
    co_await readSamples();
    report("reading-files", 50, "内容样本读取完成", n, n);
  }
  report("analyzing-structure", 60, "分析目录结构…", n, n);
  scanned_ = true;
}

// Walks depth first. The scanned folder is level 0, so levels 0 to `maxDepth` are listed (nine
// levels with the default of 8). The file cap is checked both on entry and per entry, so
// collection stops as soon as the cap is reached, even in the middle of a listing.
Task<void> ProfileScanner::walk(std::string dir, int64_t level) {
  const size_t maxFiles = static_cast<size_t>(config_.maxFiles);
  if (level > config_.maxDepth || files_.size() >= maxFiles) co_return;
  std::vector<DirEntry> entries;
  try {
    entries = co_await checked_read_dir(safety_, host_, dir);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    co_return;  // an unlistable (or vanished, or refused) folder is skipped
  }
  const std::string prefix = dir == "/" ? dir : dir + "/";
  for (const DirEntry& e : entries) {
    if (files_.size() >= maxFiles) break;
    // A tool's folder tells that the tool is used; its name is noted before
    // hidden entries are passed over, and its contents are never read for it.
    if (is_tool_marker(e.name) && std::find(markers_.begin(), markers_.end(), e.name) == markers_.end())
      markers_.push_back(e.name);
    if (!config_.includeHidden && !e.name.empty() && e.name[0] == '.') continue;
    // Entries that are neither folders nor regular files are passed over.
    if (e.isDirectory) {
      if (!is_skipped_folder(e.name)) co_await walk(prefix + e.name, level + 1);
    } else if (e.isFile) {
      std::string ext = extension_of(e.name);
      if (std::find(config_.skipExtensions.begin(), config_.skipExtensions.end(), ext) != config_.skipExtensions.end())
        continue;
      // Size 0 and no sample until `readSamples` fills them in.
      files_.push_back(ScannedFile{prefix + e.name, std::move(ext), 0, std::nullopt});
    }
  }
}

// `counter` counts every file, sampled or not, so a progress report is made only when a 50th file
// is also a sampled one. For example file 250 of 500 reports 30 + round(250/500 × 20) = 40.
Task<void> ProfileScanner::readSamples() {
  const int64_t n = static_cast<int64_t>(files_.size());
  int64_t counter = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    ++counter;
    if (!is_sampled_extension(files_[i].extension)) continue;
    if (counter % 50 == 0) {
      int percent = 30 + static_cast<int>(std::lround(static_cast<double>(counter) / n * 20));
      report("reading-files", percent,
             "读取文件样本: " + std::to_string(counter) + "/" + std::to_string(n), counter, n);
    }
    std::string path = files_[i].path;
    std::string raw;
    try {
      raw = co_await checked_read_text_prefix(safety_, host_, path, kSampleReadBytes);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception&) {
      continue;  // unreadable: no sample
    }
    // The prefix is repaired before counting, since a fixed-size byte read can end inside a
    // character.
    auto [sample, count] = first_code_points(repair_utf8(raw), config_.contentSampleSize);
    files_[i].size = count;
    files_[i].sample = std::move(sample);
  }
}

// Each step of `analyze_files` is reported with both file counts set to the total.
UserProfile ProfileScanner::analyze() {
  const int64_t n = static_cast<int64_t>(files_.size());
  if (!scanned_) throw ProfileScanError("请先扫描目录", "NOT_SCANNED");
  if (n == 0) throw ProfileScanError("目录中没有可分析的文件: " + folder_, "EMPTY_FOLDER", Json{{"path", folder_}});
  UserProfile p = analyze_files(
      files_, [&](int percent, const char* phase, const char* message) { report(phase, percent, message, n, n); },
      markers_);
  p.scannedDir = folder_;
  // Without a clock the time given to `iso_time` is 0.
  p.scannedAt = iso_time(now_ ? now_() : 0);
  p.confirmed = false;
  profile_ = p;
  report("complete", 100, "画像分析完成", n, n);
  return p;
}

}  // namespace orlinde
