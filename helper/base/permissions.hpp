// The helper's permission probes, chosen once at start from its bundle:
// "fake" answers what the bundle states; "linux" asks the desktop session.
#pragma once

#include <memory>

#include "support/helper_info.hpp"

namespace computer_use_helper::permissions {

enum class PermissionKind { screen_recording, accessibility };

class Permissions {
 public:
  virtual ~Permissions() = default;
  // Whether the permission is there; never prompts. The desktop's probes:
  // Screen Recording on first use, then from what it found; Accessibility
  // again at every call until it is granted, then from that grant.
  virtual bool granted(PermissionKind kind) = 0;
  // The request of a permission: runs on the main thread; probes again.
  virtual void request(PermissionKind kind) = 0;
};

std::unique_ptr<Permissions> make_fake_permissions(support::helper_info::FakePermissions values);
// Screen Recording: an image of the X display (DISPLAY) can be read.
// Accessibility: the accessibility bus answers (AT_SPI_BUS_ADDRESS, else the
// address the session bus's org.a11y.Bus gives). Without a display or a bus
// the answer is false.
std::unique_ptr<Permissions> make_desktop_permissions();

}  // namespace computer_use_helper::permissions
