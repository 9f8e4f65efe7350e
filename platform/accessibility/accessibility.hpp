// Other applications' accessibility trees as Computer Use reads and drives
// them: elements, their attributes, children, actions and values, and change
// notifications.
//
// Elements are opaque handles owned by the facility. Every handle the facility
// gives out (an application element, an element inside a read value, each
// child) is one reference that the caller gives back with release(); the same
// object keeps the same handle while any reference to it is held, so handles
// compare as the objects do, and a handle is never reused for another object.
// Handle 0 is never an element.
//
// Every read takes a deadline and answers a value or one of the AX error
// numbers below; a read whose deadline has passed answers kCannotComplete
// without asking the application. The messaging time-out set on an
// application element bounds each single question to that application.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/clock.hpp"
#include "support/result.hpp"

namespace platform::accessibility {

// The AX error numbers the texts of Computer Use quote.
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = -25200;
inline constexpr int kIllegalArgument = -25201;
inline constexpr int kInvalidElement = -25202;
inline constexpr int kInvalidObserver = -25203;
inline constexpr int kCannotComplete = -25204;
inline constexpr int kAttributeUnsupported = -25205;
inline constexpr int kActionUnsupported = -25206;
inline constexpr int kNotificationUnsupported = -25207;
inline constexpr int kNotImplemented = -25208;
inline constexpr int kApiDisabled = -25211;
inline constexpr int kNoValue = -25212;

// The names the readers ask for.
inline constexpr std::string_view kRole = "AXRole";
inline constexpr std::string_view kSubrole = "AXSubrole";
inline constexpr std::string_view kProtectedContent = "AXProtectedContent";
inline constexpr std::string_view kTitle = "AXTitle";
inline constexpr std::string_view kValue = "AXValue";
inline constexpr std::string_view kDescription = "AXDescription";
inline constexpr std::string_view kPosition = "AXPosition";
inline constexpr std::string_view kSize = "AXSize";
inline constexpr std::string_view kChildren = "AXChildren";
inline constexpr std::string_view kParent = "AXParent";
inline constexpr std::string_view kFocusedWindow = "AXFocusedWindow";
// What an activations() observer hears.
inline constexpr std::string_view kApplicationActivated = "AXApplicationActivated";
inline constexpr std::string_view kFocusedElement = "AXFocusedUIElement";
// Whether the element takes input (a boolean).
inline constexpr std::string_view kEnabled = "AXEnabled";
// The selection of a text element, or its caret as an empty selection (a
// TextRange in UTF-16 code units of its "AXValue").
inline constexpr std::string_view kSelectedTextRange = "AXSelectedTextRange";
// The role (or subrole) of password text: never read below its role.
inline constexpr std::string_view kSecureTextField = "AXSecureTextField";
inline constexpr std::string_view kApplicationRole = "AXApplication";
inline constexpr std::string_view kWindowRole = "AXWindow";
// The window an element lies in (an element).
inline constexpr std::string_view kWindow = "AXWindow";

// The messaging time-out of an application element, in seconds: 0.08 for
// inspections, re-finding and observers, 0.06 for the action marker.
inline constexpr double kMessagingTimeout = 0.08;
inline constexpr double kMarkerMessagingTimeout = 0.06;

using Element = std::uint64_t;
inline constexpr Element kNoElement = 0;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// A stretch of an element's text: where it starts and how long it is, in UTF-16
// code units.
struct TextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const TextRange&) const = default;
};

// What an attribute holds. monostate is a read that succeeded with no value;
// text is UTF-8 as the application gave it (it may hold U+0000 or be broken);
// an element (or each element of a list) is a reference the caller releases.
using Value =
    std::variant<std::monostate, std::string, double, bool, Point, Size, Element, std::vector<Element>, TextRange>;

// A value or an AX error number.
template <class T>
using Answer = std::expected<T, int>;

using Deadline = support::Clock::Monotonic;

// A registration of change notifications for one process.
using Observer = std::uint64_t;

// Hears one notification by its name, on a thread of the facility's own.
using Heard = std::function<void(std::string_view name)>;

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Success when trees can be read at all, else why not, in one sentence.
  virtual support::Status available() = 0;

  // Whether this process may read other applications' trees.
  virtual bool trusted() = 0;

  // A new reference to the application element of `pid`, or none.
  virtual std::optional<Element> application(std::int32_t pid) = 0;
  // Bounds every later question to `element`'s application (seconds).
  virtual int set_messaging_timeout(Element element, double seconds) = 0;

  virtual void retain(Element element) = 0;
  virtual void release(Element element) = 0;

  // Whether the handle names a live element at all.
  virtual bool is_element(Element element) = 0;
  virtual Answer<std::int32_t> pid(Element element) = 0;

  // One attribute's value.
  virtual Answer<Value> attribute(Element element, std::string_view name, Deadline deadline) = 0;
  // At most `count` entries of a list attribute from `from` on.
  virtual Answer<std::vector<Element>> values(Element element, std::string_view name, std::size_t from,
                                              std::size_t count, Deadline deadline) = 0;
  virtual Answer<bool> settable(Element element, std::string_view name, Deadline deadline) = 0;
  // The element's action names, in its order (each as the application gave it).
  virtual Answer<std::vector<std::string>> actions(Element element, Deadline deadline) = 0;

  // Runs `reads`, calls of this facility's readers, as one question: a
  // facility that asks applications from a thread of its own runs them all
  // there in one go and reads each element's role once for the lot. `reads`
  // runs exactly once; past `deadline` every read in it answers
  // kCannotComplete as it would alone. No waits for notifications inside.
  virtual void together(const std::function<void()>& reads, Deadline deadline) {
    (void)deadline;
    reads();
  }

  // Deliveries: the AX error number, kSuccess when done.
  virtual int perform(Element element, std::string_view action, Deadline deadline) = 0;
  virtual int set_value(Element element, std::string_view name, std::string_view text, Deadline deadline) = 0;
  // Sets a range attribute ("AXSelectedTextRange": the selection, or the
  // caret when `range` is empty).
  virtual int set_range(Element element, std::string_view name, TextRange range, Deadline deadline) {
    (void)element, (void)name, (void)range, (void)deadline;
    return kAttributeUnsupported;
  }

  // Change notifications of `pid`, queued per observer until taken.
  virtual Answer<Observer> observer(std::int32_t pid) = 0;
  // A registration on an application element hears `name` from any element
  // of the application; one on another element hears that element's own.
  virtual int add_notification(Observer observer, Element element, std::string_view name) = 0;
  // From now on hands every notification `observer` hears to `heard` as it
  // arrives (on a thread of the facility's own), in place of queueing it.
  // `heard` may still run once while close() ends the observer: whatever it
  // touches must outlive that call.
  virtual int watch(Observer observer, Heard heard) {
    (void)observer, (void)heard;
    return kNotImplemented;
  }
  // An observer that hears "AXApplicationActivated" whenever a window of any
  // application gains or loses activation; ended with close().
  virtual Answer<Observer> activations(Heard heard) {
    (void)heard;
    return std::unexpected(kNotImplemented);
  }
  // The next queued notification name, waiting for one until `until` at most.
  virtual std::optional<std::string> next_notification(Observer observer, Deadline until) = 0;
  // Ends the registration and drops its queue.
  virtual void close(Observer observer) = 0;
};

// The desktop with no accessibility at all: every read answers kApiDisabled,
// no application element exists, available() says so.
class NoAccessibility final : public Accessibility {
 public:
  static constexpr std::string_view kUnavailable = "Accessibility is not available on this desktop yet";

  support::Status available() override { return support::fail(std::string(kUnavailable)); }
  bool trusted() override { return false; }
  std::optional<Element> application(std::int32_t) override { return std::nullopt; }
  int set_messaging_timeout(Element, double) override { return kApiDisabled; }
  void retain(Element) override {}
  void release(Element) override {}
  bool is_element(Element) override { return false; }
  Answer<std::int32_t> pid(Element) override { return std::unexpected(kApiDisabled); }
  Answer<Value> attribute(Element, std::string_view, Deadline) override { return std::unexpected(kApiDisabled); }
  Answer<std::vector<Element>> values(Element, std::string_view, std::size_t, std::size_t, Deadline) override {
    return std::unexpected(kApiDisabled);
  }
  Answer<bool> settable(Element, std::string_view, Deadline) override { return std::unexpected(kApiDisabled); }
  Answer<std::vector<std::string>> actions(Element, Deadline) override { return std::unexpected(kApiDisabled); }
  int perform(Element, std::string_view, Deadline) override { return kApiDisabled; }
  int set_value(Element, std::string_view, std::string_view, Deadline) override { return kApiDisabled; }
  Answer<Observer> observer(std::int32_t) override { return std::unexpected(kApiDisabled); }
  int add_notification(Observer, Element, std::string_view) override { return kApiDisabled; }
  std::optional<std::string> next_notification(Observer, Deadline) override { return std::nullopt; }
  void close(Observer) override {}
};

}  // namespace platform::accessibility
