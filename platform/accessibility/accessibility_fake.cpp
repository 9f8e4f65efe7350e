#include "platform/accessibility/accessibility_fake.hpp"

#include <algorithm>

namespace platform::accessibility {

namespace {

// The value with every element in it a name holding no reference.
template <class Name>
Value fake_names_of(const Value& value, const Name& name) {
  if (const auto* element = std::get_if<Element>(&value)) return name(*element);
  if (const auto* list = std::get_if<std::vector<Element>>(&value)) {
    std::vector<Element> out;
    out.reserve(list->size());
    for (const auto& each : *list) out.push_back(name(each));
    return out;
  }
  return value;
}

}  // namespace

FakeAccessibility::FakeAccessibility(std::shared_ptr<support::ManualClock> clock) : clock_(std::move(clock)) {}

FakeAccessibility::Node* FakeAccessibility::node(const Element& element) {
  auto found = nodes_.find(element.handle());
  return found == nodes_.end() ? nullptr : &found->second;
}

const FakeAccessibility::Node* FakeAccessibility::node(const Element& element) const {
  auto found = nodes_.find(element.handle());
  return found == nodes_.end() ? nullptr : &found->second;
}

Element FakeAccessibility::make(std::int32_t pid, std::string_view role) {
  const Handle made = next_++;
  nodes_[made].pid = pid;
  nodes_[made].attributes[std::string(kRole)] = std::string(role);
  return name(made);
}

Element FakeAccessibility::app(std::int32_t pid) {
  std::lock_guard hold(mutex_);
  if (auto found = apps_.find(pid); found != apps_.end()) return found->second;
  Element made = make(pid, kApplicationRole);
  apps_[pid] = made;
  return made;
}

Element FakeAccessibility::add(std::int32_t pid, std::string_view role) {
  std::lock_guard hold(mutex_);
  return make(pid, role);
}

void FakeAccessibility::adopt(const Element& parent, const Element& child) {
  std::lock_guard hold(mutex_);
  node(parent)->children.push_back(name(child.handle()));
  auto& attributes = node(child)->attributes;
  if (!attributes.contains(kParent)) attributes[std::string(kParent)] = name(parent.handle());
}

void FakeAccessibility::set(const Element& element, std::string_view attribute, Value value) {
  Value stored = fake_names_of(value, [](const Element& each) { return name(each.handle()); });
  std::lock_guard hold(mutex_);
  node(element)->errors.erase(std::string(attribute));
  node(element)->attributes[std::string(attribute)] = std::move(stored);
}

void FakeAccessibility::fail(const Element& element, std::string_view attribute, std::string_view error) {
  std::lock_guard hold(mutex_);
  node(element)->errors[std::string(attribute)] = std::string(error);
}

void FakeAccessibility::forget(const Element& element, std::string_view attribute) {
  std::lock_guard hold(mutex_);
  node(element)->errors.erase(std::string(attribute));
  node(element)->attributes.erase(std::string(attribute));
}

void FakeAccessibility::set_actions(const Element& element, std::vector<std::string> names) {
  std::lock_guard hold(mutex_);
  node(element)->actions = std::move(names);
}

void FakeAccessibility::set_settable(const Element& element, std::string_view attribute, bool settable) {
  std::lock_guard hold(mutex_);
  if (settable)
    node(element)->settable.insert(std::string(attribute));
  else
    node(element)->settable.erase(std::string(attribute));
}

void FakeAccessibility::destroy(const Element& element) {
  std::lock_guard hold(mutex_);
  node(element)->destroyed = true;
}

void FakeAccessibility::set_pid(const Element& element, std::int32_t pid) {
  std::lock_guard hold(mutex_);
  node(element)->pid = pid;
}

void FakeAccessibility::set_trusted(bool trusted) {
  std::lock_guard hold(mutex_);
  trusted_ = trusted;
}

void FakeAccessibility::refuse_application(std::int32_t pid) {
  std::lock_guard hold(mutex_);
  refused_.insert(pid);
}

void FakeAccessibility::set_read_cost(std::chrono::nanoseconds cost) {
  std::lock_guard hold(mutex_);
  cost_ = cost;
}

void FakeAccessibility::set_delivery_error(const Element& element, std::string_view error) {
  std::lock_guard hold(mutex_);
  node(element)->delivery_error = std::string(error);
}

void FakeAccessibility::notify(std::int32_t pid, std::string_view name, std::chrono::nanoseconds after) {
  std::vector<Heard> heard;
  {
    std::lock_guard hold(mutex_);
    for (auto& [id, registration] : observers_) {
      if (registration.activations || registration.pid != pid || !registration.names.contains(name)) continue;
      if (registration.heard)
        heard.push_back(registration.heard);
      else
        registration.queue.push_back({clock_->now() + after, std::string(name)});
    }
  }
  for (const auto& to : heard) to(name);
}

void FakeAccessibility::activate_application() {
  std::vector<Heard> heard;
  {
    std::lock_guard hold(mutex_);
    for (auto& [id, registration] : observers_)
      if (registration.activations) heard.push_back(registration.heard);
  }
  for (const auto& to : heard) to(kApplicationActivated);
}

void FakeAccessibility::refuse_notification(std::string_view name, std::string_view error) {
  std::lock_guard hold(mutex_);
  refused_notifications_[std::string(name)] = std::string(error);
}

std::size_t FakeAccessibility::open_observers() const {
  std::lock_guard hold(mutex_);
  return observers_.size();
}

long FakeAccessibility::outstanding() const {
  std::lock_guard hold(mutex_);
  long sum = 0;
  for (const auto& [element, count] : refs_) sum += count;
  return sum;
}

long FakeAccessibility::over_released() const {
  std::lock_guard hold(mutex_);
  return over_released_;
}

std::vector<std::string> FakeAccessibility::reads() const {
  std::lock_guard hold(mutex_);
  return reads_;
}

std::vector<FakeAccessibility::Delivery> FakeAccessibility::deliveries() const {
  std::lock_guard hold(mutex_);
  return deliveries_;
}

std::optional<double> FakeAccessibility::messaging_timeout(const Element& element) const {
  std::lock_guard hold(mutex_);
  const Node* found = node(element);
  return found ? found->timeout : std::nullopt;
}

support::Status FakeAccessibility::available() { return support::ok(); }

bool FakeAccessibility::trusted() {
  std::lock_guard hold(mutex_);
  return trusted_;
}

Element FakeAccessibility::hand_out(const Element& named) {
  if (!named) return {};
  ++refs_[named.handle()];
  return Accessibility::adopt(named.handle());
}

Value FakeAccessibility::hand_out(const Value& value) {
  return fake_names_of(value, [this](const Element& each) { return hand_out(each); });
}

std::optional<Element> FakeAccessibility::application(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  {
    std::lock_guard hold(mutex_);
    if (refused_.contains(pid)) return std::nullopt;
  }
  Element made = app(pid);
  std::lock_guard hold(mutex_);
  return hand_out(made);
}

support::Status FakeAccessibility::set_messaging_timeout(const Element& element, double seconds) {
  std::lock_guard hold(mutex_);
  Node* found = node(element);
  if (!found || seconds < 0) return failed(kIllegalArgument);
  found->timeout = seconds;
  return support::ok();
}

void FakeAccessibility::retain(std::uint64_t handle) {
  std::lock_guard hold(mutex_);
  ++refs_[handle];
}

void FakeAccessibility::release(std::uint64_t handle) {
  std::lock_guard hold(mutex_);
  auto found = refs_.find(handle);
  if (found == refs_.end() || found->second == 0) {
    ++over_released_;
    return;
  }
  if (--found->second == 0) refs_.erase(found);
}

bool FakeAccessibility::is_element(const Element& element) {
  std::lock_guard hold(mutex_);
  return node(element) != nullptr;
}

Answer<std::int32_t> FakeAccessibility::pid(const Element& element) {
  std::lock_guard hold(mutex_);
  const Node* found = node(element);
  if (!found || found->destroyed) return failed(kInvalidElement);
  return found->pid;
}

support::Status FakeAccessibility::begin_read(const Element& element, std::string_view name, Deadline deadline) {
  if (clock_->now() >= deadline) return failed(kCannotComplete);
  reads_.push_back(std::to_string(element.handle()) + " " + std::string(name));
  if (cost_.count() > 0) clock_->advance(cost_);
  const Node* found = node(element);
  if (!found || found->destroyed) return failed(kInvalidElement);
  if (auto error = found->errors.find(name); error != found->errors.end()) return support::fail(error->second);
  return support::ok();
}

Answer<Value> FakeAccessibility::attribute(const Element& element, std::string_view name, Deadline deadline) {
  std::lock_guard hold(mutex_);
  TRY_STATUS(begin_read(element, name, deadline));
  const Node& found = *node(element);
  if (name == kChildren) return hand_out(Value{found.children});
  auto value = found.attributes.find(name);
  if (value == found.attributes.end()) return failed(kNoValue);
  return hand_out(value->second);
}

Answer<std::vector<Element>> FakeAccessibility::values(const Element& element, std::string_view name, std::size_t from,
                                                       std::size_t count, Deadline deadline) {
  std::lock_guard hold(mutex_);
  TRY_STATUS(begin_read(element, name, deadline));
  const Node& found = *node(element);
  const std::vector<Element>* list = nullptr;
  if (name == kChildren) {
    list = &found.children;
  } else if (auto value = found.attributes.find(name); value != found.attributes.end()) {
    list = std::get_if<std::vector<Element>>(&value->second);
    if (!list) return failed(kIllegalArgument);
  } else {
    return failed(kNoValue);
  }
  std::vector<Element> out;
  for (std::size_t at = from; at < list->size() && out.size() < count; ++at) out.push_back(hand_out((*list)[at]));
  return out;
}

Answer<bool> FakeAccessibility::settable(const Element& element, std::string_view name, Deadline deadline) {
  std::lock_guard hold(mutex_);
  TRY_STATUS(begin_read(element, std::string("settable ") + std::string(name), deadline));
  return node(element)->settable.contains(name);
}

Answer<std::vector<std::string>> FakeAccessibility::actions(const Element& element, Deadline deadline) {
  std::lock_guard hold(mutex_);
  TRY_STATUS(begin_read(element, "actions", deadline));
  const Node& found = *node(element);
  if (!found.actions) return failed(kNoValue);
  return *found.actions;
}

support::Status FakeAccessibility::perform(const Element& element, std::string_view action, Deadline deadline) {
  std::lock_guard hold(mutex_);
  if (clock_->now() >= deadline) return failed(kCannotComplete);
  Node* found = node(element);
  if (!found || found->destroyed) return failed(kInvalidElement);
  if (!found->delivery_error.empty()) return support::fail(found->delivery_error);
  deliveries_.push_back({name(element.handle()), std::string(action), {}, std::nullopt});
  return support::ok();
}

support::Status FakeAccessibility::settable_now(const Element& element, std::string_view name, Deadline deadline) {
  if (clock_->now() >= deadline) return failed(kCannotComplete);
  Node* found = node(element);
  if (!found || found->destroyed) return failed(kInvalidElement);
  if (!found->delivery_error.empty()) return support::fail(found->delivery_error);
  if (!found->settable.contains(name)) return failed(kAttributeUnsupported);
  return support::ok();
}

support::Status FakeAccessibility::set_value(const Element& element, std::string_view attribute, std::string_view text,
                                             Deadline deadline) {
  std::lock_guard hold(mutex_);
  TRY_STATUS(settable_now(element, attribute, deadline));
  node(element)->attributes[std::string(attribute)] = std::string(text);
  deliveries_.push_back({name(element.handle()), std::string(attribute), std::string(text), std::nullopt});
  return support::ok();
}

support::Status FakeAccessibility::set_range(const Element& element, std::string_view attribute, TextRange range,
                                             Deadline deadline) {
  std::lock_guard hold(mutex_);
  TRY_STATUS(settable_now(element, attribute, deadline));
  node(element)->attributes[std::string(attribute)] = range;
  deliveries_.push_back({name(element.handle()), std::string(attribute), {}, range});
  return support::ok();
}

Answer<Observer> FakeAccessibility::observer(std::int32_t pid) {
  std::lock_guard hold(mutex_);
  if (pid <= 0 || refused_.contains(pid)) return failed(kFailure);
  Observer made = next_observer_++;
  observers_[made].pid = pid;
  return made;
}

support::Status FakeAccessibility::add_notification(Observer observer, const Element& element, std::string_view name) {
  std::lock_guard hold(mutex_);
  auto found = observers_.find(observer);
  if (found == observers_.end()) return failed(kInvalidObserver);
  const Node* target = node(element);
  if (!target || target->destroyed || target->pid != found->second.pid) return failed(kInvalidElement);
  if (auto refused = refused_notifications_.find(name); refused != refused_notifications_.end())
    return support::fail(refused->second);
  found->second.names.insert(std::string(name));
  return support::ok();
}

support::Status FakeAccessibility::watch(Observer observer, Heard heard) {
  std::lock_guard hold(mutex_);
  auto found = observers_.find(observer);
  if (found == observers_.end()) return failed(kInvalidObserver);
  if (!heard) return failed(kIllegalArgument);
  found->second.heard = std::move(heard);
  return support::ok();
}

Answer<Observer> FakeAccessibility::activations(Heard heard) {
  std::lock_guard hold(mutex_);
  if (!heard) return failed(kIllegalArgument);
  Observer made = next_observer_++;
  observers_[made].activations = true;
  observers_[made].heard = std::move(heard);
  return made;
}

std::optional<std::string> FakeAccessibility::next_notification(Observer observer, Deadline until) {
  std::lock_guard hold(mutex_);
  auto found = observers_.find(observer);
  if (found == observers_.end()) return std::nullopt;
  auto& queue = found->second.queue;
  auto first = std::min_element(queue.begin(), queue.end(),
                                [](const Queued& a, const Queued& b) { return a.at < b.at; });
  // The wait passes on the manual clock: up to the first arrival, else to `until`.
  if (first == queue.end() || first->at > until) {
    if (clock_->now() < until) clock_->advance(until - clock_->now());
    return std::nullopt;
  }
  if (clock_->now() < first->at) clock_->advance(first->at - clock_->now());
  std::string name = std::move(first->name);
  queue.erase(first);
  return name;
}

void FakeAccessibility::close(Observer observer) {
  std::lock_guard hold(mutex_);
  observers_.erase(observer);
}

}  // namespace platform::accessibility
