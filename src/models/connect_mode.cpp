/*
 * Keeps the connection mode in memory and writes every change to the store. Any value other than
 * "gateway", whether stored or given, becomes "local".
 */
#include "models/connect_mode.hpp"

#include "app/store_json.hpp"

namespace orlinde {

ConnectMode::ConnectMode(LocalStore& store) : store_(store) {
  auto stored = store_.getItem(kConnectModeKey);
  mode_ = stored && *stored == "gateway" ? "gateway" : "local";
}

void ConnectMode::set_connect_mode(const std::string& mode) {
  std::string next = mode == "gateway" ? "gateway" : "local";
  set_item(store_, kConnectModeKey, next);
  mode_ = next;
}

}  // namespace orlinde
