// Windows of an X display followed through their events: one connection of
// the follower's own, kept from the first follow on and read by one thread of
// its own, on which StructureNotify and PropertyChange are selected on each
// followed window and StructureNotify on the windows it sits in (its frame),
// so that a move of the frame is seen too. Every event of those windows
// (ConfigureNotify, UnmapNotify, DestroyNotify, ReparentNotify, and
// PropertyNotify of a property the window list reads) calls the follow's
// `changed`; a reparented window is followed in its new frame. A connection
// that breaks calls every follow's `changed` once, and the next follow opens
// a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/window_system/window_system.hpp"

namespace platform::window_system::x11_follow {

class Follower {
 public:
  explicit Follower(std::string display);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Follows `window` once its events are selected; none when the display
  // cannot be reached, the window does not exist, or that takes longer than
  // `limit`.
  std::unique_ptr<WindowFollow> follow(std::uint64_t window, std::function<void()> changed,
                                       std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::window_system::x11_follow
