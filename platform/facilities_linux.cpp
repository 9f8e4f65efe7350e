#include "host/app.hpp"
#include "platform/accessibility/accessibility_linux.hpp"
#include "platform/archive/archive_linux.hpp"
#include "platform/audio_input/audio_input_linux.hpp"
#include "platform/auth_sheet/auth_sheet_linux.hpp"
#include "platform/browser/browser_linux.hpp"
#include "platform/display_options/display_options_linux.hpp"
#include "platform/facilities.hpp"
#include "platform/hotkeys/hotkeys_linux.hpp"
#include "platform/restarter/restarter_linux.hpp"
#include "platform/save_dialog/save_dialog_linux.hpp"
#include "platform/secret_store/secret_store_linux.hpp"
#include "platform/speech/speech_linux.hpp"
#include "platform/system_info/system_info_linux.hpp"
#include "platform/tools/tools_linux.hpp"
#include "platform/volume/volume_gocryptfs.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "platform/workspace/workspace_linux.hpp"
#include "support/log.hpp"

namespace platform {

Facilities linux_facilities(host::App& app) {
  Facilities out;
  out.tools = std::make_shared<tools::LinuxTools>();
  out.workspace = std::make_shared<workspace::LinuxWorkspace>(out.tools);
  out.system_info = std::make_shared<system_info::LinuxSystemInfo>();
  out.archiver = std::make_shared<archive::ZipArchiver>();
  out.save_dialog = std::make_shared<save_dialog::HostSaveDialog>(app.weak_from_this());
  out.clock = support::Clock::system();
  out.volume = std::make_shared<volume::GocryptfsVolume>();
  out.secret_store = std::make_shared<secret_store::LinuxSecretStore>();
  out.auth_sheet = std::make_shared<auth_sheet::LinuxAuthSheet>();
  out.browser = std::make_shared<browser::LinuxBrowser>(out.tools);
  out.restarter = std::make_shared<restarter::LinuxRestarter>(app.weak_from_this());
  out.window_system = std::make_shared<window_system::LinuxWindowSystem>(out.workspace);
  // GTK's main loop dispatches libatspi's one connection (its accessibility
  // bridge's): libatspi is then the main thread's (this one, which opened the
  // backend and runs its loop), before anything asks it.
  if (app.runs_default_main_context()) {
    if (const auto owned = accessibility::use_main_loop(); !owned)
      support::log::warn("ridavavoviz_lib::accessibility", "libatspi stays off the main loop",
                         {{"reason", owned.error()}});
  }
  out.accessibility = accessibility::linux_accessibility();
  out.speech = speech::linux_speech();
  out.audio_input = audio_input::linux_audio_input();
  out.display_options = std::make_shared<display_options::GSettingsDisplayOptions>();
  out.hotkeys = hotkeys::linux_hotkeys([weak = app.weak_from_this()](std::function<void()> job) {
    if (const auto app = weak.lock()) app->post_to_main(std::move(job));
  });
  return out;
}

}  // namespace platform
