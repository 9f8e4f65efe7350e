/*
 * Passes a restart on to the host application, or does nothing once that is gone.
 */
#include "platform/restarter/restarter_linux.hpp"

#include "host/app.hpp"

namespace platform::restarter {

void LinuxRestarter::restart() {
  if (auto app = app_.lock()) app->request_restart();
}

}  // namespace platform::restarter
