#include "app/first_run.hpp"

#include "app/store_json.hpp"

namespace orlinde {

void mark_onboarding_complete(LocalStore& store) {
  set_marker(store, kOnboardingCompletedKey);
  if (!store.getItem("orlinde-safety-config")) {
    try_set_item(store, "orlinde-safety-config",
                 R"({"configured":true,"level":"standard","fileAccess":"project","networkAccess":"api"})");
  }
  if (!store.getItem("orlinde-autotasks-completed")) set_marker(store, "orlinde-autotasks-completed");
  if (!store.getItem("orlinde-model-config")) {
    try_set_item(store, "orlinde-model-config", R"({"configured":true,"provider":"deepseek","model":"deepseek-chat"})");
  }
  if (!marker_set(store, "orlinde-docker-checked")) set_marker(store, "orlinde-docker-checked");
}

void skip_all(LocalStore& store) {
  set_marker(store, kOnboardingSkippedKey);
  mark_onboarding_complete(store);
}

}  // namespace orlinde
