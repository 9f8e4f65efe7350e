// Other applications' accessibility trees as Computer Use reads and drives
// them: elements, their attributes, children, actions and values, and change
// notifications.
//
// An `Element` is a value that holds one reference to an object of the
// facility that made it: a copy takes another reference, the end of a value
// gives its reference back, a move hands it on. The same object keeps the
// same handle while any reference to it is held, so elements compare as the
// objects do, and a handle is never reused for another object. An empty
// element (handle 0) is no element. Elements keep their facility alive.
//
// Every read takes a deadline and answers a value or the text of the AX error
// below that stopped it; a read whose deadline has passed answers
// kCannotComplete without asking the application. The messaging time-out set
// on an application element bounds each single question to that application.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/clock.hpp"
#include "support/result.hpp"

namespace platform::accessibility {

// The AX errors as the texts of Computer Use quote them: "AX " and the
// error's number.
inline constexpr std::string_view kFailure = "AX -25200";
inline constexpr std::string_view kIllegalArgument = "AX -25201";
inline constexpr std::string_view kInvalidElement = "AX -25202";
inline constexpr std::string_view kInvalidObserver = "AX -25203";
inline constexpr std::string_view kCannotComplete = "AX -25204";
inline constexpr std::string_view kAttributeUnsupported = "AX -25205";
inline constexpr std::string_view kActionUnsupported = "AX -25206";
inline constexpr std::string_view kNotificationUnsupported = "AX -25207";
inline constexpr std::string_view kNotImplemented = "AX -25208";
inline constexpr std::string_view kApiDisabled = "AX -25211";
inline constexpr std::string_view kNoValue = "AX -25212";

// A failed answer of the facility carrying `error`, one of the texts above.
inline std::unexpected<std::string> failed(std::string_view error) {
  return std::unexpected<std::string>(std::string(error));
}

// Whether a failed read only says the attribute has no value here (none, or
// not supported by the element): a read that finds nothing, not an error.
inline bool absent(std::string_view error) { return error == kNoValue || error == kAttributeUnsupported; }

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

class Accessibility;

class Element {
 public:
  Element() = default;
  Element(const Element& other);
  Element(Element&& other) noexcept;
  Element& operator=(const Element& other);
  Element& operator=(Element&& other) noexcept;
  ~Element();

  explicit operator bool() const { return handle_ != 0; }
  // The facility's number for the object, 0 for no element.
  std::uint64_t handle() const { return handle_; }

  friend bool operator==(const Element& a, const Element& b) { return a.handle_ == b.handle_; }
  friend auto operator<=>(const Element& a, const Element& b) { return a.handle_ <=> b.handle_; }

 private:
  friend class Accessibility;
  Element(std::shared_ptr<Accessibility> owner, std::uint64_t handle) : owner_(std::move(owner)), handle_(handle) {}
  void drop();

  std::shared_ptr<Accessibility> owner_;  // none: a name that holds no reference
  std::uint64_t handle_ = 0;
};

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
// text is UTF-8 as the application gave it (it may hold U+0000 or be broken).
using Value =
    std::variant<std::monostate, std::string, double, bool, Point, Size, Element, std::vector<Element>, TextRange>;

// A value or the text of an AX error.
template <class T>
using Answer = support::Result<T>;

using Deadline = support::Clock::Monotonic;

// A registration of change notifications for one process.
using Observer = std::uint64_t;

// Hears one notification by its name, on the facility's thread (the main
// thread when the main loop owns the facility's library).
using Heard = std::function<void(std::string_view name)>;

class Accessibility : public std::enable_shared_from_this<Accessibility> {
 public:
  virtual ~Accessibility() = default;

  // Success when trees can be read at all, else why not, in one sentence.
  virtual support::Status available() = 0;

  // Whether this process may read other applications' trees.
  virtual bool trusted() = 0;

  // The application element of `pid`, or none.
  virtual std::optional<Element> application(std::int32_t pid) = 0;
  // Bounds every later question to `element`'s application (seconds).
  virtual support::Status set_messaging_timeout(const Element& element, double seconds) = 0;

  // Whether the element is a live element at all.
  virtual bool is_element(const Element& element) = 0;
  virtual Answer<std::int32_t> pid(const Element& element) = 0;

  // One attribute's value.
  virtual Answer<Value> attribute(const Element& element, std::string_view name, Deadline deadline) = 0;
  // At most `count` entries of a list attribute from `from` on.
  virtual Answer<std::vector<Element>> values(const Element& element, std::string_view name, std::size_t from,
                                              std::size_t count, Deadline deadline) = 0;
  virtual Answer<bool> settable(const Element& element, std::string_view name, Deadline deadline) = 0;
  // The element's action names, in its order (each as the application gave it).
  virtual Answer<std::vector<std::string>> actions(const Element& element, Deadline deadline) = 0;

  // Runs `reads`, calls of this facility's readers, as one question: a
  // facility that asks applications from a thread of its own runs them all
  // there in one go and reads each element's role once for the lot. `reads`
  // runs exactly once; past `deadline` every read in it answers
  // kCannotComplete as it would alone. No waits for notifications inside.
  virtual void together(const std::function<void()>& reads, Deadline deadline) {
    (void)deadline;
    reads();
  }

  // Deliveries: success when done, else the AX error's text.
  virtual support::Status perform(const Element& element, std::string_view action, Deadline deadline) = 0;
  virtual support::Status set_value(const Element& element, std::string_view name, std::string_view text,
                                    Deadline deadline) = 0;
  // Sets a range attribute ("AXSelectedTextRange": the selection, or the
  // caret when `range` is empty).
  virtual support::Status set_range(const Element& element, std::string_view name, TextRange range, Deadline deadline) {
    (void)element, (void)name, (void)range, (void)deadline;
    return failed(kAttributeUnsupported);
  }

  // Change notifications of `pid`, queued per observer until taken.
  virtual Answer<Observer> observer(std::int32_t pid) = 0;
  // A registration on an application element hears `name` from any element
  // of the application; one on another element hears that element's own.
  virtual support::Status add_notification(Observer observer, const Element& element, std::string_view name) = 0;
  // From now on hands every notification `observer` hears to `heard` as it
  // arrives (on the facility's thread), in place of queueing it.
  // `heard` may still run once while close() ends the observer: whatever it
  // touches must outlive that call.
  virtual support::Status watch(Observer observer, Heard heard) {
    (void)observer, (void)heard;
    return failed(kNotImplemented);
  }
  // An observer that hears "AXApplicationActivated" whenever a window of any
  // application gains or loses activation; ended with close().
  virtual Answer<Observer> activations(Heard heard) {
    (void)heard;
    return failed(kNotImplemented);
  }
  // The next queued notification name, waiting for one until `until` at most.
  virtual std::optional<std::string> next_notification(Observer observer, Deadline until) = 0;
  // Ends the registration and drops its queue.
  virtual void close(Observer observer) = 0;

  // At the process's end, before the main thread waits for work that may
  // still ask this facility: from now on every call answers at once, as
  // without accessibility.
  virtual void stop() {}

 protected:
  // The references behind elements: one more, one fewer, by handle (any
  // thread). Only `Element` calls them.
  virtual void retain(std::uint64_t handle) = 0;
  virtual void release(std::uint64_t handle) = 0;

  // An element that takes over one reference to `handle` that this facility
  // holds for the caller (none for handle 0). While this facility is ending
  // (no longer owned), the element holds no reference and gives none back.
  Element adopt(std::uint64_t handle);
  // An element that names `handle` without holding a reference (for a
  // facility's own records and scripts).
  static Element name(std::uint64_t handle) { return Element(nullptr, handle); }

 private:
  friend class Element;
};

// The desktop with no accessibility at all: every read answers kApiDisabled,
// no application element exists, available() says so.
class NoAccessibility final : public Accessibility {
 public:
  static constexpr std::string_view kUnavailable = "Accessibility is not available on this desktop yet";

  support::Status available() override { return support::fail(std::string(kUnavailable)); }
  bool trusted() override { return false; }
  std::optional<Element> application(std::int32_t) override { return std::nullopt; }
  support::Status set_messaging_timeout(const Element&, double) override { return failed(kApiDisabled); }
  bool is_element(const Element&) override { return false; }
  Answer<std::int32_t> pid(const Element&) override { return failed(kApiDisabled); }
  Answer<Value> attribute(const Element&, std::string_view, Deadline) override { return failed(kApiDisabled); }
  Answer<std::vector<Element>> values(const Element&, std::string_view, std::size_t, std::size_t, Deadline) override {
    return failed(kApiDisabled);
  }
  Answer<bool> settable(const Element&, std::string_view, Deadline) override { return failed(kApiDisabled); }
  Answer<std::vector<std::string>> actions(const Element&, Deadline) override { return failed(kApiDisabled); }
  support::Status perform(const Element&, std::string_view, Deadline) override { return failed(kApiDisabled); }
  support::Status set_value(const Element&, std::string_view, std::string_view, Deadline) override {
    return failed(kApiDisabled);
  }
  Answer<Observer> observer(std::int32_t) override { return failed(kApiDisabled); }
  support::Status add_notification(Observer, const Element&, std::string_view) override { return failed(kApiDisabled); }
  std::optional<std::string> next_notification(Observer, Deadline) override { return std::nullopt; }
  void close(Observer) override {}

 protected:
  void retain(std::uint64_t) override {}
  void release(std::uint64_t) override {}
};

}  // namespace platform::accessibility
