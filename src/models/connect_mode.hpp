// The connection mode: "local" (DeepSeek directly, with the user's key) or
// "gateway" (through the gateway service). Read from "orlinde_connect_mode"
// once when created; only `set_connect_mode` changes it afterwards.
// Thread: loop thread only.
#pragma once

#include <string>

namespace orlinde {

class LocalStore;

inline constexpr const char* kConnectModeKey = "orlinde_connect_mode";

class ConnectMode {
 public:
  explicit ConnectMode(LocalStore& store);
  // "local" or "gateway".
  const std::string& get_connect_mode() const { return mode_; }
  // Anything but "gateway" counts as "local". Stored at once.
  void set_connect_mode(const std::string& mode);

 private:
  LocalStore& store_;
  std::string mode_;
};

}  // namespace orlinde
