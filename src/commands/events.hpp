// Typed events: framework events whose name is bound to one payload type, so
// that the core and the page agree on the payload's shape. Core code emits and
// listens by payload type; the registry supplies the name on the wire. The
// list of typed events and their names is src/app/typed_events.
//
//   events::emit(app, license::OauthTicket{ticket, port});
//   events::listen_once<init_progress::LoadingWindowComplete>(app, [](auto id, auto) { ... });
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "support/result.hpp"

namespace metadata {
class TypeCollection;
}

namespace events {

// One registration: the event name and what yields its payload type's identity
// and type description.
struct Registration {
  std::string name;
  std::type_index type;
  void (*describe)(metadata::TypeCollection& types);
};

// The registrations, keyed by event name. A name registered twice is a
// programming error that stops the application at start; add() reports it as
// "Another event with name <name> is already registered!".
class Registrations {
 public:
  support::Status add(Registration registration);
  const std::map<std::string, Registration>& entries() const { return entries_; }

 private:
  std::map<std::string, Registration> entries_;
};

// The mounted registry: a managed state of the application that gives, for each
// payload type, its event name. Filled once, at mounting.
class Registry {
 public:
  // The event name of `type`, or the programming error of a type never registered.
  support::Result<std::string> name_of(std::type_index type) const;
  void enter(const Registration& registration);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::string> names_;
};

// Creates the registry as a managed state when it does not exist yet and enters
// every registration into it.
void mount(host::App& app, const Registrations& registrations);

// The event name for payload type `type` on this application, or the programming
// error of an event used before mounting or never registered (logged as well).
support::Result<std::string> event_name(const host::App& app, std::type_index type);

support::Result<host::App::ListenerId> listen_json(host::App& app, std::type_index type, bool once,
                                                   std::function<bool(const host::Event&)> deliver);

namespace detail {
// The event name and JSON of `payload` on this application.
template <class T>
support::Result<std::pair<std::string, support::json::OrderedJson>> wire(host::App& app, const T& payload) {
  auto name = event_name(app, typeid(T));
  if (!name) return std::unexpected(std::move(name).error());
  try {
    support::json::OrderedJson json = payload;
    return std::pair{std::move(*name), std::move(json)};
  } catch (const std::exception& e) {
    return support::fail(e.what());
  }
}
}  // namespace detail

// Sends `payload` as its typed event to every page and core listener.
template <class T>
support::Status emit(host::App& app, const T& payload) {
  auto wire = detail::wire(app, payload);
  if (!wire) return std::unexpected(std::move(wire).error());
  return app.emit(wire->first, wire->second);
}

// Sends `payload` as its typed event to the window labelled `label` only.
template <class T>
support::Status emit_to(host::App& app, std::string_view label, const T& payload) {
  auto wire = detail::wire(app, payload);
  if (!wire) return std::unexpected(std::move(wire).error());
  return app.emit_to(label, wire->first, wire->second);
}

namespace detail {
// Decodes the event's payload as T and calls the handler; a payload that does
// not decode is not delivered.
template <class T, class F>
std::function<bool(const host::Event&)> typed_delivery(F handler) {
  return [handler = std::move(handler)](const host::Event& event) mutable {
    std::optional<T> payload;
    try {
      payload.emplace(event.payload.get<T>());
    } catch (const std::exception&) {
      return false;
    }
    handler(event.id, std::move(*payload));
    return true;
  };
}
}  // namespace detail

// Calls handler(event id, T) for every event of T's name whose payload decodes.
template <class T, class F>
support::Result<host::App::ListenerId> listen(host::App& app, F handler) {
  return listen_json(app, typeid(T), false, detail::typed_delivery<T>(std::move(handler)));
}

// As listen, but the listener is removed at its first event (delivered or not),
// so the handler runs at most once.
template <class T, class F>
support::Result<host::App::ListenerId> listen_once(host::App& app, F handler) {
  return listen_json(app, typeid(T), true, detail::typed_delivery<T>(std::move(handler)));
}

}  // namespace events
