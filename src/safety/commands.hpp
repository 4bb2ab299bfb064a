// The safety store's bridge commands ("safety.config", "safety.setLevel",
// "safety.setCustomOptions", "safety.confirmCustom", "safety.resetSafetyConfig",
// "safety.setProjectDirectory", and the safety guide's one-write
// "safety.confirmChoice" {level, fileAccess, networkAccess, projectDirectory}). Each change answers with the new record; the
// "safety.changed" event carries it to every page.
// Thread: loop thread only.
#pragma once

namespace orlinde {

class Bridge;
class SafetyStore;

void register_safety_commands(Bridge& bridge, SafetyStore& store);

}  // namespace orlinde
