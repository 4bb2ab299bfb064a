// Native facilities the page reaches through the bridge on the desktop:
// "native.chooseFolder" (→ a path or null), "native.confirm" ({message} →
// bool), "native.copyText" ({text}) and "native.openLink" ({url}).
// Thread: loop thread only.
#pragma once

#include <gtk/gtk.h>

namespace orlinde {

class Bridge;

// `parent` must outlive the bridge's use of these commands.
void register_native_commands(Bridge& bridge, GtkWindow* parent);

}  // namespace orlinde
