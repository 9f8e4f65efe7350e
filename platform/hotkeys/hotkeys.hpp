// System-wide hot keys: combinations the application takes for itself while
// another application has the keyboard focus, and the state of the keyboard.
//
// Every owner (dictation "OVDT", the voice shortcut "OVVC", the Appshots
// shortcut "OVAS") installs its own handler on one chain and registers its
// combinations exclusively under its signature. An event goes to the handlers
// newest first until one answers other than `kNotHandled`, so a handler answers
// `kNotHandled` for a signature that is not its own. Handlers and watchers are
// called on the application's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/result.hpp"

namespace platform::hotkeys {

// The answer of a handler to an event of another owner.
inline constexpr int kNotHandled = -9874;
inline constexpr int kHandled = 0;

// A four-character signature as one number, first character highest.
constexpr std::uint32_t signature(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

struct HotKeyId {
  std::uint32_t signature = 0;
  std::uint32_t id = 0;
  bool operator==(const HotKeyId&) const = default;
};

// The two kinds of a hot-key event, by their numbers on the event class.
enum class Kind : std::uint32_t { pressed = 5, released = 6 };

struct Event {
  HotKeyId id;
  Kind kind = Kind::pressed;
};

// Modifiers of a combination.
inline constexpr std::uint32_t kCommand = 0x0100;  // Super on Linux
inline constexpr std::uint32_t kShift = 0x0200;
inline constexpr std::uint32_t kOption = 0x0800;   // Alt on Linux
inline constexpr std::uint32_t kControl = 0x1000;

// Flags of the keyboard's current state (`Keyboard::flags`).
inline constexpr std::uint64_t kShiftFlag = 0x20000;
inline constexpr std::uint64_t kControlFlag = 0x40000;
inline constexpr std::uint64_t kOptionFlag = 0x80000;
inline constexpr std::uint64_t kCommandFlag = 0x100000;
inline constexpr std::uint64_t kFunctionFlag = 0x800000;

// Key codes the application registers or reads (the desktop's virtual codes):
// the keyboard map turns them into this display's keys.
inline constexpr std::uint32_t kKeyD = 2;
inline constexpr std::uint32_t kKey2 = 19;
inline constexpr std::uint32_t kKeySpace = 49;
inline constexpr std::uint32_t kKeyRightCommand = 54;
inline constexpr std::uint32_t kKeyLeftCommand = 55;

struct Combination {
  std::uint32_t key = 0;
  std::uint32_t modifiers = 0;
  bool operator==(const Combination&) const = default;
};

// One change of the Command keys, seen anywhere on the desktop.
struct CommandKeys {
  bool left = false;
  bool right = false;
  std::uint64_t flags = 0;  // the keyboard's flags after the change
  bool local = false;       // the keyboard focus is in one of this application's windows
};

using Handler = std::function<int(const Event&)>;
using Watcher = std::function<void(const CommandKeys&)>;
using Ref = std::uint64_t;  // never 0

class HotKeys {
 public:
  virtual ~HotKeys() = default;

  // Adds `handler` to the chain. Fails when the desktop has no keyboard to
  // listen to (no display).
  virtual support::Result<Ref> install(Handler handler) = 0;
  virtual void remove(Ref handler) = 0;

  // Takes `combination` for `id`, exclusively: fails when another application
  // (or another registration here) holds it.
  virtual support::Result<Ref> register_key(Combination combination, HotKeyId id) = 0;
  virtual void unregister_key(Ref key) = 0;

  // Calls `watcher` for every change of the Command keys or of the modifiers
  // while a Command key is down. Fails when the desktop cannot report them.
  virtual support::Result<Ref> watch_command_keys(Watcher watcher) = 0;
  virtual void unwatch(Ref watcher) = 0;

  // The keyboard's modifier flags now, and whether a key is down now.
  virtual std::uint64_t flags() = 0;
  virtual bool key_down(std::uint32_t key) = 0;
};

// Runs `event` through `handlers`, newest first, until one handles it; the
// answer of the last handler asked, `kNotHandled` when none is installed.
template <typename Handlers>
int run_chain(const Handlers& newest_first, const Event& event) {
  int status = kNotHandled;
  for (const auto& handler : newest_first) {
    status = handler(event);
    if (status != kNotHandled) break;
  }
  return status;
}

}  // namespace platform::hotkeys
