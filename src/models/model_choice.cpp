/*
 * Keeps the top-bar model choice in step with the store, the DeepSeek client and the router.
 * Entries whose provider is not "deepseek" live in other_; all others go to the client, whose
 * model current then reports. view builds the drop-down from the fixed table plus the local
 * server's models and records which providers were configured. refresh compares against that
 * record so only a changed mark announces.
 */
#include "models/model_choice.hpp"

#include "app/local_store.hpp"
#include "models/deepseek_client.hpp"
#include "models/local_models.hpp"

namespace orlinde {
namespace {

class UnknownModelError : public Error {
 public:
  explicit UnknownModelError(const std::string& id) : Error("未知的模型: " + id, "INVALID_ARGUMENT") {}
  std::string name() const override { return "InvalidArgumentError"; }
};

// Entries answered by a provider of their own, not by the DeepSeek client.
bool routed_elsewhere(std::string_view id) { return provider_of_choice(id) != "deepseek"; }

bool known_choice(const std::string& id) {
  for (const auto& o : kModelOptions) {
    if (o.id == id) return true;
  }
  // Local ids follow parse_local_model_list: a name of at most 200 bytes, and the whole id is
  // scanned for control bytes.
  if (!is_local_model_id(id) || id.size() > kLocalModelPrefix.size() + 200) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

ModelChoice::ModelChoice(Deps deps) : deps_(std::move(deps)) {
  std::optional<std::string> stored;
  try {
    stored = deps_.store.getItem(kSelectedModelKey);
  } catch (const std::exception&) {
    // Unreadable: the client's default model.
  }
  // A stored choice that is absent, empty or unreadable leaves the client's own model in effect
  // and other_ empty.
  if (!stored || stored->empty()) return;
  if (routed_elsewhere(*stored)) {
    other_ = *stored;
    return;
  }
  ClientConfigUpdate update;
  update.model = *stored;
  deps_.deepseek.update_client_config(update);
}

std::string ModelChoice::current() const { return other_.empty() ? deps_.deepseek.current_model() : other_; }

void ModelChoice::select(const std::string& id) {
  if (!known_choice(id)) throw UnknownModelError(id);
  // The store write comes first, so a refused write raises before other_ or the client changes.
  deps_.store.setItem(kSelectedModelKey, id);
  if (routed_elsewhere(id)) {
    other_ = id;
    changed();
    return;
  }
  other_.clear();
  ClientConfigUpdate update;
  update.model = id;
  // The client's listener announces the change.
  deps_.deepseek.update_client_config(update);
}

ModelRoute ModelChoice::route() { return deps_.router.route(current()); }

std::string ModelChoice::marks() {
  std::string out;
  // One digit per provider in this order: "101" means DeepSeek and OpenAI are configured and Qwen
  // is not.
  for (const char* p : {"deepseek", "qwen", "openai"}) out += deps_.router.configured(p) ? '1' : '0';
  return out;
}

Json ModelChoice::view() {
  std::string m = marks();
  lastMarks_ = m;
  Json options = Json::array();
  for (const auto& o : kModelOptions) {
    std::string provider = provider_of_choice(o.id);
    // A provider that is neither "deepseek" nor "qwen" reads the third digit.
    bool configured = m[provider == "deepseek" ? 0 : provider == "qwen" ? 1 : 2] == '1';
    options.push_back(Json{{"id", std::string(o.id)},
                           {"name", std::string(o.name)},
                           {"provider", std::string(o.provider)},
                           {"configured", configured}});
  }
  Json local = Json::array();
  // Local models are always marked configured, since they need no key.
  for (const std::string& name : deps_.local.models()) {
    local.push_back(Json{{"id", std::string(kLocalModelPrefix) + name},
                         {"name", name},
                         {"provider", provider_label("ollama")},
                         {"configured", true}});
  }
  std::string model = current();
  return Json{{"revision", revision_},
              {"model", model},
              {"local", is_local_model_id(model)},
              {"options", std::move(options)},
              {"localModels", std::move(local)}};
}

void ModelChoice::changed() {
  ++revision_;
  if (deps_.onChange) deps_.onChange();
}

void ModelChoice::refresh() {
  // Before any view, lastMarks_ is empty, so the first refresh always announces.
  if (marks() != lastMarks_) changed();
}

}  // namespace orlinde
