// The text field of another application that a hot-key take dictates into:
// captured when the take starts, watched through the accessibility layer while
// the user speaks, and given the transcript only when the field, its window,
// its text and its selection are still as captured, the desktop is unlocked and
// the field is not a secure one. A composer take has no target. Main thread.
//
// The field is never typed into: its whole text is set, then its caret placed
// after the transcript. Offsets are UTF-16 code units of the field's text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/accessibility/accessibility.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

namespace dictation_engine {

// The failures of capture, as the user reads them.
inline constexpr std::string_view kTargetUnavailable =
    "Focus a text field in another unlocked application. Accessibility access is required.";
inline constexpr std::string_view kTargetSecure =
    "Dictation cannot safely inspect this text field. Secure/password fields and ambiguous accessibility targets are "
    "disabled.";

// The most a captured field may hold and a transcript may add, in UTF-8
// bytes, and the most elements the secure walk looks at.
inline constexpr std::size_t kTargetTextLimit = 1'048'576;
inline constexpr std::size_t kTargetInsertLimit = 64'000;
inline constexpr int kSecureWalkLimit = 12;
// The messaging time-out of the target application's element, in seconds.
inline constexpr double kTargetTimeout = 0.35;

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
  // False leaves the field as it was, unless the application refused the new
  // text after taking part of it.
  bool insert(std::string_view text);
  // Ends every observation; safe to call more than once.
  void close();

  std::int32_t pid() const { return pid_; }
  const std::string& bundle() const { return bundle_; }
  // True from the first observed change on.
  bool invalid() const { return invalid_->load(); }

 private:
  DictationTarget() = default;
  bool observe();

  std::int32_t pid_ = 0;
  std::string bundle_;
  std::shared_ptr<platform::accessibility::Accessibility> facility_;
  std::shared_ptr<support::Clock> clock_;
  platform::accessibility::Element app_;
  platform::accessibility::Element window_;
  platform::accessibility::Element field_;
  std::string value_;
  platform::accessibility::TextRange range_;
  std::optional<platform::accessibility::Observer> observer_;
  std::vector<std::pair<platform::accessibility::Element, std::string>> notifications_;
  std::optional<platform::accessibility::Observer> activation_;
  // Set from the facility's thread, which delivers the events.
  std::shared_ptr<std::atomic<bool>> invalid_ = std::make_shared<std::atomic<bool>>(false);
};

// Whether the desktop session of this user is the active, unlocked one.
bool dictationUnlocked();

// One attribute read as the secure walk sees it: the value when there is one,
// or the AX error's text.
using SecureRead = platform::accessibility::Answer<std::optional<platform::accessibility::Value>>;
using SecureReader = std::function<SecureRead(const platform::accessibility::Element&, std::string_view name)>;

// Whether `element` must be treated as secure or cannot be judged: true unless
// a walk up its parents reaches the application (or the system-wide element)
// within 12 elements, each readable and none secure or protected.
bool dictationSecure(const platform::accessibility::Element& element, const SecureReader& read);
// The same over the engine's accessibility facility.
bool dictationSecure(platform::accessibility::Accessibility& facility, support::Clock& clock,
                     const platform::accessibility::Element& element);

// Whether UTF-16 position `at` of `units` is no split of a surrogate pair.
bool boundary(std::u16string_view units, std::size_t at);

// `value` with the UTF-16 `range` replaced by `text`, and the caret after
// `text`; none past the size limits, for a range outside `value` or one that
// splits a surrogate pair, and for text that is not UTF-8.
std::optional<std::pair<std::string, std::int64_t>> dictationReplacement(std::string_view value,
                                                                         platform::accessibility::TextRange range,
                                                                         std::string_view text);

}  // namespace dictation_engine
