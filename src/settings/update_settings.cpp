/*
 * Runs the two-step update. `check` asks the host for an update and then either keeps it, refuses
 * it against the stored floor, or shows "current" for three seconds. `install` takes only what
 * `check` kept, records it as the new floor and asks for a restart. Every state change goes
 * through `setState`, which bumps the revision and emits the view.
 */
#include "settings/update_settings.hpp"

#include "app/local_store.hpp"
#include "app/store_json.hpp"
#include "platform/updates.hpp"

namespace orlinde {
namespace {

constexpr int64_t kCurrentNoticeMs = 3000;

std::string stored_floor(LocalStore& store) {
  try {
    return store.getItem(kUpdateFloorKey).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

bool update_above_floor(const std::string& candidate, const std::string& floor) {
  // With no floor, anything is accepted. Otherwise an equal version is refused too, since only
  // strictly newer passes.
  if (floor.empty()) return true;
  return version_newer(candidate, floor);
}

UpdateSettings::UpdateSettings(Deps deps) : deps_(std::move(deps)) {}

UpdateSettings::~UpdateSettings() {
  // The pending timer's callback captures `this`, so it must not fire after destruction.
  if (timer_) deps_.loop.clearTimeout(timer_);
}

void UpdateSettings::changed() {
  ++revision_;
  if (deps_.onChange) deps_.onChange(view());
}

void UpdateSettings::setState(std::string state, int64_t backToIdleMs) {
  // A new state cancels any pending return to idle, so a late "current" timer cannot overwrite
  // "checking" or "found".
  if (timer_) deps_.loop.clearTimeout(std::exchange(timer_, 0));
  state_ = std::move(state);
  if (backToIdleMs > 0) {
    timer_ = deps_.loop.setTimeout(backToIdleMs, [this] {
      timer_ = 0;
      state_ = "idle";
      changed();
    });
  }
  changed();
}

void UpdateSettings::fail(const std::exception& e) {
  reason_ = e.what();
  auto* coded = dynamic_cast<const Error*>(&e);
  error_ = coded ? coded->toJson() : Json{{"code", "UNKNOWN"}, {"message", reason_}};
}

Json UpdateSettings::view() const {
  return Json{{"revision", revision_},
              {"state", state_},
              {"version", found_ ? found_->version : ""},
              {"reason", reason_},
              // The failure as the page shows errors: its code picks the text.
              {"error", error_},
              // A manifest refused by the floor: {version, floor}.
              {"refused", refused_},
              {"progress", progress_}};
}

Task<void> UpdateSettings::check() {
  // Keeps a second check or an install from starting while one is in progress.
  if (state_ == "checking" || state_ == "installing") co_return;
  reason_.clear();
  error_ = nullptr;
  refused_ = nullptr;
  progress_ = nullptr;
  setState("checking");
  try {
    std::optional<UpdateInfo> update = co_await deps_.host.check();
    // A refused manifest is not kept in `found_`, so `install` can never take it.
    if (update && !update_above_floor(update->version, stored_floor(deps_.store))) {
      found_.reset();
      refused_ = Json{{"version", update->version}, {"floor", stored_floor(deps_.store)}};
      setState("failed");
      co_return;
    }
    found_ = std::move(update);
    if (found_) setState("found");
    else setState("current", kCurrentNoticeMs);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    found_.reset();
    fail(e);
    setState("failed");
  }
}

Task<void> UpdateSettings::install() {
  // Installs only from "found", so an install request without a prior successful check does
  // nothing.
  if (state_ != "found" || !found_) co_return;
  // A copy is taken because `found_` is reset on every exit path below.
  UpdateInfo update = *found_;
  reason_.clear();
  error_ = nullptr;
  progress_ = Json::object();
  setState("installing");
  try {
    co_await deps_.host.download_and_install(update, [this](const Json& p) {
      progress_ = p;
      changed();
    });
    // Installed and verified: nothing at or below it is taken again.
    deps_.store.setItem(kUpdateFloorKey, update.version);
    deps_.host.restart();
    // Still here: this host runs on until it is started again by hand.
    found_.reset();
    progress_ = nullptr;
    setState("idle");
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    found_.reset();
    fail(e);
    progress_ = nullptr;
    setState("failed");
  }
}

}  // namespace orlinde
