// The comparison both vault watchers run: a snapshot maps every vault file to
// its modification time, and two snapshots differ by created, deleted and
// modified paths.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "knowledge/index_source.hpp"
#include "platform/json.hpp"

namespace orlinde {

struct VaultChangeEvent {
  std::string path;   // vault-relative
  std::string event;  // "created", "modified", "deleted"
  int64_t timestamp = 0;
};
Json to_json(const VaultChangeEvent& event);

struct VaultChange {
  std::string path;
  std::string event;
};

// Paths in listing order with their times (0 when unreadable).
struct VaultSnapshot {
  std::vector<std::pair<std::string, int64_t>> entries;
  std::unordered_map<std::string, int64_t> times;
  void add(std::string path, int64_t time);
};

// nullopt when the listing fails.
Task<std::optional<VaultSnapshot>> take_vault_snapshot(DocumentSource& source);
// Created (new order), then deleted (old order), then modified (new order,
// only with a readable new time).
std::vector<VaultChange> compare_vault_snapshots(const VaultSnapshot& before, const VaultSnapshot& after);

}  // namespace orlinde
