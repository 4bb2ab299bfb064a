/*
 * Builds snapshots of the vault listing with each note's modification time, and compares two of
 * them into change records. A snapshot keeps both listing order (`entries`) and a lookup map
 * (`times`). `add` keeps the two in step, so a repeated path updates its time in place instead of
 * adding a second entry.
 */
#include "knowledge/watcher_snapshot.hpp"

namespace orlinde {

Json to_json(const VaultChangeEvent& e) {
  return Json{{"path", e.path}, {"event", e.event}, {"timestamp", e.timestamp}};
}

void VaultSnapshot::add(std::string path, int64_t time) {
  auto [it, fresh] = times.emplace(path, time);
  if (!fresh) {
    it->second = time;
    for (auto& entry : entries) {
      if (entry.first == path) entry.second = time;
    }
    return;
  }
  entries.emplace_back(std::move(path), time);
}

Task<std::optional<VaultSnapshot>> take_vault_snapshot(DocumentSource& source) {
  std::vector<std::string> paths;
  try {
    paths = co_await source.listNotes();
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    // Any listing failure other than cancellation gives no snapshot, so callers can tell an
    // unreadable listing from an empty one.
    co_return std::nullopt;
  }
  VaultSnapshot snapshot;
  for (auto& path : paths) {
    std::optional<int64_t> time = co_await source.modifiedTime(path);
    snapshot.add(std::move(path), time.value_or(0));
  }
  co_return snapshot;
}

std::vector<VaultChange> compare_vault_snapshots(const VaultSnapshot& before, const VaultSnapshot& after) {
  std::vector<VaultChange> changes;
  for (const auto& [path, time] : after.entries) {
    if (!before.times.count(path)) changes.push_back({path, "created"});
  }
  for (const auto& [path, time] : before.entries) {
    if (!after.times.count(path)) changes.push_back({path, "deleted"});
  }
  for (const auto& [path, time] : after.entries) {
    auto it = before.times.find(path);
    // A new time of 0 means unreadable and never reports a modification; e.g. 1700→0 is skipped,
    // 0→1700 is reported.
    if (it != before.times.end() && it->second != time && time > 0) changes.push_back({path, "modified"});
  }
  return changes;
}

}  // namespace orlinde
