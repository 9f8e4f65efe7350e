// The restart through the host: an exit request with the restart code, which
// the process entry turns into a new start of the same executable.
#pragma once

#include <memory>

#include "platform/restarter/restarter.hpp"

namespace host {
class App;
}

namespace platform::restarter {

class LinuxRestarter final : public Restarter {
 public:
  explicit LinuxRestarter(std::weak_ptr<host::App> app) : app_(std::move(app)) {}
  void restart() override;

 private:
  std::weak_ptr<host::App> app_;
};

}  // namespace platform::restarter
