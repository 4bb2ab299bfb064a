#include "models/model_choice.hpp"

#include "app/local_store.hpp"
#include "models/deepseek_client.hpp"

namespace orlinde {
namespace {

class UnknownModelError : public Error {
 public:
  explicit UnknownModelError(const std::string& id) : Error("未知的模型: " + id, "INVALID_ARGUMENT") {}
  std::string name() const override { return "InvalidArgumentError"; }
};

}  // namespace

void apply_selected_model(LocalStore& store, DeepSeekClient& client) {
  auto stored = store.getItem(kSelectedModelKey);
  if (!stored || stored->empty()) return;
  ClientConfigUpdate update;
  update.model = *stored;
  client.update_client_config(update);
}

void select_model(LocalStore& store, DeepSeekClient& client, const std::string& id) {
  bool known = false;
  for (const auto& o : kModelOptions) known = known || o.id == id;
  if (!known) throw UnknownModelError(id);
  store.setItem(kSelectedModelKey, id);
  ClientConfigUpdate update;
  update.model = id;
  client.update_client_config(update);
}

Json model_choice_view(const DeepSeekClient& client) {
  Json options = Json::array();
  for (const auto& o : kModelOptions) {
    options.push_back(Json{{"id", std::string(o.id)}, {"name", std::string(o.name)}, {"provider", std::string(o.provider)}});
  }
  return Json{{"revision", client.configRevision()}, {"model", client.current_model()}, {"options", std::move(options)}};
}

}  // namespace orlinde
