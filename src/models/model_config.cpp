/*
 * Keeps the state of the model configuration page. load_model_config builds one ProviderState per
 * provider from the stored record, with keys fetched from the secret store. updateProvider edits
 * that state in memory, and save_model_config writes it back: keys go to the secret store and the
 * rest goes to the record. test_provider_connection sends one small request and, on success, marks
 * the provider configured and saves. finish_model_config saves once any provider is configured and
 * passes the DeepSeek entry's settings to the DeepSeek client. Every change raises revision_ and
 * calls onChange so the page redraws from view().
 */
#include "models/model_config.hpp"

#include "app/local_store.hpp"
#include "app/secret_store.hpp"
#include "app/store_json.hpp"
#include "models/deepseek_client.hpp"
#include "models/header_limit.hpp"
#include "platform/text.hpp"

namespace orlinde {
namespace {

// Only these four strings are taken from the record; any other stored testResult leaves the state
// at its default "idle".
bool known_test_result(const std::string& s) {
  return s == "idle" || s == "testing" || s == "success" || s == "failed";
}

}  // namespace

// Card order matters: load_model_config, record and view index states_ in step with this vector,
// and finish_model_config and the legacy key fallback treat index 0 as DeepSeek. Each default
// endpoint is the configured base plus the service's path, e.g. base B gives B + "/v1/messages"
// for the messages style.
std::vector<ProviderInfo> model_providers(const ModelEndpoints& e) {
  return {
      {"deepseek", "modelConfig.deepseek", "#4F6BED", "D", e.deepseekBase + "/chat/completions", "deepseek-chat",
       std::string(kDeepSeekKeyHelpHost) + " → API Keys", RequestStyle::ChatCompletions},
      {"qwen", "modelConfig.qwen", "#FF6A00", "Q", e.dashscopeBase + "/compatible-mode/v1/chat/completions",
       "qwen-plus", "阿里云控制台 → API 服务", RequestStyle::ChatCompletions},
      {"openai", "modelConfig.openai", "#10A37F", "O", e.openaiBase + "/v1/chat/completions", "gpt-4o-mini",
       std::string(kOpenAiKeyHelpHost) + " → API Keys", RequestStyle::ChatCompletions},
      {"anthropic", "modelConfig.anthropic", "#9B59B6", "A", e.anthropicBase + "/v1/messages",
       "claude-sonnet-4-20250514", std::string(kAnthropicKeyHelpHost) + " → API Keys",
       RequestStyle::AnthropicMessages},
  };
}

// The record key, a slash and the provider id, so each provider's key is its own secret.
std::string provider_secret_name(const std::string& providerId) {
  return std::string(kModelConfigKey) + "/" + providerId;
}

// Reads the record fresh on every call, so it reflects only what was last saved. A missing or
// non-object record, providers map or entry returns the defaults. Empty or non-string endpoint and
// model fields also keep the defaults, and configured is true only for a JSON true.
std::optional<StoredProvider> read_stored_provider(LocalStore& store, const ModelEndpoints& endpoints,
                                                   const std::string& providerId) {
  for (const ProviderInfo& info : model_providers(endpoints)) {
    if (info.id != providerId) continue;
    StoredProvider out{info.defaultEndpoint, info.defaultModel, false, ""};
    Json stored = read_json(store, kModelConfigKey, Json());
    if (!stored.is_object()) return out;
    auto providers = stored.find("providers");
    if (providers == stored.end() || !providers->is_object()) return out;
    auto entry = providers->find(providerId);
    if (entry == providers->end() || !entry->is_object()) return out;
    auto str = [&](const char* name) {
      auto m = entry->find(name);
      return m != entry->end() && m->is_string() ? m->get<std::string>() : std::string();
    };
    if (!str("apiEndpoint").empty()) out.endpoint = str("apiEndpoint");
    if (!str("model").empty()) out.model = str("model");
    auto configured = entry->find("configured");
    out.configured = configured != entry->end() && configured->is_boolean() && configured->get<bool>();
    // After a completed save this is empty, because record() writes only a pending clear key into
    // apiKey.
    out.clearKey = str("apiKey");
    return out;
  }
  return std::nullopt;
}

// The test result outranks the stored flag: a configured provider whose latest test failed reports
// connectionFailed, and a typed but untested key reports statusUntested.
std::string provider_status_key(const ProviderState& s) {
  if (s.testResult == "success") return "modelConfig.connectionSuccess";
  if (s.testResult == "failed") return "modelConfig.connectionFailed";
  if (s.testResult == "testing") return "modelConfig.statusTesting";
  if (s.config.configured) return "modelConfig.statusConfigured";
  if (!s.config.apiKey.empty()) return "modelConfig.statusUntested";
  return "modelConfig.statusNotConfigured";
}

// Checks configured before the failed result, so a configured provider keeps the success dot after
// a failed test while provider_status_key shows the failure.
std::string provider_dot_class(const ProviderState& s) {
  if (s.testResult == "success" || s.config.configured) return "status-dot-success";
  if (s.testResult == "failed") return "status-dot-error";
  if (s.testResult == "testing") return "status-dot-testing";
  return "status-dot-idle";
}

// The smallest request that proves key and endpoint: one "hi" message with max_tokens 10. The
// messages style sends the key in x-api-key plus a version header. The chat-completions style
// sends it as a Bearer token with temperature 0. The URL is the page's current endpoint, not the
// default.
HttpRequest provider_test_request(const ProviderInfo& info, const ProviderConfig& config) {
  HttpRequest request;
  request.method = "POST";
  request.url = config.apiEndpoint;
  request.headers.emplace_back("Content-Type", "application/json");
  Json body;
  if (info.style == RequestStyle::AnthropicMessages) {
    request.headers.emplace_back("x-api-key", config.apiKey);
    request.headers.emplace_back("anthropic-version", "2023-06-01");
    body = Json{{"model", config.model}, {"max_tokens", 10}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  } else {
    request.headers.emplace_back("Authorization", "Bearer " + config.apiKey);
    body = Json{{"model", config.model},
                {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                {"max_tokens", 10},
                {"temperature", 0}};
  }
  request.body = body.dump();
  return request;
}

// info_ is built from deps_.endpoints after deps_ is moved in; this works only because deps_ is
// declared before info_.
ModelConfigService::ModelConfigService(Deps deps) : deps_(std::move(deps)), info_(model_providers(deps_.endpoints)) {
  load_model_config();
}

// Linear search in card order; -1 for an id not in model_providers.
int ModelConfigService::indexOf(const std::string& id) const {
  for (size_t i = 0; i < info_.size(); ++i) {
    if (info_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

const ProviderState& ModelConfigService::state(const std::string& id) const {
  int i = indexOf(id);
  if (i < 0) throw Error("未知的模型供应商: " + id, "UNKNOWN_PROVIDER");
  return states_[static_cast<size_t>(i)];
}

// Every state change passes through here so revision_ rises before the page is told.
void ModelConfigService::changed() {
  ++revision_;
  if (deps_.onChange) deps_.onChange();
}

void ModelConfigService::load_model_config() {
  // Raising generation_ first makes a test still awaiting a response from the previous visit
  // discard its result.
  ++generation_;
  saveError_.clear();
  saveErrorInfo_ = nullptr;
  keyError_.clear();
  keyErrorInfo_ = nullptr;
  // States restart from the defaults, so unsaved edits are dropped on reload.
  states_.clear();
  for (const auto& info : info_) {
    ProviderState s;
    s.config = {"", info.defaultEndpoint, info.defaultModel, false};
    states_.push_back(s);
  }
  Json stored = read_json(deps_.store, kModelConfigKey, Json());
  bool clearKeysFound = false;
  if (stored.is_object() && stored.contains("providers") && stored["providers"].is_object()) {
    const Json& providers = stored["providers"];
    for (size_t i = 0; i < info_.size(); ++i) {
      auto it = providers.find(info_[i].id);
      if (it == providers.end() || !it->is_object()) continue;
      const Json& entry = *it;
      ProviderState& s = states_[i];
      auto str = [&](const char* name) {
        auto m = entry.find(name);
        return m != entry.end() && m->is_string() ? m->get<std::string>() : std::string();
      };
      std::string clearKey = str("apiKey");
      std::optional<std::string> secret;
      bool read = false;
      try {
        // read tells the catch below whether the failure came from reading the secret or from
        // moving the clear key into it.
        secret = deps_.secrets.get(secretName(info_[i].id));
        read = true;
        // An older record's clear key is moved into the secret store only when no secret exists
        // yet, so an existing secret is never overwritten by the clear copy.
        if (!clearKey.empty() && !secret) {
          deps_.secrets.set(secretName(info_[i].id), clearKey);
          secret = clearKey;
        }
        // Set only once the secret store took or already held the key; it decides below whether
        // the record is rewritten without clear keys.
        if (!clearKey.empty()) clearKeysFound = true;
      } catch (const std::exception& e) {
        keyError_ = e.what();
        keyErrorInfo_ = error_to_json(std::current_exception());
        // The record keeps the clear copy until the secret store takes it.
        s.pendingClearKey = clearKey;
        if (read) {
          // Nothing is stored as a secret: the clear copy is the key.
          secret = clearKey;
        } else {
          // The secret may be newer than the clear copy: neither is used
          // over the other until it can be read.
          s.keyUnreadable = true;
        }
      }
      // A key that could not be read leaves the field empty; keyUnreadable then stops
      // save_model_config from removing the secret.
      s.config.apiKey = secret.value_or("");
      if (!str("apiEndpoint").empty()) s.config.apiEndpoint = str("apiEndpoint");
      if (!str("model").empty()) s.config.model = str("model");
      auto configured = entry.find("configured");
      s.config.configured = configured != entry.end() && configured->is_boolean() && configured->get<bool>();
      std::string result = str("testResult");
      // A record written while a test was in flight would leave the card
      // stuck at "testing" with its button disabled.
      if (result == "testing") result = "idle";
      // A stored "testing" was turned into "idle" just above and passes here; unknown values keep
      // the default.
      if (known_test_result(result)) s.testResult = result;
    }
  }
  // Index 0 is DeepSeek: with no key from its own secret, the key comes from the separate item
  // kApiKeyKey that finish_model_config also writes. An unreadable DeepSeek secret skips this, so
  // the other item cannot stand in for it.
  if (states_[0].config.apiKey.empty() && !states_[0].keyUnreadable) {
    try {
      if (auto key = read_secret_item(deps_.store, deps_.secrets, kApiKeyKey)) states_[0].config.apiKey = *key;
    } catch (const std::exception& e) {
      states_[0].keyUnreadable = true;
      keyError_ = e.what();
      keyErrorInfo_ = error_to_json(std::current_exception());
    }
  }
  // An older record held the keys in the clear: rewrite it without them
  // (again at the next load if the store refuses now).
  if (clearKeysFound && keyError_.empty()) {
    // Reached only when the providers object existed, since clearKeysFound is set inside that
    // branch. Any key error on this load, even from the DeepSeek fallback, postpones the rewrite.
    Json cleaned = stored;
    for (auto& [id, entry] : cleaned["providers"].items()) {
      if (entry.is_object() && entry.contains("apiKey")) entry["apiKey"] = "";
    }
    try_write_json(deps_.store, kModelConfigKey, cleaned);
  }
  // One notification after the whole rebuild, so the page never draws a half-loaded state.
  changed();
}

// primaryProvider is the first configured provider in card order: with qwen and openai configured
// and deepseek not, it is "qwen". apiKey carries only a pending clear key.
Json ModelConfigService::record() const {
  std::string primary;
  Json providers = Json::object();
  for (size_t i = 0; i < info_.size(); ++i) {
    const ProviderState& s = states_[i];
    if (primary.empty() && s.config.configured) primary = info_[i].id;
    providers[info_[i].id] = Json{{"provider", info_[i].id},
                                  {"apiKey", s.pendingClearKey},
                                  {"apiEndpoint", s.config.apiEndpoint},
                                  {"model", s.config.model},
                                  {"configured", s.config.configured},
                                  {"testResult", s.testResult}};
  }
  return Json{{"primaryProvider", primary}, {"providers", providers}, {"configured", !primary.empty()}};
}

void ModelConfigService::save_model_config() {
  try {
    // Secrets go first, so pendingClearKey is cleared before record() reads it. If the secret
    // store fails part-way, providers already handled keep their new secret while the record stays
    // as it was.
    for (size_t i = 0; i < info_.size(); ++i) {
      ProviderState& s = states_[i];
      if (!s.config.apiKey.empty()) {
        deps_.secrets.set(secretName(info_[i].id), s.config.apiKey);
        // A newly typed key replaces the unreadable one, so a later empty field may remove it.
        s.keyUnreadable = false;
        s.pendingClearKey.clear();
      } else if (!s.keyUnreadable) {
        // A key that could not be read is not known to be empty: it stays.
        deps_.secrets.remove(secretName(info_[i].id));
        s.pendingClearKey.clear();
      }
    }
    // A refusal here reaches the catch, which sets saveError_ and rethrows. saveError_ is cleared
    // only after both stores accepted.
    write_json(deps_.store, kModelConfigKey, record());
  } catch (const std::exception& e) {
    saveError_ = e.what();
    saveErrorInfo_ = error_to_json(std::current_exception());
    throw;
  }
  saveError_.clear();
  saveErrorInfo_ = nullptr;
}

// A nullopt argument leaves its field unchanged; an empty string clears it. Nothing is saved, and
// testResult, configured and keyUnreadable are untouched.
void ModelConfigService::updateProvider(const std::string& id, const std::optional<std::string>& apiKey,
                                        const std::optional<std::string>& apiEndpoint,
                                        const std::optional<std::string>& model) {
  int i = indexOf(id);
  if (i < 0) throw Error("未知的模型供应商: " + id, "UNKNOWN_PROVIDER");
  ProviderConfig& c = states_[static_cast<size_t>(i)].config;
  if (apiKey) c.apiKey = *apiKey;
  if (apiEndpoint) c.apiEndpoint = *apiEndpoint;
  if (model) c.model = *model;
  changed();
}

Task<void> ModelConfigService::test_provider_connection(std::string id) {
  int i = indexOf(id);
  if (i < 0) co_return;
  size_t idx = static_cast<size_t>(i);
  // The same blank-key and already-testing conditions that view() reports as canTest.
  if (is_blank_js(states_[idx].config.apiKey) || states_[idx].testResult == "testing") co_return;
  // Captured before the await; if load_model_config raises it meanwhile, the rebuilt states_ are
  // left alone.
  uint64_t generation = generation_;
  states_[idx].testResult = "testing";
  changed();
  HttpRequest request = provider_test_request(info_[idx], states_[idx].config);
  HttpClient* http = &deps_.http;
  FetchFn fetch = [http](HttpRequest r) { return http->send(std::move(r)); };
  bool ok = false;
  try {
    // A peer that never answers must not leave the card testing forever.
    HttpResponse response = co_await fetch_with_header_limit(deps_.loop, fetch, std::move(request), kModelRequestTimeoutMs);
    // Only the status decides the outcome, so the body is dropped unread.
    if (response.body) response.body->cancel();
    ok = is_success_status(response.status);
  } catch (const CancelledError&) {
    if (generation == generation_) {
      states_[idx].testResult = "idle";
      changed();
    }
    throw;
  } catch (...) {
    ok = false;
  }
  // The page was opened afresh meanwhile: this result belongs to the old visit.
  if (generation != generation_) co_return;
  if (ok) {
    // configured is set before saving so the saved record includes it. If the save fails it
    // returns to the earlier value, e.g. a provider configured before stays true while its test
    // shows failed.
    const bool wasConfigured = states_[idx].config.configured;
    states_[idx].testResult = "success";
    states_[idx].config.configured = true;
    try {
      save_model_config();
    } catch (const std::exception&) {
      // Nothing was kept: the card must not claim the provider is set up.
      states_[idx].testResult = "failed";
      states_[idx].config.configured = wasConfigured;
    }
  } else {
    states_[idx].testResult = "failed";
  }
  changed();
}

// Returns nullopt without saving when no provider is configured. Otherwise it saves everything,
// then, if DeepSeek is configured, copies its key to kApiKeyKey and pushes endpoint and model to
// the DeepSeek client.
std::optional<std::string> ModelConfigService::finish_model_config() {
  bool any = false;
  for (const auto& s : states_) any = any || s.config.configured;
  if (!any) return std::nullopt;
  try {
    save_model_config();
    const ProviderState& deepseek = states_[0];
    if (deepseek.config.configured) {
      // A key that could not be read is not replaced by the empty field.
      if (!deepseek.keyUnreadable) write_secret_item(deps_.store, deps_.secrets, kApiKeyKey, deepseek.config.apiKey);
      ClientConfigUpdate update;
      // An endpoint cleared by the user means the default, as the page shows it.
      update.endpoint = deepseek.config.apiEndpoint.empty() ? info_[0].defaultEndpoint : deepseek.config.apiEndpoint;
      update.model = deepseek.config.model.empty() ? info_[0].defaultModel : deepseek.config.model;
      deps_.deepseek.update_client_config(update);
    }
  } catch (const std::exception& e) {
    // Also records failures of the key copy and the client update, which save_model_config does
    // not see, and calls changed so the page shows them.
    saveError_ = e.what();
    saveErrorInfo_ = error_to_json(std::current_exception());
    changed();
    throw;
  }
  return std::string("/docker-guide");
}

void ModelConfigService::acknowledgeUnprotectedNotice() {
  // Lost, the notice only shows once more.
  try_set_item(deps_.store, kUnprotectedNoticeKey, "true");
  changed();
}

// The notice shows only while the secret store reports unprotected storage and
// acknowledgeUnprotectedNotice has not set its marker.
Json ModelConfigService::view() const {
  Json providers = Json::array();
  bool any = false;
  for (size_t i = 0; i < info_.size(); ++i) {
    const ProviderInfo& info = info_[i];
    const ProviderState& s = states_[i];
    any = any || s.config.configured;
    providers.push_back(Json{{"id", info.id},
                             {"nameKey", info.nameKey},
                             {"color", info.color},
                             {"initial", info.initial},
                             {"keyHelp", info.keyHelp},
                             {"apiKey", s.config.apiKey},
                             {"apiEndpoint", s.config.apiEndpoint},
                             {"model", s.config.model},
                             {"configured", s.config.configured},
                             {"testResult", s.testResult},
                             {"statusKey", provider_status_key(s)},
                             {"dotClass", provider_dot_class(s)},
                             {"canTest", !is_blank_js(s.config.apiKey) && s.testResult != "testing"}});
  }
  bool unprotected = !deps_.secrets.protectedStorage();
  return Json{{"revision", revision_},
              {"providers", providers},
              {"saveError", saveError_},
              {"keyError", keyError_},
              {"saveErrorInfo", saveErrorInfo_},
              {"keyErrorInfo", keyErrorInfo_},
              {"anyConfigured", any},
              {"secretsProtected", !unprotected},
              {"showUnprotectedNotice", unprotected && !marker_set(deps_.store, kUnprotectedNoticeKey)}};
}

}  // namespace orlinde
