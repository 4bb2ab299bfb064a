/*
 * Registers the application frame's three bridge commands, each answered from the store and from
 * the device identity service this module owns, which runs on the shared store with the loop's
 * clock.
 */
#include "app/app_module.hpp"

#include "app/first_run.hpp"
#include "app/local_store.hpp"
#include "bridge/bridge.hpp"
#include "host/app_identity.hpp"
#include "platform/event_loop.hpp"
#include "platform/text.hpp"

namespace orlinde {

AppModule::AppModule(AppContext& rt, Hooks hooks, std::string platformText)
    : device_(rt.store, [loop = &rt.loop] { return loop->now(); }, std::move(platformText)) {
  LocalStore* store = &rt.store;
  DeviceIdentityService* device = &device_;
  // The onboarding marker is passed on as the stored text, or null when it was never set.
  auto marker = [store] {
    auto m = store->getItem(kOnboardingCompletedKey);
    return m ? Json(*m) : Json(nullptr);
  };

  rt.bridge.add("app.bootstrap", [=](Json) -> Task<Json> {
    Json out = Json::object();
    out["onboardingMarker"] = marker();
    // Without a locale hook the frame gets "zh-CN".
    out["locale"] = hooks.currentLocale ? hooks.currentLocale() : std::string("zh-CN");
    out["deviceId"] = device->init_device_identity();
    out["version"] = app_identity::kVersion;
    co_return out;
  });
  rt.bridge.add("device.get", [device](Json) -> Task<Json> { co_return device->get_device_identity(); });
  rt.bridge.add("device.rename", [device](Json args) -> Task<Json> {
    std::string name = arg_string(args, "name");
    // Callers trim; an empty name is never stored.
    std::string_view trimmed = trim_js(name);
    if (!trimmed.empty()) device->rename_device(std::string(trimmed));
    co_return device->get_device_identity();
  });
}

}  // namespace orlinde
