// The scripted desktop of a helper started with the fake facilities, read
// from its bundle (support::helper_info::kFakeWorldFile). One JSON object,
// strict (no unknown or duplicate member, the right type everywhere), every
// member optional:
//
//   {"windowSystem": {...},        the window system's world, as
//                                  platform::window_system::parse_world reads it
//    "focus": [{"pid": 812,        per process: its focused window's frame
//               "window": {"x": 10, "y": 20, "width": 640, "height": 480},
//               "field": {"role": "AXTextField", "subrole": "AXSearchField",
//                         "enabled": true, "focused": true, "settable": true,
//                         "protected": false}}],
//                                  and its focused field (absent: the window
//                                  itself has the focus), under an
//                                  application element; "subrole" and
//                                  "protected" absent when not given
//    "record": "/abs/input.jsonl", where the recording poster appends what it
//                                  posts (see input_recording.hpp)
//    "stepSeconds": 0.25,          the manual clock moves on by this for each
//                                  posted step
//    "postAllowed": true,          whether posting is allowed (default true)
//    "capture": {...}}             the capture facility's windows and
//                                  failures (capture_fake.hpp)
//
// Waits of an action move the manual clock on by their length and also sleep
// for real (at most kFakeWaitSleepLimit each), so a test can act while an
// action is half-way.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/capture/capture_fake.hpp"
#include "helper/desktop/facilities.hpp"
#include "helper/input/input_action.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "support/result.hpp"

namespace computer_use_helper::fake_world {

inline constexpr std::chrono::milliseconds kFakeWaitSleepLimit{100};

struct FakeFocusField {
  std::string role;
  std::optional<std::string> subrole;
  bool enabled = true;
  bool focused = true;
  bool settable = true;
  std::optional<bool> protected_content;
};

struct FakeFocus {
  std::int32_t pid = 0;
  input_action::ComputerInputRect window;
  std::optional<FakeFocusField> field;
};

struct FakeWorld {
  platform::window_system::World window_system;
  std::vector<FakeFocus> focus;
  std::optional<std::filesystem::path> record;
  double step_seconds = 0;
  bool post_allowed = true;
  capture_fake::FakeCaptureWorld capture;
};

support::Result<FakeWorld> parse_fake_world(std::string_view text);
// The bundle's world file; no file is the empty world.
support::Result<FakeWorld> load_fake_world(const std::filesystem::path& app_folder);

// The fake facilities over a world: the bundle's permissions, the world's
// window system, its focus trees, the recording poster, a manual clock.
support::Result<facilities::HelperFacilities> fake_facilities(const support::helper_info::FakePermissions& permissions,
                                                              const FakeWorld& world);

}  // namespace computer_use_helper::fake_world
