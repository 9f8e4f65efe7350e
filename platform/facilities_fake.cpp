#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/archive/archive_fake.hpp"
#include "platform/audio_input/audio_input_fake.hpp"
#include "platform/hotkeys/hotkeys_fake.hpp"
#include "platform/auth_sheet/auth_sheet_fake.hpp"
#include "platform/browser/browser_fake.hpp"
#include "platform/display_options/display_options_fake.hpp"
#include "platform/facilities.hpp"
#include "platform/restarter/restarter_fake.hpp"
#include "platform/save_dialog/save_dialog_fake.hpp"
#include "platform/secret_store/secret_store_fake.hpp"
#include "platform/speech/speech_fake.hpp"
#include "platform/system_info/system_info_fake.hpp"
#include "platform/tools/tools_fake.hpp"
#include "platform/volume/volume_fake.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "platform/workspace/workspace_fake.hpp"

namespace platform {

Facilities fake_facilities() {
  Facilities out;
  out.tools = std::make_shared<tools::FakeTools>();
  out.workspace = std::make_shared<workspace::FakeWorkspace>();
  out.system_info = std::make_shared<system_info::FakeSystemInfo>();
  out.archiver = std::make_shared<archive::FakeArchiver>();
  out.save_dialog = std::make_shared<save_dialog::FakeSaveDialog>();
  auto clock = std::make_shared<support::ManualClock>();
  out.clock = clock;
  out.volume = std::make_shared<volume::FakeVolume>();
  out.secret_store = std::make_shared<secret_store::FakeSecretStore>();
  out.auth_sheet = std::make_shared<auth_sheet::FakeAuthSheet>();
  out.browser = std::make_shared<browser::FakeBrowser>();
  out.restarter = std::make_shared<restarter::FakeRestarter>();
  out.window_system = std::make_shared<window_system::FakeWindowSystem>();
  out.accessibility = std::make_shared<accessibility::FakeAccessibility>(clock);
  out.speech = std::make_shared<speech::FakeSpeech>();
  out.audio_input = std::make_shared<audio_input::FakeAudioInput>();
  out.hotkeys = std::make_shared<hotkeys::FakeHotKeys>();
  out.display_options = std::make_shared<display_options::FakeDisplayOptions>();
  return out;
}

}  // namespace platform
