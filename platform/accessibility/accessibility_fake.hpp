// A scripted accessibility facility for tests: a tree of elements per process
// that the test builds, errors per attribute, a time cost per read on a manual
// clock (so a deadline can pass in the middle of a walk), recorded deliveries,
// notification queues, and a count of the references callers still hold.
//
// The elements its scripting calls hand out and take are names of its
// elements that hold no reference; the elements the facility's own calls hand
// out hold one each, counted until they end.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/accessibility/accessibility.hpp"

namespace platform::accessibility {

class FakeAccessibility final : public Accessibility {
 public:
  explicit FakeAccessibility(std::shared_ptr<support::ManualClock> clock);

  // --- scripting -----------------------------------------------------------
  // The application element of `pid` (made on first use, role "AXApplication").
  Element app(std::int32_t pid);
  // A new element of `pid` with that role; no parent yet.
  Element add(std::int32_t pid, std::string_view role);
  // Appends `child` to the children of `parent` and makes `parent` its
  // "AXParent" (the first parent stays when a child is listed twice).
  void adopt(const Element& parent, const Element& child);
  void set(const Element& element, std::string_view name, Value value);
  // Reads of `name` on `element` answer `error` (an AX error's text).
  void fail(const Element& element, std::string_view name, std::string_view error);
  void forget(const Element& element, std::string_view name);
  void set_actions(const Element& element, std::vector<std::string> names);
  void set_settable(const Element& element, std::string_view name, bool settable);
  // The element's pid reads fail (a destroyed element).
  void destroy(const Element& element);
  // Moves the element to another process (a remote view).
  void set_pid(const Element& element, std::int32_t pid);
  void set_trusted(bool trusted);
  // No application element exists for `pid`.
  void refuse_application(std::int32_t pid);
  // Every read moves the clock on by `cost`.
  void set_read_cost(std::chrono::nanoseconds cost);
  // A delivery to `element` answers `error` (an AX error's text); empty:
  // deliveries succeed again.
  void set_delivery_error(const Element& element, std::string_view error);
  // Queues `name` for every observer of `pid` that registered it, arriving
  // `after` from now; one that watches hears it at once.
  void notify(std::int32_t pid, std::string_view name, std::chrono::nanoseconds after = {});
  // Every activations() observer hears kApplicationActivated.
  void activate_application();
  // Registrations of `name` answer `error` (an AX error's text).
  void refuse_notification(std::string_view name, std::string_view error);
  // Observers not yet closed, activation observers among them.
  std::size_t open_observers() const;

  // --- inspection ----------------------------------------------------------
  // References given out and not released yet.
  long outstanding() const;
  // Releases of a handle that had no reference outstanding.
  long over_released() const;
  // Every read made, as "<element> <attribute>".
  std::vector<std::string> reads() const;
  struct Delivery {
    Element element;
    std::string what;   // the action name, or the attribute set
    std::string text;   // the value set
    std::optional<TextRange> range;  // the range set
    bool operator==(const Delivery&) const = default;
  };
  std::vector<Delivery> deliveries() const;
  // The messaging time-out last set on `element`, if any.
  std::optional<double> messaging_timeout(const Element& element) const;

  // --- the facility --------------------------------------------------------
  support::Status available() override;
  bool trusted() override;
  std::optional<Element> application(std::int32_t pid) override;
  support::Status set_messaging_timeout(const Element& element, double seconds) override;
  bool is_element(const Element& element) override;
  Answer<std::int32_t> pid(const Element& element) override;
  Answer<Value> attribute(const Element& element, std::string_view name, Deadline deadline) override;
  Answer<std::vector<Element>> values(const Element& element, std::string_view name, std::size_t from,
                                      std::size_t count, Deadline deadline) override;
  Answer<bool> settable(const Element& element, std::string_view name, Deadline deadline) override;
  Answer<std::vector<std::string>> actions(const Element& element, Deadline deadline) override;
  support::Status perform(const Element& element, std::string_view action, Deadline deadline) override;
  support::Status set_value(const Element& element, std::string_view name, std::string_view text,
                            Deadline deadline) override;
  support::Status set_range(const Element& element, std::string_view name, TextRange range, Deadline deadline) override;
  Answer<Observer> observer(std::int32_t pid) override;
  support::Status add_notification(Observer observer, const Element& element, std::string_view name) override;
  support::Status watch(Observer observer, Heard heard) override;
  Answer<Observer> activations(Heard heard) override;
  std::optional<std::string> next_notification(Observer observer, Deadline until) override;
  void close(Observer observer) override;

 protected:
  void retain(std::uint64_t handle) override;
  void release(std::uint64_t handle) override;

 private:
  using Handle = std::uint64_t;
  struct Node {
    std::int32_t pid = 0;
    bool destroyed = false;
    // Elements inside the values and children are names (no references).
    std::map<std::string, Value, std::less<>> attributes;
    std::map<std::string, std::string, std::less<>> errors;
    std::vector<Element> children;
    std::optional<std::vector<std::string>> actions;
    std::set<std::string, std::less<>> settable;
    std::optional<double> timeout;
    std::string delivery_error;  // empty: deliveries succeed
  };
  struct Queued {
    Deadline at;
    std::string name;
  };
  struct Registration {
    std::int32_t pid = 0;
    std::set<std::string, std::less<>> names;
    std::vector<Queued> queue;
    Heard heard;
    bool activations = false;
  };

  Node* node(const Element& element);
  const Node* node(const Element& element) const;
  Element make(std::int32_t pid, std::string_view role);
  // The deadline check and the read's cost; kCannotComplete when passed.
  support::Status begin_read(const Element& element, std::string_view name, Deadline deadline);
  // Whether a value can be set on `element` now.
  support::Status settable_now(const Element& element, std::string_view name, Deadline deadline);
  // A caller's reference to the element `named` names, counted.
  Element hand_out(const Element& named);
  // The value with each element in it a caller's reference.
  Value hand_out(const Value& value);

  std::shared_ptr<support::ManualClock> clock_;
  mutable std::mutex mutex_;
  std::map<Handle, Node> nodes_;
  std::map<std::int32_t, Element> apps_;
  std::set<std::int32_t> refused_;
  std::map<Handle, long> refs_;
  long over_released_ = 0;
  Handle next_ = 1;
  bool trusted_ = true;
  std::chrono::nanoseconds cost_{0};
  std::vector<std::string> reads_;
  std::vector<Delivery> deliveries_;
  std::map<Observer, Registration> observers_;
  std::map<std::string, std::string, std::less<>> refused_notifications_;
  Observer next_observer_ = 1;
};

}  // namespace platform::accessibility
