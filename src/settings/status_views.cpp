/*
 * Reduces possibly absent or malformed inputs to fixed-shape views for the settings page, so the
 * page always gets the same keys.
 */
#include "app/local_store.hpp"
#include "models/model_config.hpp"
#include "settings/container_status.hpp"
#include "settings/provider_status.hpp"

namespace orlinde {

Json container_view(bool built, const std::optional<ContainerInfo>& info) {
  Json out = Json::object();
  // A container that was never built is "absent" whatever `info` holds. A built one with no info
  // reads "stopped".
  out["state"] = !built ? "absent" : (info && info->running()) ? "running" : "stopped";
  if (built && info) {
    out["container"] = Json{{"id", info->id}, {"name", info->name}, {"status", info->status}, {"ports", info->ports}};
  } else {
    out["container"] = nullptr;
  }
  return out;
}

Json provider_status(const std::string& text) {
  const Json none{{"nameKey", "modelConfig.statusNotConfigured"}, {"name", ""}};
  // Parsing with exceptions off gives a non-object for bad or empty text, which falls through to
  // `none`.
  Json record = Json::parse(text, nullptr, false);
  if (!record.is_object()) return none;
  auto it = record.find("primaryProvider");
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return none;
  const std::string& id = it->get_ref<const std::string&>();
  // A known id yields only its catalog key. For example, an unknown id "acme" gives {nameKey: "",
  // name: "acme"}.
  for (const auto& p : model_providers(ModelEndpoints{})) {
    if (p.id == id) return Json{{"nameKey", p.nameKey}, {"name", ""}};
  }
  return Json{{"nameKey", ""}, {"name", id}};
}

Json provider_status(LocalStore& store) {
  try {
    // A missing item and a failed read both end up as empty text, so both answer "not configured".
    auto text = store.getItem(kModelConfigKey);
    return provider_status(text.value_or(""));
  } catch (const std::exception&) {
    return provider_status(std::string());
  }
}

}  // namespace orlinde
