/*
 * Loads the application configuration from the "config" folder under AppData, saves it there, and
 * serialises read-modify-write updates. `load` tries config.yaml, config.yml and config.json in
 * that order, overlays the first one it can read on the defaults, and returns the defaults when
 * none can be read. Parsing and emitting run on the worker pool when one is given. `update` holds
 * a first-come lock, built from `busy_` and a queue of resolvers, so each load, change and save
 * finishes before the next begins.
 */
#include "profile/app_config.hpp"

#include "platform/host_services.hpp"
#include "platform/worker_pool.hpp"
#include "profile/user_profile.hpp"
#include "profile/yaml_config.hpp"

namespace orlinde {

Json default_app_config(int64_t nowMs) {
  Json c = Json::object();
  c["schemaVersion"] = "v1";
  c["language"] = "zh-CN";
  c["theme"] = "system";
  c["firstLaunch"] = true;
  c["installedAt"] = iso_time(nowMs);
  c["onboardingComplete"] = false;
  c["gatewayUrl"] = "http://127.0.0.1:8000";
  c["telemetryEnabled"] = false;
  return c;
}

AppConfigFile::AppConfigFile(HostServices& host, WorkerPool* workers, std::function<int64_t()> now)
    : host_(host), workers_(workers), now_(std::move(now)) {}

std::string AppConfigFile::directory() const {
  return HostServices::join({host_.resolve_directory(BaseDirectory::AppData), "config"});
}

Task<Json> AppConfigFile::load() {
  // Without a clock, the install time is derived from 0.
  Json defaults = default_app_config(now_ ? now_() : 0);
  const std::string dir = directory();
  for (const char* name : {"config.yaml", "config.yml", "config.json"}) {
    std::string text;
    try {
      // A few bytes past the limit: the read stops short of a character cut
      // in two, and a file over the limit must still show as over it.
      text = co_await host_.read_text_prefix(HostServices::join({dir, name}), kMaxAppConfigBytes + 4);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception&) {
      continue;  // not there or not readable: the next name
    }
    // An oversized file throws instead of falling through to the next name.
    if (text.size() > kMaxAppConfigBytes)
      throw ConfigTooLargeError(std::string(name) + " is larger than " + std::to_string(kMaxAppConfigBytes) +
                                " bytes");
    auto parse = [text = std::move(text)] { return parse_yaml(text); };
    Json parsed = workers_ ? co_await workers_->run(std::move(parse)) : parse();
    // An empty document parses to null and is treated as an empty mapping.
    if (parsed.is_null()) parsed = Json::object();
    if (!parsed.is_object()) throw YamlParseError(std::string(name) + " does not hold a YAML mapping");
    Json config = overlay(defaults, parsed);
    const Json& version = config["schemaVersion"];
    // A missing or empty schema version is reset to "v1" even when the file set it.
    if (version.is_null() || (version.is_string() && version.get_ref<const std::string&>().empty()))
      config["schemaVersion"] = "v1";
    co_return config;
  }
  co_return defaults;
}

Task<void> AppConfigFile::save(Json config) {
  const std::string dir = directory();
  auto emit = [config = std::move(config)] { return emit_yaml(config); };
  std::string text = workers_ ? co_await workers_->run(std::move(emit)) : emit();
  // Saving always writes config.yaml, which `load` tries first, so it takes precedence over any
  // .yml or .json file.
  co_await host_.mkdir(dir, true);
  co_await host_.replace_file(HostServices::join({dir, "config.yaml"}), std::move(text));
}

Task<void> AppConfigFile::lock() {
  // The first caller takes the turn at once; later callers wait in arrival order.
  if (!busy_) {
    busy_ = true;
    co_return;
  }
  auto pair = make_deferred<void>();
  waiting_.push_back(pair.second);
  co_await std::move(pair.first);
}

void AppConfigFile::unlock() {
  // Hand the turn to the next caller still waiting (a cancelled one is passed over).
  while (!waiting_.empty()) {
    Resolver<void> next = waiting_.front();
    waiting_.pop_front();
    // Cancelled waiters are no longer pending and are skipped.
    if (next.pending()) {
      next.resolve();
      return;
    }
  }
  // Cleared only when no waiter took the turn, so the turn passes directly from one caller to the
  // next.
  busy_ = false;
}

Task<Json> AppConfigFile::update(std::function<void(Json&)> change) {
  co_await lock();
  try {
    Json config = co_await load();
    change(config);
    co_await save(config);
    unlock();
    co_return config;
  } catch (...) {
    // Releases the turn when load, change or save throws, so one failed update does not block the
    // waiters behind it.
    unlock();
    throw;
  }
}

}  // namespace orlinde
