#include "app/first_run.hpp"

#include "app/store_json.hpp"

namespace orlinde {

// The completion marker goes last: a store that refuses a seed leaves
// onboarding unfinished (and says so) rather than finished without defaults.
void mark_onboarding_complete(LocalStore& store) {
  if (!store.getItem("orlinde-safety-config")) {
    set_item(store, "orlinde-safety-config",
             R"({"configured":true,"level":"standard","fileAccess":"project","networkAccess":"api"})");
  }
  if (!store.getItem("orlinde-autotasks-completed")) set_marker(store, "orlinde-autotasks-completed");
  if (!store.getItem("orlinde-model-config")) {
    set_item(store, "orlinde-model-config", R"({"configured":true,"provider":"deepseek","model":"deepseek-chat"})");
  }
  if (!marker_set(store, "orlinde-docker-checked")) set_marker(store, "orlinde-docker-checked");
  set_marker(store, kOnboardingCompletedKey);
}

void skip_all(LocalStore& store) {
  set_marker(store, kOnboardingSkippedKey);
  mark_onboarding_complete(store);
}

}  // namespace orlinde
