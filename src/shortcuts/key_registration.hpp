// One installed key of a global shortcut on the application's hot keys: the
// handler on the chain, the registered combination and the Command-key watcher
// that the registration owns, any of them absent. Dropping it removes what it
// holds, key first; moving hands all of it over. Main thread only.
#pragma once

#include <memory>
#include <utility>

#include "platform/hotkeys/hotkeys.hpp"

namespace shortcuts {

class KeyRegistration {
 public:
  KeyRegistration() = default;
  explicit KeyRegistration(std::shared_ptr<platform::hotkeys::HotKeys> keys) : keys_(std::move(keys)) {}
  KeyRegistration(KeyRegistration&& other) noexcept
      : keys_(std::move(other.keys_)),
        handler_(std::exchange(other.handler_, 0)),
        key_(std::exchange(other.key_, 0)),
        watcher_(std::exchange(other.watcher_, 0)) {}
  KeyRegistration& operator=(KeyRegistration&& other) noexcept {
    if (this != &other) {
      release();
      keys_ = std::move(other.keys_);
      handler_ = std::exchange(other.handler_, 0);
      key_ = std::exchange(other.key_, 0);
      watcher_ = std::exchange(other.watcher_, 0);
    }
    return *this;
  }
  ~KeyRegistration() { release(); }

  void hold_handler(platform::hotkeys::Ref handler) { handler_ = handler; }
  void hold_key(platform::hotkeys::Ref key) { key_ = key; }
  void hold_watcher(platform::hotkeys::Ref watcher) { watcher_ = watcher; }

 private:
  void release() {
    if (!keys_) return;
    if (key_) keys_->unregister_key(key_);
    if (handler_) keys_->remove(handler_);
    if (watcher_) keys_->unwatch(watcher_);
    key_ = handler_ = watcher_ = 0;
    keys_.reset();
  }

  std::shared_ptr<platform::hotkeys::HotKeys> keys_;
  platform::hotkeys::Ref handler_ = 0;
  platform::hotkeys::Ref key_ = 0;
  platform::hotkeys::Ref watcher_ = 0;
};

}  // namespace shortcuts
