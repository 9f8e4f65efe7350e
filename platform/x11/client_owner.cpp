#include "platform/x11/client_owner.hpp"

// Xlib's macros (Status, None, Bool) come last and stay in this source: it
// builds outside the unity batches.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

namespace platform::x11 {

ClientOwners ClientOwners::read(_XDisplay* display) {
  ClientOwners out;
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return out;

  int count = 0;
  XResClient* clients = nullptr;
  // (The version 1.0 request answers non-zero on success, 1.2's Success.)
  if (XResQueryClients(display, &count, &clients) == 0) {
    if (clients != nullptr) XFree(clients);
    return out;
  }
  out.clients_.reserve(static_cast<std::size_t>(count));
  for (int at = 0; at < count; ++at) out.clients_.push_back({clients[at].resource_base, clients[at].resource_mask, {}});
  if (clients != nullptr) XFree(clients);

  // Every client's process at once: a spec naming no client asks for all.
  XResClientIdSpec every{0, XRES_CLIENT_ID_PID_MASK};
  long found = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(display, 1, &every, &found, &ids) != Success) {
    if (ids != nullptr) XResClientIdsDestroy(found, ids);
    return out;
  }
  for (long at = 0; at < found; ++at) {
    if (XResGetClientIdType(&ids[at]) != XRES_CLIENT_ID_PID) continue;
    const pid_t pid = XResGetClientPid(&ids[at]);
    if (pid <= 0) continue;
    for (auto& client : out.clients_)
      if (client.base == ids[at].spec.client) client.pid = pid;
  }
  XResClientIdsDestroy(found, ids);
  out.answered_ = true;
  return out;
}

std::optional<std::int64_t> ClientOwners::pid_of(_XDisplay* display, WindowId window) {
  // A spec naming no client would ask for every client's.
  if (window == 0) return std::nullopt;
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  XResClientIdSpec one{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
  long found = 0;
  XResClientIdValue* ids = nullptr;
  std::optional<std::int64_t> out;
  if (XResQueryClientIds(display, 1, &one, &found, &ids) == Success) {
    for (long at = 0; at < found; ++at) {
      // The server's own client has base 0, and no process of its own.
      if (XResGetClientIdType(&ids[at]) != XRES_CLIENT_ID_PID || ids[at].spec.client == 0) continue;
      const pid_t pid = XResGetClientPid(&ids[at]);
      if (pid > 0) out = pid;
    }
  }
  if (ids != nullptr) XResClientIdsDestroy(found, ids);
  return out;
}

const ClientOwners::Client* ClientOwners::client_of(WindowId window) const {
  if (window == 0) return nullptr;
  for (const auto& client : clients_)
    if (client.base != 0 && (window & ~client.mask) == client.base) return &client;
  return nullptr;
}

std::optional<unsigned long> ClientOwners::client(WindowId window) const {
  const Client* found = client_of(window);
  if (found == nullptr) return std::nullopt;
  return found->base;
}

std::optional<std::int64_t> ClientOwners::pid(WindowId window) const {
  const Client* found = client_of(window);
  if (found == nullptr) return std::nullopt;
  return found->pid;
}

}  // namespace platform::x11
