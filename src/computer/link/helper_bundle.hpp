// Where the Computer Use helper's bundle is, and private copies of it. The
// built bundle accepts only the application beside it; tests and the
// developer's tool start a private copy whose Info.plist names their own
// programs as parents and says which facilities the helper uses.
//
//   auto helper = TRY(helper_bundle::make_private_copy(
//       scratch, helper_bundle::built_helper_next_to(test_program), {test_program},
//       support::helper_info::Facilities::fake, {.screen_recording = true}));
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/helper_info.hpp"
#include "support/result.hpp"

namespace helper_bundle {

// The built helper's executable for a program in the build's bin folder:
// <bin>/../Helpers/Orvella Edu Computer Use.app/Contents/MacOS/Orvella Edu Computer Use.
std::filesystem::path built_helper_next_to(const std::filesystem::path& program);

// The executable inside a bundle folder named <folder>/Orvella Edu Computer Use.app.
std::filesystem::path executable_in(const std::filesystem::path& folder);

// What a private copy holds beyond its parents and facilities.
struct CopyOptions {
  // Written as the scripted desktop the fake facilities serve
  // (support::helper_info::kFakeWorldFile); otherwise the copy has none.
  std::optional<std::string> fake_world;
  // The desktop facilities take the session as active (a private X display
  // has no logind session).
  bool assume_active_session = false;
};

// Lays out <folder>/Orvella Edu Computer Use.app with a copy of the built
// executable and an Info.plist naming `parent_programs` (absolute paths,
// written relative to the .app folder) and the facilities. Gives the copied
// executable's path.
support::Result<std::filesystem::path> make_private_copy(const std::filesystem::path& folder,
                                                         const std::filesystem::path& built_helper_executable,
                                                         const std::vector<std::filesystem::path>& parent_programs,
                                                         support::helper_info::Facilities facilities,
                                                         support::helper_info::FakePermissions fake_permissions = {},
                                                         const CopyOptions& options = {});

}  // namespace helper_bundle
