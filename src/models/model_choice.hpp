// The model picked in the top bar: kept as plain text under
// "orlinde_selected_model" and applied to the DeepSeek client when the
// models module starts (any stored text, even one outside the four entries)
// and whenever the user picks an entry. The drop-down shows the client's
// current model, so it also follows changes made elsewhere.
// Thread: loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace orlinde {

class LocalStore;
class DeepSeekClient;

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

// Applies a stored non-empty choice to the client.
void apply_selected_model(LocalStore& store, DeepSeekClient& client);
// Stores `id` (one of the four; InvalidArgumentError otherwise) and applies
// it. A write the store refuses raises its error and applies nothing.
void select_model(LocalStore& store, DeepSeekClient& client, const std::string& id);
// {revision, model, options: [{id, name, provider}]}; the revision is the client's.
Json model_choice_view(const DeepSeekClient& client);

}  // namespace orlinde
