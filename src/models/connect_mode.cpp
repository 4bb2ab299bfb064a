#include "models/connect_mode.hpp"

#include "app/store_json.hpp"

namespace orlinde {

ConnectMode::ConnectMode(LocalStore& store) : store_(store) {
  auto stored = store_.getItem(kConnectModeKey);
  mode_ = stored && *stored == "gateway" ? "gateway" : "local";
}

void ConnectMode::set_connect_mode(const std::string& mode) {
  mode_ = mode == "gateway" ? "gateway" : "local";
  try_set_item(store_, kConnectModeKey, mode_);
}

}  // namespace orlinde
