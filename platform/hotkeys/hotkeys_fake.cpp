/*
 * Keeps hot-key registrations, handlers and watchers in memory and lets a test play the desktop's
 * part. One mutex guards all the state. The firing methods copy the callbacks under it and call
 * them after releasing it, because a callback may call back into this object and std::mutex cannot
 * be locked twice by one thread.
 */
#include "platform/hotkeys/hotkeys_fake.hpp"

#include <algorithm>
#include <ranges>

namespace platform::hotkeys {

support::Result<Ref> FakeHotKeys::install(Handler handler) {
  std::lock_guard lock(mutex_);
  if (no_display_) return support::fail("no X display to take hot keys on");
  // One counter numbers handlers, keys and watchers, so a Ref is unique across all three.
  const Ref ref = next_++;
  handlers_.emplace_back(ref, std::move(handler));
  return ref;
}

void FakeHotKeys::remove(Ref handler) {
  std::lock_guard lock(mutex_);
  std::erase_if(handlers_, [&](const auto& entry) { return entry.first == handler; });
}

support::Result<Ref> FakeHotKeys::register_key(Combination combination, HotKeyId id) {
  std::lock_guard lock(mutex_);
  // A combination is refused if it was scripted as another application's or is registered here
  // already, under whatever id. The missing display plays no part in this check.
  const bool taken = std::ranges::find(elsewhere_, combination) != elsewhere_.end() ||
                     std::ranges::any_of(keys_, [&](const auto& entry) { return entry.second.first == combination; });
  if (taken) return support::fail("the combination is taken");
  const Ref ref = next_++;
  keys_.emplace(ref, std::pair{combination, id});
  return ref;
}

void FakeHotKeys::unregister_key(Ref key) {
  std::lock_guard lock(mutex_);
  keys_.erase(key);
}

support::Result<Ref> FakeHotKeys::watch_command_keys(Watcher watcher) {
  std::lock_guard lock(mutex_);
  if (no_display_) return support::fail("no X display to watch the Command keys on");
  const Ref ref = next_++;
  watchers_.emplace(ref, std::move(watcher));
  return ref;
}

void FakeHotKeys::unwatch(Ref watcher) {
  std::lock_guard lock(mutex_);
  watchers_.erase(watcher);
}

std::uint64_t FakeHotKeys::flags() {
  std::lock_guard lock(mutex_);
  return flags_;
}

bool FakeHotKeys::key_down(std::uint32_t key) {
  std::lock_guard lock(mutex_);
  return down_.contains(key);
}

void FakeHotKeys::set_no_display(bool none) {
  std::lock_guard lock(mutex_);
  no_display_ = none;
}

void FakeHotKeys::take_elsewhere(Combination combination) {
  std::lock_guard lock(mutex_);
  elsewhere_.push_back(combination);
}

void FakeHotKeys::set_flags(std::uint64_t flags) {
  std::lock_guard lock(mutex_);
  flags_ = flags;
}

void FakeHotKeys::set_key_down(std::uint32_t key, bool down) {
  std::lock_guard lock(mutex_);
  if (down)
    down_.insert(key);
  else
    down_.erase(key);
}

int FakeHotKeys::fire(Event event) {
  std::vector<Handler> chain;
  {
    std::lock_guard lock(mutex_);
    // Stored oldest first, so reversed for run_chain. The copy is a snapshot: a handler removed by
    // an earlier one during this event is still asked.
    for (const auto& entry : handlers_ | std::views::reverse) chain.push_back(entry.second);
  }
  return run_chain(chain, event);
}

bool FakeHotKeys::fire_key(HotKeyId id, Kind kind) {
  {
    std::lock_guard lock(mutex_);
    // Looks for the id, not the combination. The answer tells only that a key was registered for
    // it; what the handlers answered is dropped.
    if (!std::ranges::any_of(keys_, [&](const auto& entry) { return entry.second.second == id; })) return false;
  }
  fire(Event{id, kind});
  return true;
}

void FakeHotKeys::command_keys(const CommandKeys& change) {
  std::vector<Watcher> watchers;
  {
    std::lock_guard lock(mutex_);
    // Watchers are called in the order of their Refs, oldest first, and each one gets the change:
    // unlike the handler chain, nothing stops it early.
    for (const auto& entry : watchers_) watchers.push_back(entry.second);
  }
  for (const auto& watcher : watchers) watcher(change);
}

std::size_t FakeHotKeys::handlers() const {
  std::lock_guard lock(mutex_);
  return handlers_.size();
}

std::size_t FakeHotKeys::watchers() const {
  std::lock_guard lock(mutex_);
  return watchers_.size();
}

std::vector<std::pair<Combination, HotKeyId>> FakeHotKeys::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<Combination, HotKeyId>> out;
  for (const auto& entry : keys_) out.push_back(entry.second);
  return out;
}

}  // namespace platform::hotkeys
