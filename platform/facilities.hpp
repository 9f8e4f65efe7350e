// The desktop facilities the application uses, chosen once at start and kept as
// one managed state of the application:
//
//   platform::install(app, platform::linux_facilities(app));
//
// Modules receive a facility from here (or from whoever holds this state) and
// never make one of their own. Commands that need one take the state through the
// dispatcher (dispatch::with_state); until it is installed they answer the state
// error under the key "facilities". Tests install fakes in place of the Linux
// facilities.
//
// A new facility is a folder of its own (`<facility>.hpp`, `<facility>_fake`,
// `<facility>_linux`) and one member here, chosen in `facilities_linux.cpp` and
// `facilities_fake.cpp`.
#pragma once

#include <memory>
#include <string_view>

#include "platform/accessibility/accessibility.hpp"
#include "platform/archive/archive.hpp"
#include "platform/audio_input/audio_input.hpp"
#include "platform/auth_sheet/auth_sheet.hpp"
#include "platform/browser/browser.hpp"
#include "platform/display_options/display_options.hpp"
#include "platform/hotkeys/hotkeys.hpp"
#include "platform/restarter/restarter.hpp"
#include "platform/save_dialog/save_dialog.hpp"
#include "platform/secret_store/secret_store.hpp"
#include "platform/speech/speech.hpp"
#include "platform/system_info/system_info.hpp"
#include "platform/tools/tools.hpp"
#include "platform/volume/volume.hpp"
#include "platform/window_system/window_system.hpp"
#include "platform/workspace/workspace.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace platform {

struct Facilities {
  // The key that a command's state error names while none is installed.
  static constexpr std::string_view state_key = "facilities";

  std::shared_ptr<tools::Tools> tools;                      // short-lived and detached system tools
  std::shared_ptr<workspace::Workspace> workspace;          // applications, icons, opening, revealing
  std::shared_ptr<system_info::SystemInfo> system_info;     // facts about the system
  std::shared_ptr<archive::Archiver> archiver;              // ZIP archives
  std::shared_ptr<save_dialog::SaveDialog> save_dialog;     // the native save dialog
  std::shared_ptr<support::Clock> clock;                    // monotonic and wall time
  std::shared_ptr<volume::Volume> volume;                   // encrypted private workspace volumes
  std::shared_ptr<secret_store::SecretStore> secret_store;  // generic password items (tokens, keys)
  std::shared_ptr<auth_sheet::AuthSheet> auth_sheet;        // the system's web sign-in sheet
  std::shared_ptr<browser::Browser> browser;                // the user's default web browser
  std::shared_ptr<restarter::Restarter> restarter;          // the application's restart
  std::shared_ptr<window_system::WindowSystem> window_system;  // windows, session, running and installed applications
  std::shared_ptr<accessibility::Accessibility> accessibility;  // other applications' accessibility trees
  std::shared_ptr<speech::Speech> speech;                   // speech recognition (dictation)
  std::shared_ptr<audio_input::AudioInput> audio_input;     // the microphone (dictation)
  std::shared_ptr<hotkeys::HotKeys> hotkeys;                // system-wide hot keys and the keyboard's state
  std::shared_ptr<display_options::DisplayOptions> display_options;  // less transparency, for the window material

  // Whether every facility is there.
  bool complete() const;
};

// The Linux desktop: system tools as child processes, GIO's workspace, the system
// facts of this machine, libzip, the host's own save dialog for `app`, the system
// clock, the session's Secret Service, no sign-in sheet (none exists here) and
// xdg-open as the browser, the X11 window system with logind's session, AT-SPI
// as the accessibility (libatspi on the main loop when `app`'s loop is GTK's),
// the installed pocketsphinx models as speech, the sound server's capture
// sources as the microphone and the X display's key grabs as hot keys, the
// desktop's high-contrast GSettings key as the display options. Called on the
// main thread, before its loop runs.
Facilities linux_facilities(host::App& app);

// Fakes that answer as little as they can (no tool installed, no application,
// every dialog cancelled, an empty secret store, a sheet that waits for the
// test, a browser that records what it opens, an empty active desktop, an empty accessibility tree on the same
// manual clock, authorised speech with "en-US", an authorised microphone, scripted hot keys and display options the test turns), a libzip archiver and a manual clock; tests replace the
// members they script.
Facilities fake_facilities();

// Registers `facilities` as the managed state of `app`. Fails when one is
// missing or facilities are installed already (the first stay).
support::Status install(host::App& app, Facilities facilities);

// The installed facilities' clock, or the system clock when none is installed.
std::shared_ptr<support::Clock> clock_of(const host::App& app);

}  // namespace platform
