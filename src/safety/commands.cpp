/*
 * Registers the safety store's bridge commands. Each handler checks its arguments against the
 * known level and access values, calls one SafetyStore mutator and answers with the resulting
 * record as JSON. A rejected value throws an INVALID_ARGUMENT error before the store is called, so
 * the record stays as it was. The store's subscription turns every adopted change into a
 * "safety.changed" event. The handlers capture the store and the bridge by reference, so both must
 * outlive the registered commands.
 */
#include "safety/commands.hpp"

#include "bridge/bridge.hpp"
#include "platform/error.hpp"
#include "safety/safety_store.hpp"

namespace orlinde {

namespace {

// Reports a rejected argument with code INVALID_ARGUMENT under the name InvalidArgumentError.
class InvalidSafetyArgumentError : public Error {
 public:
  explicit InvalidSafetyArgumentError(const std::string& message) : Error(message, "INVALID_ARGUMENT") {}
  std::string name() const override { return "InvalidArgumentError"; }
};

// A value no level knows would make the checks admit everything, so the page
// may only pick the values it offers.
std::string required(const Json& args, const char* name, bool (*known)(std::string_view)) {
  std::string value = arg_string(args, name);
  if (!known(value)) throw InvalidSafetyArgumentError(std::string("无效的安全设置 ") + name + ": " + value);
  return value;
}

}  // namespace

void register_safety_commands(Bridge& bridge, SafetyStore& store) {
  bridge.add("safety.config", [&store](Json) -> Task<Json> { co_return to_json(store.config()); });
  bridge.add("safety.setLevel", [&store](Json args) -> Task<Json> {
    store.setLevel(required(args, "level", is_known_level));
    co_return to_json(store.config());
  });
  bridge.add("safety.setCustomOptions", [&store](Json args) -> Task<Json> {
    std::string fileAccess = required(args, "fileAccess", is_known_file_access);
    std::string networkAccess = required(args, "networkAccess", is_known_network_access);
    store.setCustomOptions(fileAccess, networkAccess);
    co_return to_json(store.config());
  });
  bridge.add("safety.confirmCustom", [&store](Json) -> Task<Json> {
    store.confirmCustom();
    co_return to_json(store.config());
  });
  // The safety guide's confirmation: one write. The access fields count only
  // for "custom"; a preset level brings its own.
  bridge.add("safety.confirmChoice", [&store](Json args) -> Task<Json> {
    std::string level = required(args, "level", is_known_level);
    std::string fileAccess, networkAccess;
    // For a preset level the access arguments are neither read nor checked, so the page may leave
    // them out. They stay empty, and confirmChoice never uses them because apply_level_preset
    // fills both fields.
    if (level == "custom") {
      fileAccess = required(args, "fileAccess", is_known_file_access);
      networkAccess = required(args, "networkAccess", is_known_network_access);
    }
    std::optional<std::string> folder;
    // A missing or null projectDirectory keeps the stored folder. Any other value goes through
    // arg_string and then through the store's folder check.
    if (args.is_object() && args.contains("projectDirectory") && !args["projectDirectory"].is_null())
      folder = arg_string(args, "projectDirectory");
    store.confirmChoice(level, fileAccess, networkAccess, folder);
    co_return to_json(store.config());
  });
  bridge.add("safety.resetSafetyConfig", [&store](Json) -> Task<Json> {
    store.resetSafetyConfig();
    co_return to_json(store.config());
  });
  bridge.add("safety.setProjectDirectory", [&store](Json args) -> Task<Json> {
    store.setProjectDirectory(arg_string(args, "projectDirectory"));
    co_return to_json(store.config());
  });
  // The subscription fires on commit and on a reload that finds a different record, so pages also
  // learn of changes made outside these commands.
  store.subscribe([&bridge](const SafetyConfig& config) { bridge.emit("safety.changed", to_json(config)); });
}

}  // namespace orlinde
