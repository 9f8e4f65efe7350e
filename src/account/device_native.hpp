// The device authority as a managed state of the application.
#pragma once

#include <memory>

#include "src/account/device_authority.hpp"

namespace host {
class App;
}

namespace device_native {

// Holds the authority, or nothing when it could not be created.
struct DeviceAuthority {
  std::shared_ptr<device_authority::Authority> authority;
};

// Creates the device authority and registers DeviceAuthority holding it.
void setup(host::App& app);

}  // namespace device_native
