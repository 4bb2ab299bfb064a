// First-run markers and the defaults that finishing or skipping onboarding
// seeds into the store (only where the user has not chosen already).
// Thread: loop thread only.
#pragma once

#include "app/local_store.hpp"

namespace orlinde {

inline constexpr const char* kOnboardingCompletedKey = "orlinde-onboarding-completed";
inline constexpr const char* kOnboardingSkippedKey = "orlinde-onboarding-skipped";

// Writes the seeded defaults and the completion marker; raises the store's
// error when it refused one (onboarding then counts as not completed).
void mark_onboarding_complete(LocalStore& store);
// The welcome step's "skip everything": the skipped marker, then completion.
void skip_all(LocalStore& store);

}  // namespace orlinde
