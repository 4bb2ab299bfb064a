// The app subsystem's own services for the program: the device identity and
// the commands of the application frame ("app.bootstrap", "device.get",
// "device.rename").
// Thread: loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app_context.hpp"
#include "app/device_identity.hpp"

namespace orlinde {

class AppModule : public Module {
 public:
  // What the frame needs from subsystems created before it, as plain
  // functions so that the app subsystem depends on none of them.
  struct Hooks {
    std::function<std::string()> currentLocale;  // the catalog service's locale
  };

  // `platformText` describes the operating system for the device name.
  AppModule(AppContext& rt, Hooks hooks, std::string platformText);

  DeviceIdentityService& device() { return device_; }

 private:
  DeviceIdentityService device_;
};

}  // namespace orlinde
