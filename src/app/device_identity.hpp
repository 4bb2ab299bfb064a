// The installation's stable identity: a random id, creation and last-seen
// times and a user-editable name, kept in one `LocalStore` record
// ("orlinde_device_identity"). Nothing here leaves the machine.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <string>

#include "app/local_store.hpp"
#include "platform/json.hpp"

namespace orlinde {

class DeviceIdentityService {
 public:
  static constexpr const char* kKey = "orlinde_device_identity";
  // Stands where a signature would be in the unsigned token.
  static constexpr const char* kSignaturePlaceholder = "unsigned-device-token";

  // `now` gives milliseconds since the epoch; `platformText` describes the
  // operating system (the user-agent text of a browser, uname on the desktop).
  DeviceIdentityService(LocalStore& store, std::function<int64_t()> now, std::string platformText);

  Json ensure_device_identity();
  void touch_device_identity(Json& identity);
  std::string init_device_identity();
  Json get_device_identity();
  void rename_device(const std::string& name);
  std::string make_device_token();

 private:
  LocalStore& store_;
  std::function<int64_t()> now_;
  std::string platform_;
};

// The initial device name for a platform description (first match wins).
std::string device_name_for_platform(const std::string& platformText);
// A description of this machine's operating system ("Linux x86_64 ...").
std::string local_platform_text();

}  // namespace orlinde
