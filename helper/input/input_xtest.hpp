// The desktop's `input` facility: synthetic pointer and keyboard events on the
// X display through the XTest extension.
//
// One connection of its own to the display ($DISPLAY), opened on first use and
// opened again after it broke, owned by one thread of the poster's own
// ("xtest-input"): every step, release and check runs there, one at a time, in
// the order asked, and its caller waits at most kXTestPostLimitMs for it (the
// application's own wait for an action).
//
// A step for a window whose application is not in front (`activate`) first
// gives that window the focus (a _NET_ACTIVE_WINDOW request as a pager sends it
// when an EWMH manager supports it, else raise and focus), waits for it
// briefly, posts, and gives the focus back the same way, also when the step is
// refused (with a manager, once the target's client has answered a ping, so
// that its own late answer to the activation takes nothing back). Such a step
// for a window that is in view needs no activation, but a manager that
// focuses the window it is clicked in (openbox takes every click in a managed
// window through a grab of its own, focuses the window and hands the click on)
// moves the focus all the same: it is given back after the step in the same
// way, once the manager has let go of the pointer.
//
// Just before posting (input_xtest_guard holds the server's side of each
// check):
// - the XTest devices of the poster's master pair must feed their masters (a
//   client grabbing one through XInput 2 detaches it and gets every event the
//   poster sends): otherwise kXTestDeviceTaken;
// - no other client may hold the keyboard (for keyboard events) or the
//   pointer (for pointer events) in an active grab, or keep it frozen, since
//   X gives such a client every event of that device: kInputTargetChanged;
// - for keyboard events the focus lies in the target window; for pointer
//   events the top-level window at every point is the target's (windows whose
//   input shape leaves the point out, such as the action marker's panel, let
//   events through and do not count) and the target lies on the path of
//   windows there: otherwise kInputTargetChanged;
// - every window that would take the input inside the target was made by the
//   target's client (read from its id, which the server hands out, not from
//   any property): the focus window and the windows up to the target, the
//   windows inside the focus window under the pointer, and the windows from
//   the target down to the deepest one at each point (InputOnly ones
//   included, the manager's frame above the target left out): otherwise
//   kXTestForeignWindow;
// - no other client may hold a passive grab of one of the step's presses
//   with the modifiers down at it: each key (and each modifier's own key) on
//   the root and every window from the focus up, each button on the root and
//   every window at its point but the target itself. The poster tries the
//   same grab there and lets it go at once; a BadAccess answer refuses the
//   step before any of its events: kXTestKeyGrabbed or kXTestButtonGrabbed
//   (a window manager's shortcut, such as openbox's Control+Alt+Right, is
//   refused as well).
// After each press, still under the server grab, the poster asks whether a
// grab took it: its own grab of the keyboard answers that another client holds
// it, the XTest device no longer feeds its master, or (for a button) the
// target's window saw the pointer leave it for a grab. The press is then let
// go at once (its release goes where the press went), the step stops and
// answers kXTestTakenAtPress: that one press, and nothing after it, reached
// another client.
// The checks and the events they cover run under one server grab, so no other
// client's request (a focus change, a grab) runs between them. The grab is
// given back only where a spare key code's temporary keysym must reach the
// target's client (below) and taken again with new checks before the next
// key: a refusal then leaves the keys before it with the target and no key
// anywhere else.
//
// What X11 cannot tell, and what the answer then claims: "posted" means the
// server took the events with every check above holding, not that the
// target's client read them. A client that selects XInput 2 raw events (or
// records with XRecord) sees every key and button as well as the target does;
// nothing refuses that. A passive grab on the target's own window cannot be
// told from the window manager's click-to-focus grab there, so buttons are not
// probed on it; nor does the probe show who holds a grab (a grab of the
// target's own client is refused too) or see an XInput 2 passive grab that
// the core grab does not conflict with: such a grab shows only at its press
// (the press and its release reach the grabbing client and the step answers
// kXTestTakenAtPress), and one on the target's own window for a button not
// even then. Whose window an id is says which connection made it, not which
// program: a window made by another connection of the target's own process
// counts as another client's. A step for a target without a window (keys
// for a process) needs the focus window, and every window inside it under
// the pointer, to be the process's as the server names each client's process
// (X-Resource, platform/x11/client_owner.hpp; never _NET_WM_PID, which any
// client may write): otherwise kInputTargetChanged. A window whose process
// the server cannot name (a client over TCP, a server without X-Resource 1.2)
// is no process's, so such a step is refused there.
//
// Events: pointer motion at the root point; the left or right button (1, 3);
// keys by keysym with the modifiers' keys pressed around them; typed text one
// code point at a time, pressed with Shift on the shifted level of its key,
// and through a spare key code (one without keysyms) mapped to the keysym for
// the press when the layout has no key for it; wheel buttons for scrolling.
// A spare key code is given back its empty mapping after the step on every
// path (an X error, a refusal, the helper's stop), and never while the
// target's client may still read a key typed with it: a step whose client
// does not show in time that it has read them fails. X errors are caught and
// end the step; they never end the process. Nothing typed reaches a log or an
// answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper/input/input.hpp"
#include "support/clock.hpp"
#include "support/owner_thread.hpp"

namespace computer_use_helper::input_xtest {

// The answer of a step the display did not take (no display, an X error, a
// broken connection). It never quotes the step's events.
inline constexpr std::string_view kXTestNoDisplay = "Synthetic input could not reach the X display";
// The refusals of the checks above, each before any event of the step.
inline constexpr std::string_view kXTestDeviceTaken =
    "Another application holds the synthetic keyboard or pointer device; input was cancelled";
inline constexpr std::string_view kXTestForeignWindow =
    "A window of another application lies inside the target window; input was cancelled";
inline constexpr std::string_view kXTestKeyGrabbed =
    "Another application holds a key of this step as a shortcut of its own; input was cancelled";
inline constexpr std::string_view kXTestButtonGrabbed =
    "Another application holds this mouse button as a shortcut of its own; input was cancelled";
// The failure of a step whose press another application's grab took: the
// press was let go and nothing after it was posted.
inline constexpr std::string_view kXTestTakenAtPress =
    "Another application took a key or button press of this step; the rest of the step was not posted";

// Scrolling: one wheel click per this many points of distance (rounded, at
// least one click for any distance), as a wheel click moves a text view by
// about two lines. A positive dy scrolls up (button 4), a negative one down
// (5); a positive dx scrolls left (6), a negative one right (7), the signs of
// the action model's wheel deltas.
inline constexpr double kXTestScrollPointsPerClick = 40;
// The most clicks one scroll posts per axis (2000 points at one click per 40).
inline constexpr std::uint32_t kXTestScrollClickLimit = 50;

// The wheel clicks for one axis's distance in points: 0 for no distance.
std::uint32_t xtest_scroll_clicks(std::int32_t distance);

// The wheel button of each axis's direction, nothing for no distance.
std::optional<unsigned> xtest_vertical_button(std::int32_t dy);
std::optional<unsigned> xtest_horizontal_button(std::int32_t dx);

// The code points of UTF-16 text: surrogate pairs joined, a lone surrogate
// taken as U+FFFD.
std::u32string xtest_code_points(std::u16string_view units);

// The X keysym that types a code point: line feed Return, tab Tab, printable
// Latin-1 as is, every other code point its Unicode keysym (0x01000000 + the
// code point).
std::uint32_t xtest_keysym(char32_t code_point);

// A spare key code keeps its temporary keysym until the target's client has
// read the keys typed with it: clients look the mapping up again when they
// read a key event (not when it arrives), and must still find the typed
// keysym there. A client that takes _NET_WM_PING has read them once it
// answers a ping sent after them; it is given kXTestPingWaitMs on the
// poster's clock, after which the spares are given back all the same and the
// step fails (its keys may be lost or read as other keys). A client without
// pings is given kXTestRemapSettleMs.
inline constexpr int kXTestPingWaitMs = 5000;
inline constexpr int kXTestRemapSettleMs = 40;
// The longest wait for a window to take the focus before a step.
inline constexpr int kXTestFocusWaitMs = 100;
// The longest wait of the helper's stop for a step under way.
inline constexpr int kXTestStopWaitMs = 500;
// The longest wait for a step (and for a release or the check for XTest); a
// step still under way then answers kXTestNoDisplay and ends on its own.
inline constexpr int kXTestPostLimitMs = 45000;

class XTestInput final : public input::Input {
 public:
  // `display` is the X display's name; empty takes $DISPLAY. The waits for
  // the target's client to read its keys run on `clock`.
  explicit XTestInput(std::string display = {}, std::shared_ptr<support::Clock> clock = support::Clock::system());
  ~XTestInput() override;
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  // Whether the display has the XTest extension.
  bool allowed() override;
  support::Status post(const input::InputDelivery& delivery,
                       std::span<const input_plan::ComputerInputEvent> events) override;
  void release_left(input_action::ComputerInputPoint point) override;

  // Gives every spare key code still holding a temporary keysym its empty
  // mapping back. Each step restores its own; this is for the helper's stop,
  // which waits here up to kXTestStopWaitMs for a step under way to end: a
  // step waiting for its target's client to read its keys stops waiting and
  // fails, and so does every later step that would wait (a step stuck on a
  // display that no longer answers gives its own back if it ever ends; the
  // stop does not wait for it).
  void restore_keyboard_mapping();

  struct State;

 private:
  // On the owner thread.
  support::Status post_on_thread(const input::InputDelivery& delivery,
                                 std::span<const input_plan::ComputerInputEvent> events);
  support::owner_thread::Deadline deadline(int milliseconds) const;

  std::string display_name_;
  std::shared_ptr<support::Clock> clock_;
  std::unique_ptr<State> state_;  // the owner thread's
  support::owner_thread::OwnerThread owner_;
};

}  // namespace computer_use_helper::input_xtest
