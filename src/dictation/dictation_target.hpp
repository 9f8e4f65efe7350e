// The text field of another application that a hot-key take dictates into:
// captured when the take starts, watched through the accessibility layer while
// the user speaks, and given the transcript only when the field, its window,
// its text and its selection are still as captured, the desktop is unlocked and
// the field is not a secure one. A composer take has no target. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace dictation_engine {

class DictationTarget {
 public:
  // A new observing target for the focused text field of the application in
  // front; none (a null pointer) when the focused element is no usable text
  // field; a failure with the text the user is shown.
  static support::Result<std::shared_ptr<DictationTarget>> capture();

  DictationTarget(const DictationTarget&) = delete;
  DictationTarget& operator=(const DictationTarget&) = delete;
  ~DictationTarget();

  // Whether the field now holds `text` in place of the captured selection.
  bool insert(std::string_view text);
  // Ends every observation; safe to call more than once.
  void close();

  std::int32_t pid() const { return pid_; }
  const std::string& bundle() const { return bundle_; }
  // True from the first observed change on.
  bool invalid() const { return invalid_; }

 private:
  DictationTarget() = default;

  std::int32_t pid_ = 0;
  std::string bundle_;
  bool invalid_ = false;
};

// Whether the desktop session of this user is the active, unlocked one.
bool dictationUnlocked();

}  // namespace dictation_engine
