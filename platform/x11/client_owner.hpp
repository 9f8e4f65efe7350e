// The processes behind the X clients, as the server knows them: the
// X-Resource extension's client ids (XResQueryClientIds with the pid mask),
// which the server takes from the credentials of each client's socket when it
// connects. A window belongs to the client whose resource base it carries
// (XResQueryClients gives every client's base and mask), so a window's owner
// is decided by the server alone; nothing a client writes (_NET_WM_PID, the
// class, the application id) enters into it.
//
// The server cannot name a process for a client over a connection without
// credentials (TCP, another machine's), when it lacks X-Resource 1.2, or for a
// window of no client; such a window has no owner here. The pid is the one
// that connected: a client that handed its connection on (a fork whose parent
// ended) shows the pid it connected with.
//
// A check that asks about a few windows, again and again (the input poster's
// before every key step, the hot keys' at every Command key), asks the server
// for those windows' clients alone: `pid_of` is one request per window, since
// the server answers a client id asked by any of the client's resource ids.
//
// The caller runs `read` and `pid_of` inside an ErrorSection; a server that
// refuses the requests answers an empty table, and `pid_of` none.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/x11/connection.hpp"

namespace platform::x11 {

class ClientOwners {
 public:
  // The server's clients and their processes as of now: two requests.
  static ClientOwners read(_XDisplay* display);

  // The resource base of the client that made `window`; none when no client's
  // base fits it.
  std::optional<unsigned long> client(WindowId window) const;
  // The process of the client that made `window`; none when the server cannot
  // name it.
  std::optional<std::int64_t> pid(WindowId window) const;
  // Whether the server answered at all (the extension is there).
  bool answered() const { return answered_; }

  // The process of the client that made `window`, asked of the server for
  // that one client: one request. None when the server cannot name it, and
  // for the server's own windows (the root's), whose client is the server.
  // The server answers by the id's client part alone: for a window that is
  // gone, it names whichever client holds that part now.
  static std::optional<std::int64_t> pid_of(_XDisplay* display, WindowId window);

 private:
  struct Client {
    unsigned long base = 0;
    unsigned long mask = 0;
    std::optional<std::int64_t> pid;
  };
  const Client* client_of(WindowId window) const;

  std::vector<Client> clients_;
  bool answered_ = false;
};

}  // namespace platform::x11
