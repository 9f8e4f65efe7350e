// A scripted accessibility facility for tests: a tree of elements per process
// that the test builds, errors per attribute, a time cost per read on a manual
// clock (so a deadline can pass in the middle of a walk), recorded deliveries,
// notification queues, and a count of the references callers still hold.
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
  void adopt(Element parent, Element child);
  void set(Element element, std::string_view name, Value value);
  // Reads of `name` on `element` answer `code`.
  void fail(Element element, std::string_view name, int code);
  void forget(Element element, std::string_view name);
  void set_actions(Element element, std::vector<std::string> names);
  void set_settable(Element element, std::string_view name, bool settable);
  // The element's pid reads fail (a destroyed element).
  void destroy(Element element);
  // Moves the element to another process (a remote view).
  void set_pid(Element element, std::int32_t pid);
  void set_trusted(bool trusted);
  // No application element exists for `pid`.
  void refuse_application(std::int32_t pid);
  // Every read moves the clock on by `cost`.
  void set_read_cost(std::chrono::nanoseconds cost);
  // A delivery to `element` answers `code`.
  void set_delivery_code(Element element, int code);
  // Queues `name` for every observer of `pid` that registered it, arriving
  // `after` from now; one that watches hears it at once.
  void notify(std::int32_t pid, std::string_view name, std::chrono::nanoseconds after = {});
  // Every activations() observer hears kApplicationActivated.
  void activate_application();
  // Registrations of `name` answer `code`.
  void refuse_notification(std::string_view name, int code);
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
    Element element = kNoElement;
    std::string what;   // the action name, or the attribute set
    std::string text;   // the value set
    std::optional<TextRange> range;  // the range set
    bool operator==(const Delivery&) const = default;
  };
  std::vector<Delivery> deliveries() const;
  // The messaging time-out last set on `element`, if any.
  std::optional<double> messaging_timeout(Element element) const;

  // --- the facility --------------------------------------------------------
  support::Status available() override;
  bool trusted() override;
  std::optional<Element> application(std::int32_t pid) override;
  int set_messaging_timeout(Element element, double seconds) override;
  void retain(Element element) override;
  void release(Element element) override;
  bool is_element(Element element) override;
  Answer<std::int32_t> pid(Element element) override;
  Answer<Value> attribute(Element element, std::string_view name, Deadline deadline) override;
  Answer<std::vector<Element>> values(Element element, std::string_view name, std::size_t from, std::size_t count,
                                      Deadline deadline) override;
  Answer<bool> settable(Element element, std::string_view name, Deadline deadline) override;
  Answer<std::vector<std::string>> actions(Element element, Deadline deadline) override;
  int perform(Element element, std::string_view action, Deadline deadline) override;
  int set_value(Element element, std::string_view name, std::string_view text, Deadline deadline) override;
  int set_range(Element element, std::string_view name, TextRange range, Deadline deadline) override;
  Answer<Observer> observer(std::int32_t pid) override;
  int add_notification(Observer observer, Element element, std::string_view name) override;
  int watch(Observer observer, Heard heard) override;
  Answer<Observer> activations(Heard heard) override;
  std::optional<std::string> next_notification(Observer observer, Deadline until) override;
  void close(Observer observer) override;

 private:
  struct Node {
    std::int32_t pid = 0;
    bool destroyed = false;
    std::map<std::string, Value, std::less<>> attributes;
    std::map<std::string, int, std::less<>> errors;
    std::vector<Element> children;
    std::optional<std::vector<std::string>> actions;
    std::set<std::string, std::less<>> settable;
    std::optional<double> timeout;
    int delivery_code = kSuccess;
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

  Node* node(Element element);
  const Node* node(Element element) const;
  // The deadline check and the read's cost; kCannotComplete when passed.
  int begin_read(Element element, std::string_view name, Deadline deadline);
  void hand_out(const Value& value);
  // Whether a value can be set on `element` now: kSuccess or the AX error number.
  int settable_now(Element element, std::string_view name, Deadline deadline);
  void hand_out(Element element);

  std::shared_ptr<support::ManualClock> clock_;
  mutable std::mutex mutex_;
  std::map<Element, Node> nodes_;
  std::map<std::int32_t, Element> apps_;
  std::set<std::int32_t> refused_;
  std::map<Element, long> refs_;
  long over_released_ = 0;
  Element next_ = 1;
  bool trusted_ = true;
  std::chrono::nanoseconds cost_{0};
  std::vector<std::string> reads_;
  std::vector<Delivery> deliveries_;
  std::map<Observer, Registration> observers_;
  std::map<std::string, int, std::less<>> refused_notifications_;
  Observer next_observer_ = 1;
};

}  // namespace platform::accessibility
