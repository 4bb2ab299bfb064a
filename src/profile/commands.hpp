// The profile page's bridge commands ("profile.*") and its change event
// "profile.changed".
// Thread: loop thread only.
#pragma once

namespace orlinde {

class Bridge;
class ProfilePage;

void register_profile_commands(Bridge& bridge, ProfilePage& page);

}  // namespace orlinde
