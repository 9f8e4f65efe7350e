#include "platform/accessibility/accessibility_fake.hpp"

#include <algorithm>

namespace platform::accessibility {

FakeAccessibility::FakeAccessibility(std::shared_ptr<support::ManualClock> clock) : clock_(std::move(clock)) {}

FakeAccessibility::Node* FakeAccessibility::node(Element element) {
  auto found = nodes_.find(element);
  return found == nodes_.end() ? nullptr : &found->second;
}

const FakeAccessibility::Node* FakeAccessibility::node(Element element) const {
  auto found = nodes_.find(element);
  return found == nodes_.end() ? nullptr : &found->second;
}

Element FakeAccessibility::app(std::int32_t pid) {
  std::lock_guard hold(mutex_);
  if (auto found = apps_.find(pid); found != apps_.end()) return found->second;
  Element made = next_++;
  nodes_[made].pid = pid;
  nodes_[made].attributes[std::string(kRole)] = std::string(kApplicationRole);
  apps_[pid] = made;
  return made;
}

Element FakeAccessibility::add(std::int32_t pid, std::string_view role) {
  std::lock_guard hold(mutex_);
  Element made = next_++;
  nodes_[made].pid = pid;
  nodes_[made].attributes[std::string(kRole)] = std::string(role);
  return made;
}

void FakeAccessibility::adopt(Element parent, Element child) {
  std::lock_guard hold(mutex_);
  node(parent)->children.push_back(child);
  auto& attributes = node(child)->attributes;
  if (!attributes.contains(kParent)) attributes[std::string(kParent)] = parent;
}

void FakeAccessibility::set(Element element, std::string_view name, Value value) {
  std::lock_guard hold(mutex_);
  node(element)->errors.erase(std::string(name));
  node(element)->attributes[std::string(name)] = std::move(value);
}

void FakeAccessibility::fail(Element element, std::string_view name, int code) {
  std::lock_guard hold(mutex_);
  node(element)->errors[std::string(name)] = code;
}

void FakeAccessibility::forget(Element element, std::string_view name) {
  std::lock_guard hold(mutex_);
  node(element)->errors.erase(std::string(name));
  node(element)->attributes.erase(std::string(name));
}

void FakeAccessibility::set_actions(Element element, std::vector<std::string> names) {
  std::lock_guard hold(mutex_);
  node(element)->actions = std::move(names);
}

void FakeAccessibility::set_settable(Element element, std::string_view name, bool settable) {
  std::lock_guard hold(mutex_);
  if (settable)
    node(element)->settable.insert(std::string(name));
  else
    node(element)->settable.erase(std::string(name));
}

void FakeAccessibility::destroy(Element element) {
  std::lock_guard hold(mutex_);
  node(element)->destroyed = true;
}

void FakeAccessibility::set_pid(Element element, std::int32_t pid) {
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

void FakeAccessibility::set_delivery_code(Element element, int code) {
  std::lock_guard hold(mutex_);
  node(element)->delivery_code = code;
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

void FakeAccessibility::refuse_notification(std::string_view name, int code) {
  std::lock_guard hold(mutex_);
  refused_notifications_[std::string(name)] = code;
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

std::optional<double> FakeAccessibility::messaging_timeout(Element element) const {
  std::lock_guard hold(mutex_);
  const Node* found = node(element);
  return found ? found->timeout : std::nullopt;
}

support::Status FakeAccessibility::available() { return support::ok(); }

bool FakeAccessibility::trusted() {
  std::lock_guard hold(mutex_);
  return trusted_;
}

void FakeAccessibility::hand_out(Element element) {
  if (element != kNoElement) ++refs_[element];
}

void FakeAccessibility::hand_out(const Value& value) {
  if (const auto* element = std::get_if<Element>(&value)) hand_out(*element);
  if (const auto* list = std::get_if<std::vector<Element>>(&value))
    for (Element element : *list) hand_out(element);
}

std::optional<Element> FakeAccessibility::application(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  {
    std::lock_guard hold(mutex_);
    if (refused_.contains(pid)) return std::nullopt;
  }
  Element made = app(pid);
  std::lock_guard hold(mutex_);
  hand_out(made);
  return made;
}

int FakeAccessibility::set_messaging_timeout(Element element, double seconds) {
  std::lock_guard hold(mutex_);
  Node* found = node(element);
  if (!found || seconds < 0) return kIllegalArgument;
  found->timeout = seconds;
  return kSuccess;
}

void FakeAccessibility::retain(Element element) {
  std::lock_guard hold(mutex_);
  hand_out(element);
}

void FakeAccessibility::release(Element element) {
  std::lock_guard hold(mutex_);
  auto found = refs_.find(element);
  if (found == refs_.end() || found->second == 0) {
    ++over_released_;
    return;
  }
  if (--found->second == 0) refs_.erase(found);
}

bool FakeAccessibility::is_element(Element element) {
  std::lock_guard hold(mutex_);
  return node(element) != nullptr;
}

Answer<std::int32_t> FakeAccessibility::pid(Element element) {
  std::lock_guard hold(mutex_);
  const Node* found = node(element);
  if (!found || found->destroyed) return std::unexpected(kInvalidElement);
  return found->pid;
}

int FakeAccessibility::begin_read(Element element, std::string_view name, Deadline deadline) {
  if (clock_->now() >= deadline) return kCannotComplete;
  reads_.push_back(std::to_string(element) + " " + std::string(name));
  if (cost_.count() > 0) clock_->advance(cost_);
  const Node* found = node(element);
  if (!found || found->destroyed) return kInvalidElement;
  if (auto error = found->errors.find(name); error != found->errors.end()) return error->second;
  return kSuccess;
}

Answer<Value> FakeAccessibility::attribute(Element element, std::string_view name, Deadline deadline) {
  std::lock_guard hold(mutex_);
  if (int code = begin_read(element, name, deadline); code != kSuccess) return std::unexpected(code);
  const Node& found = *node(element);
  if (name == kChildren) {
    hand_out(Value{found.children});
    return Value{found.children};
  }
  auto value = found.attributes.find(name);
  if (value == found.attributes.end()) return std::unexpected(kNoValue);
  hand_out(value->second);
  return value->second;
}

Answer<std::vector<Element>> FakeAccessibility::values(Element element, std::string_view name, std::size_t from,
                                                       std::size_t count, Deadline deadline) {
  std::lock_guard hold(mutex_);
  if (int code = begin_read(element, name, deadline); code != kSuccess) return std::unexpected(code);
  const Node& found = *node(element);
  const std::vector<Element>* list = nullptr;
  if (name == kChildren) {
    list = &found.children;
  } else if (auto value = found.attributes.find(name); value != found.attributes.end()) {
    list = std::get_if<std::vector<Element>>(&value->second);
    if (!list) return std::unexpected(kIllegalArgument);
  } else {
    return std::unexpected(kNoValue);
  }
  std::vector<Element> out;
  for (std::size_t at = from; at < list->size() && out.size() < count; ++at) out.push_back((*list)[at]);
  for (Element each : out) hand_out(each);
  return out;
}

Answer<bool> FakeAccessibility::settable(Element element, std::string_view name, Deadline deadline) {
  std::lock_guard hold(mutex_);
  if (int code = begin_read(element, std::string("settable ") + std::string(name), deadline); code != kSuccess)
    return std::unexpected(code);
  return node(element)->settable.contains(name);
}

Answer<std::vector<std::string>> FakeAccessibility::actions(Element element, Deadline deadline) {
  std::lock_guard hold(mutex_);
  if (int code = begin_read(element, "actions", deadline); code != kSuccess) return std::unexpected(code);
  const Node& found = *node(element);
  if (!found.actions) return std::unexpected(kNoValue);
  return *found.actions;
}

int FakeAccessibility::perform(Element element, std::string_view action, Deadline deadline) {
  std::lock_guard hold(mutex_);
  if (clock_->now() >= deadline) return kCannotComplete;
  Node* found = node(element);
  if (!found || found->destroyed) return kInvalidElement;
  if (found->delivery_code != kSuccess) return found->delivery_code;
  deliveries_.push_back({element, std::string(action), {}, std::nullopt});
  return kSuccess;
}

int FakeAccessibility::settable_now(Element element, std::string_view name, Deadline deadline) {
  if (clock_->now() >= deadline) return kCannotComplete;
  Node* found = node(element);
  if (!found || found->destroyed) return kInvalidElement;
  if (found->delivery_code != kSuccess) return found->delivery_code;
  if (!found->settable.contains(name)) return kAttributeUnsupported;
  return kSuccess;
}

int FakeAccessibility::set_value(Element element, std::string_view name, std::string_view text, Deadline deadline) {
  std::lock_guard hold(mutex_);
  if (const int code = settable_now(element, name, deadline); code != kSuccess) return code;
  node(element)->attributes[std::string(name)] = std::string(text);
  deliveries_.push_back({element, std::string(name), std::string(text), std::nullopt});
  return kSuccess;
}

int FakeAccessibility::set_range(Element element, std::string_view name, TextRange range, Deadline deadline) {
  std::lock_guard hold(mutex_);
  if (const int code = settable_now(element, name, deadline); code != kSuccess) return code;
  node(element)->attributes[std::string(name)] = range;
  deliveries_.push_back({element, std::string(name), {}, range});
  return kSuccess;
}

Answer<Observer> FakeAccessibility::observer(std::int32_t pid) {
  std::lock_guard hold(mutex_);
  if (pid <= 0 || refused_.contains(pid)) return std::unexpected(kFailure);
  Observer made = next_observer_++;
  observers_[made].pid = pid;
  return made;
}

int FakeAccessibility::add_notification(Observer observer, Element element, std::string_view name) {
  std::lock_guard hold(mutex_);
  auto found = observers_.find(observer);
  if (found == observers_.end()) return kInvalidObserver;
  const Node* target = node(element);
  if (!target || target->destroyed || target->pid != found->second.pid) return kInvalidElement;
  if (auto refused = refused_notifications_.find(name); refused != refused_notifications_.end()) return refused->second;
  found->second.names.insert(std::string(name));
  return kSuccess;
}

int FakeAccessibility::watch(Observer observer, Heard heard) {
  std::lock_guard hold(mutex_);
  auto found = observers_.find(observer);
  if (found == observers_.end()) return kInvalidObserver;
  if (!heard) return kIllegalArgument;
  found->second.heard = std::move(heard);
  return kSuccess;
}

Answer<Observer> FakeAccessibility::activations(Heard heard) {
  std::lock_guard hold(mutex_);
  if (!heard) return std::unexpected(kIllegalArgument);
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
