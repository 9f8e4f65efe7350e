// Opening an application in the background and bringing a running one to the
// front, as two C entry points that take plain values and answer a code:
//
//   0  done: the entry with the requested identifier was started (or already
//      runs); the process's window was asked forward
//   1  refused or failed: no such entry at the path, or another identifier; no
//      such process, or one without an installed entry; the launch or the
//      window request failed
//   2  called on the host's main thread (the work is never posted), or a NULL
//      argument
//   3  no answer within 3 s on the facilities' clock
//
// Each call posts its work off the calling thread (to the owner thread of
// opening and activating, "computer-use-open", which runs the calls one after
// another) and waits for it. A call that answers 3 has given up: its work, when it runs
// later, finds the flag and does nothing, so no launch or activation lands
// after the caller (and the control permit it holds) has moved on. The work
// holds the call's lock while it acts, so the give-up and the work exclude
// each other: at the deadline the call either sees the finished work's code or
// gives up before the work has begun.
//
// The entry points act for the application bound with `bind` (set-up does it
// when it installs the facilities); unbound, they answer 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/window_system/window_system.hpp"
#include "platform/workspace/workspace.hpp"
#include "support/clock.hpp"

namespace host {
class App;
}

extern "C" {
// `application_path`: the desktop entry file; `bundle_identifier`: the
// identifier the entry must have (its desktop file ID).
std::int32_t ov_computer_open(const char* application_path, const char* bundle_identifier);
std::int32_t ov_computer_activate(std::int32_t pid);
// The previews' anchor: `window` is a host window handle (a host::Window*) of
// the bound application, asked on its main thread. Answers {"main":<number>}
// with the window system's number for it (on X11 its X window id) as a new
// NUL-terminated text the caller releases with free(), or NULL: off the main
// thread, for NULL, for a pointer that is not one of the application's open
// windows, for a window without a number yet.
char* ov_computer_preview_anchor(void* window);
}

namespace computer::activation {

inline constexpr std::int32_t kDone = 0;
inline constexpr std::int32_t kFailed = 1;
inline constexpr std::int32_t kWrongThread = 2;
inline constexpr std::int32_t kNoAnswer = 3;

inline constexpr std::chrono::seconds kAnswerWait{3};

// What one call acts through.
struct World {
  std::function<bool()> on_main_thread;
  std::shared_ptr<platform::window_system::WindowSystem> window_system;
  std::shared_ptr<platform::workspace::Workspace> workspace;
  std::shared_ptr<support::Clock> clock;
  // Runs the work elsewhere; false when it cannot be queued (then 1 at once).
  std::function<bool(std::function<void()>)> post;
};

// Queues `work` on the owner thread of opening and activating; false once it
// has stopped (at exit).
bool post_to_opener(std::function<void()> work);

// What a call for `app` acts through: its facilities; nothing without them.
std::optional<World> world_of(host::App& app);

// The entry points over a given world (the program's own callers build it
// with world_of; the C entry points from the bound application).
std::int32_t open(const World& world, const char* application_path, const char* bundle_identifier);
std::int32_t activate(const World& world, std::int32_t pid);

// The anchor for `app` (the C entry point's work): `window` is compared by
// identity with the application's open windows before it is used.
char* preview_anchor(host::App& app, void* window);

// Makes the C entry points act for `app` (held weakly); a later bind replaces it.
void bind(host::App& app);
void unbind();

}  // namespace computer::activation
