#include "src/commands/events.hpp"

#include <mutex>

#include "support/log.hpp"

namespace events {

support::Status Registrations::add(Registration registration) {
  if (entries_.contains(registration.name))
    return support::fail("Another event with name " + registration.name + " is already registered!");
  auto name = registration.name;
  entries_.emplace(std::move(name), std::move(registration));
  return {};
}

support::Result<std::string> Registry::name_of(std::type_index type) const {
  std::shared_lock lock(mutex_);
  const auto it = names_.find(type);
  if (it == names_.end()) return support::fail(std::string("typed event ") + type.name() + " was never registered");
  return it->second;
}

void Registry::enter(const Registration& registration) {
  std::unique_lock lock(mutex_);
  names_.insert_or_assign(registration.type, registration.name);
}

void mount(host::App& app, const Registrations& registrations) {
  app.manage_shared(std::make_shared<Registry>());
  const auto registry = app.try_state<Registry>();
  for (const auto& [name, registration] : registrations.entries()) registry->enter(registration);
}

support::Result<std::string> event_name(const host::App& app, std::type_index type) {
  const auto registry = app.try_state<Registry>();
  auto name = registry
                  ? registry->name_of(type)
                  : support::fail(std::string("typed event ") + type.name() + " used before the events were mounted");
  if (!name) support::log::error("ridavavoviz_lib::events", "typed event misuse", {{"error", name.error()}});
  return name;
}

support::Result<host::App::ListenerId> listen_json(host::App& app, std::type_index type, bool once,
                                                   std::function<bool(const host::Event&)> deliver) {
  auto name = event_name(app, type);
  if (!name) return std::unexpected(std::move(name).error());
  host::App::Listener listener = [deliver = std::move(deliver)](const host::Event& event) { deliver(event); };
  return once ? app.listen_once(std::move(*name), std::move(listener))
              : app.listen(std::move(*name), std::move(listener));
}

}  // namespace events
