/*
 * Holds the API key page's state: a status word that a timer can reset, the last save error, and a
 * revision that each change increments before the full view is pushed out. Saving validates the
 * key and writes it to the secret store. Testing sends a one-word chat request with the typed key.
 * Removing deletes the stored item and invalidates any test still running.
 */
#include "settings/api_key_settings.hpp"

#include "app/secret_store.hpp"
#include "models/deepseek_client.hpp"
#include "models/model_config.hpp"
#include "platform/text.hpp"

namespace orlinde {
namespace {

constexpr int64_t kSaveNoticeMs = 2000;
constexpr int64_t kTestNoticeMs = 3000;

}  // namespace

ApiKeySettings::ApiKeySettings(Deps deps) : deps_(std::move(deps)) {}

ApiKeySettings::~ApiKeySettings() {
  if (statusTimer_) deps_.loop.clearTimeout(statusTimer_);
}

void ApiKeySettings::changed() {
  ++revision_;
  if (deps_.onChange) deps_.onChange(view());
}

void ApiKeySettings::setStatus(const std::string& status, int64_t clearAfterMs) {
  // Only one reset timer is pending at a time. With "saved" at t=0 and "testing" at t=1000, the
  // old timer is cancelled, so "testing" is not cut back to "idle" at t=2000.
  if (statusTimer_) deps_.loop.clearTimeout(std::exchange(statusTimer_, 0));
  status_ = status;
  if (clearAfterMs > 0) {
    statusTimer_ = deps_.loop.setTimeout(clearAfterMs, [this] {
      statusTimer_ = 0;
      status_ = "idle";
      changed();
    });
  }
  changed();
}

Json ApiKeySettings::view() const {
  Json out{{"revision", revision_}, {"status", status_}, {"saveError", saveError_}};
  try {
    out["key"] = read_secret_item(deps_.store, deps_.secrets, kApiKeyKey).value_or("");
    out["keyError"] = "";
  } catch (const std::exception& e) {
    // Unreadable is not absent: the page says so instead of showing no key.
    out["key"] = "";
    out["keyError"] = e.what();
  }
  return out;
}

void ApiKeySettings::save(const std::string& raw) {
  std::string key(trim_js(raw));
  // Blank input changes nothing, not even the status line.
  if (key.empty()) return;
  saveError_.clear();
  if (!is_plausible_api_key(key)) {
    setStatus("invalid", kSaveNoticeMs);
    return;
  }
  try {
    write_secret_item(deps_.store, deps_.secrets, kApiKeyKey, key);
  } catch (const std::exception& e) {
    saveError_ = e.what();
    setStatus("idle", 0);
    // The error is recorded and the status cleared first, so the rethrown exception reaches the
    // caller while the view still shows why the save failed.
    throw;
  }
  setStatus("saved", kSaveNoticeMs);
  if (deps_.keyChanged) deps_.keyChanged();
}

Task<void> ApiKeySettings::test(std::string raw) {
  std::string key(trim_js(raw));
  // The "testing" guard drops a second test started while one is running.
  if (!is_plausible_api_key(key) || status_ == "testing") co_return;
  const uint64_t run = ++tests_;
  setStatus("testing", 0);
  bool ok = false;
  try {
    CompleteChatOptions options;
    options.max_tokens = 10;
    options.temperature = 0;
    std::vector<ChatMessage> messages{ChatMessage{"", "user", "Hi", 0, "done"}};
    std::string reply = co_await deps_.deepseek.complete_chat_local(std::move(messages), key, "deepseek-chat", options);
    ok = !reply.empty();
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    ok = false;
  }
  // A result that arrives after `remove` or after a newer test has bumped `tests_` is dropped.
  // Otherwise it would overwrite the status of the later action.
  if (run != tests_) co_return;
  setStatus(ok ? "success" : "failed", kTestNoticeMs);
}

void ApiKeySettings::remove() {
  remove_secret_item(deps_.store, deps_.secrets, kApiKeyKey);
  // Bumping the counter makes any test still in flight discard its outcome.
  ++tests_;
  saveError_.clear();
  setStatus("idle", 0);
  if (deps_.keyChanged) deps_.keyChanged();
}

}  // namespace orlinde
