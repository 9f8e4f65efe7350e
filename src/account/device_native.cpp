/*
 * Creates the device authority and hands it to the application as managed state.
 */
#include "src/account/device_native.hpp"

#include "host/app.hpp"

namespace device_native {

void setup(host::App& app) {
  app.manage(DeviceAuthority{std::make_shared<device_authority::Authority>()});
}

}  // namespace device_native
