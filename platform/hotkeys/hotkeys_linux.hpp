#pragma once

#include <functional>
#include <memory>

#include "platform/hotkeys/hotkeys.hpp"

namespace platform::hotkeys {

// Posts a job to the application's main thread.
using Post = std::function<void(std::function<void()>)>;

// Hot keys of the X display: a connection of its own (opened with the first
// handler, key or watcher), read on a thread of its own, whose events reach the
// handlers through `post`. Keys are grabbed on the root window with the Caps
// Lock and Num Lock variants; a grab another client holds is a taken
// combination. Auto-repeat is made detectable, so a held key gives one
// release. The Command keys are watched through XInput 2 raw key events; a
// change is local when the window holding the focus is this process's as the
// X server names its client's process (X-Resource), whatever the window's
// properties claim.
std::shared_ptr<HotKeys> linux_hotkeys(Post post);

}  // namespace platform::hotkeys
