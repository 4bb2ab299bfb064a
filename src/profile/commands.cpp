/*
 * Connects the profile page to the bridge: each "profile.*" command takes its string arguments
 * from the request and returns the matching page method's result, and each change the page reports
 * is sent out as a "profile.changed" event.
 */
#include "profile/commands.hpp"

#include "bridge/bridge.hpp"
#include "profile/profile_page.hpp"

namespace orlinde {

void register_profile_commands(Bridge& bridge, ProfilePage& page) {
  page.onChange([&bridge](const Json& view) { bridge.emit("profile.changed", view); });
  // The handlers keep this raw pointer, and the listener keeps the bridge by reference, so the
  // page and the bridge must outlive each other's registrations.
  ProfilePage* p = &page;
  bridge.add("profile.open", [p](Json) -> Task<Json> { co_return p->open(); });
  bridge.add("profile.view", [p](Json) -> Task<Json> { co_return p->view(); });
  bridge.add("profile.scan", [p](Json args) -> Task<Json> { co_return p->scan(arg_string(args, "folder")); });
  bridge.add("profile.reset", [p](Json) -> Task<Json> { co_return p->reset(); });
  bridge.add("profile.skip", [p](Json) -> Task<Json> { co_return p->skip(); });
  bridge.add("profile.confirm", [p](Json) -> Task<Json> { co_return co_await p->confirm(); });
  bridge.add("profile.adjust", [p](Json args) -> Task<Json> {
    co_return p->adjust(arg_string(args, "industry"), arg_string(args, "role"), arg_string(args, "techStack"));
  });
  bridge.add("profile.chooseRole", [p](Json args) -> Task<Json> { co_return p->chooseRole(arg_string(args, "roleId")); });
  bridge.add("profile.clearRole", [p](Json) -> Task<Json> { co_return p->clearRole(); });
}

}  // namespace orlinde
