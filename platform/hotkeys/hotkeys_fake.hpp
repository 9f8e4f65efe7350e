#pragma once

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/hotkeys/hotkeys.hpp"

namespace platform::hotkeys {

// Scripted hot keys for tests: the test fires events and Command-key changes
// (on the thread that stands for the main one), takes combinations on behalf
// of another application, and sets the keyboard's state.
class FakeHotKeys final : public HotKeys {
 public:
  support::Result<Ref> install(Handler handler) override;
  void remove(Ref handler) override;
  support::Result<Ref> register_key(Combination combination, HotKeyId id) override;
  void unregister_key(Ref key) override;
  support::Result<Ref> watch_command_keys(Watcher watcher) override;
  void unwatch(Ref watcher) override;
  std::uint64_t flags() override;
  bool key_down(std::uint32_t key) override;

  // Scripting.
  void set_no_display(bool none);              // install and watch fail
  void take_elsewhere(Combination combination);  // another application holds it
  void set_flags(std::uint64_t flags);
  void set_key_down(std::uint32_t key, bool down);

  // Runs the chain with `event` as the desktop would; the chain's answer.
  int fire(Event event);
  // Presses (or releases) the registered combination of `id`: fires when one is registered.
  bool fire_key(HotKeyId id, Kind kind);
  void command_keys(const CommandKeys& change);

  // What is installed now.
  std::size_t handlers() const;
  std::size_t watchers() const;
  std::vector<std::pair<Combination, HotKeyId>> registered() const;

 private:
  mutable std::mutex mutex_;
  Ref next_ = 1;
  bool no_display_ = false;
  std::vector<std::pair<Ref, Handler>> handlers_;  // oldest first
  std::map<Ref, std::pair<Combination, HotKeyId>> keys_;
  std::map<Ref, Watcher> watchers_;
  std::vector<Combination> elsewhere_;
  std::uint64_t flags_ = 0;
  std::set<std::uint32_t> down_;
};

}  // namespace platform::hotkeys
