// The model picked in the top bar, kept as plain text under
// "orlinde_selected_model". A DeepSeek entry (or any stored text outside the
// table) is the DeepSeek client's model, applied when the models module
// starts and whenever the user picks it, so the drop-down also follows
// changes made to the client elsewhere. A Qwen, OpenAI or local entry leaves
// the client alone: the router sends those to their own provider.
// The view marks entries whose provider is not configured and lists the
// local server's models under their own group.
// Thread: loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "models/model_router.hpp"
#include "platform/json.hpp"

namespace orlinde {

class LocalStore;
class DeepSeekClient;
class LocalModels;

inline constexpr const char* kSelectedModelKey = "orlinde_selected_model";

struct ModelOption {
  std::string_view id;
  std::string_view name;
  std::string_view provider;
};
inline constexpr std::array<ModelOption, 4> kModelOptions{{
    {"deepseek-chat", "DeepSeek Chat", "DeepSeek"},
    {"deepseek-reasoner", "DeepSeek Reasoner", "DeepSeek"},
    {"qwen-plus", "Qwen Plus", "通义千问"},
    {"gpt-4o-mini", "GPT-4o Mini", "OpenAI"},
}};

class ModelChoice {
 public:
  struct Deps {
    LocalStore& store;
    DeepSeekClient& deepseek;
    ModelRouter& router;
    LocalModels& local;
    // Hears every change of the view.
    std::function<void()> onChange;
  };
  // Applies a stored DeepSeek (or unknown) choice to the client.
  explicit ModelChoice(Deps deps);

  // The entry in effect.
  std::string current() const;
  // Stores `id` (one of the four, or "ollama:<name>"; InvalidArgumentError
  // otherwise) and applies it. A write the store refuses raises its error
  // and changes nothing.
  void select(const std::string& id);
  // The route of the entry in effect, with its key (may raise the secret
  // store's error).
  ModelRoute route();
  // {revision, model, local, options: [{id, name, provider, configured}],
  //  localModels: [{id, name, provider, configured}]}
  Json view();
  // Something the view shows changed (the client, the local list, the mode).
  void changed();
  // The configuration may have changed: announces only when a mark did.
  void refresh();

 private:
  std::string marks();

  Deps deps_;
  // The stored choice when it is not the DeepSeek client's ("" otherwise).
  std::string other_;
  uint64_t revision_ = 1;
  std::string lastMarks_;
};

}  // namespace orlinde
