// The application icon choice: the built-in artwork as it is ("default") or
// recoloured ("graphite", "indigo"), shown as every window's icon and kept in
// "dock-icon.json" in the application data folder. The main window's page
// lists the choices with previews (`dock_icon_status`) and changes the choice
// (`dock_icon_update`); `restore` shows the saved choice again at every start.
//
// All icon work and every read or change of the icon state run on the main
// thread (`main` posts them there and waits); the commands come from the main
// window's own page (kIconCaller, their rows' rule), find the settings path
// and wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "src/commands/caller.hpp"
#include "src/commands/kinds.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace appearance {

inline constexpr std::string_view kFileName = "dock-icon.json";
inline constexpr std::string_view kTemporaryPrefix = ".dock-icon-";
inline constexpr std::size_t kMaxSettingsBytes = 1024;
inline constexpr std::size_t kMaxImageBytes = 262'144;
inline constexpr std::string_view kRestoreWarning = "Saved Dock icon could not be restored";

inline constexpr std::string_view kNotMainWindow = "Dock icons can be managed only from the main Orvella window";
inline constexpr std::string_view kWindowGone = "The requesting app window is no longer available";
// Who may call the icon commands: the main window's own page. A change asks it
// again once on the main thread, and answers kWindowGone there.
inline constexpr commands::Caller kIconCaller{commands::Callers::main_app, nullptr, kNotMainWindow};
inline constexpr std::string_view kNoDirectory = "Dock icon settings directory is unavailable";
inline constexpr std::string_view kServiceUnavailable = "The app icon service is unavailable";
inline constexpr std::string_view kServiceStopped = "The app icon service stopped before completing the request";
inline constexpr std::string_view kStateUnavailable = "Dock icon state is unavailable";
inline constexpr std::string_view kNotMainThread = "Dock icon changes require the main app thread";
inline constexpr std::string_view kArtworkUndecodable = "Bundled Dock artwork could not be decoded";
inline constexpr std::string_view kUnsupportedFormat = "Dock artwork has an unsupported pixel format";
inline constexpr std::string_view kNotEncoded = "Dock artwork could not be encoded";
inline constexpr std::string_view kTooLarge = "Dock artwork exceeds its size limit";
inline constexpr std::string_view kVariantUndecodable = "Dock artwork could not be decoded";
inline constexpr std::string_view kNotShown = "The app icon could not be shown";
inline constexpr std::string_view kUnreadable = "Saved Dock icon could not be read";
inline constexpr std::string_view kInvalid = "Saved Dock icon is invalid. Choose an icon again";
inline constexpr std::string_view kNotSaved = "Dock icon preference could not be saved";
inline constexpr std::string_view kRestored = ". The previous icon was restored.";
inline constexpr std::string_view kNotRestored =
    ". The current icon changed only for this run; the previous icon could not be restored.";

// Written "default", "graphite" and "indigo"; this order everywhere.
enum class DockIconChoice : std::uint8_t { Default, Graphite, Indigo };
inline constexpr DockIconChoice kChoices[] = {DockIconChoice::Default, DockIconChoice::Graphite,
                                              DockIconChoice::Indigo};
std::string_view choice_name(DockIconChoice choice);   // "default"
std::string_view choice_label(DockIconChoice choice);  // "Default"

struct Rgb {
  std::uint8_t red, green, blue;
};
// The base colour a variant's darkest parts take; none for "default".
std::optional<Rgb> base_colour(DockIconChoice choice);

// One offered choice: its id, its label and its image as a PNG data URL.
struct DockIconOption {
  DockIconChoice id = DockIconChoice::Default;
  std::string name;
  std::string image;
};
BOOST_DESCRIBE_STRUCT(DockIconOption, (), (id, name, image))

// The answer of both commands.
struct DockIconStatus {
  bool supported = true;
  DockIconChoice selected = DockIconChoice::Default;
  std::vector<DockIconOption> options;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(DockIconStatus, (), (supported, selected, options, error))

// The process's icon state: the last failure to show the user, and the choice
// whose icon is shown.
struct Runtime {
  std::optional<std::string> error;
  DockIconChoice selected = DockIconChoice::Default;
};

// The commands.
runtime::Task<support::Result<DockIconStatus>> dock_icon_status(host::App& app, commands::CallingWebview webview);
runtime::Task<support::Result<DockIconStatus>> dock_icon_update(host::App& app, commands::CallingWebview webview,
                                                                DockIconChoice choice);

// The start-up step: shows the saved choice; a failure is kept in the state's
// error and logged as kRestoreWarning. It never stops the start-up.
runtime::Task<void> restore(host::App& app);

// The path of "dock-icon.json", or kNoDirectory.
support::Result<std::filesystem::path> path(const host::App& app);

// The choice's PNG: the artwork's own bytes for "default", else the artwork
// recoloured and encoded again (at most kMaxImageBytes).
support::Result<std::string> png(DockIconChoice choice);

// Recolours premultiplied RGBA bytes in place towards `base`: transparent
// pixels stay, the darkest parts (straight red 13 and below) take the base
// colour, white stays white, the rest is blended; alpha is kept.
void recolor(std::span<std::uint8_t> premultiplied, Rgb base);

// The saved choice at `path` ("default" when there is no file), or kUnreadable
// or kInvalid.
support::Result<DockIconChoice> read(const std::filesystem::path& path);
// Saves the choice at `path` as {"choice":"..."}, or kNoDirectory or kNotSaved.
support::Status write(const std::filesystem::path& path, DockIconChoice choice);

// What tests use in place of what they cannot make fail otherwise.
namespace testing {
// Back to the state of a new process.
void reset();
// Showing `choice` fails with `message` from now on (none: it shows again).
void fail_showing(DockIconChoice choice, std::optional<std::string> message);
}  // namespace testing

}  // namespace appearance

namespace nlohmann {
template <>
struct adl_serializer<appearance::DockIconChoice> {
  template <class J>
  static void to_json(J& j, appearance::DockIconChoice value) {
    j = std::string(appearance::choice_name(value));
  }
  template <class J>
  static void from_json(const J& j, appearance::DockIconChoice& value) {
    if (j.is_string()) {
      for (const auto choice : appearance::kChoices) {
        if (j.template get_ref<const std::string&>() == appearance::choice_name(choice)) {
          value = choice;
          return;
        }
      }
    }
    throw support::json::Refused(
        support::json::fault_text(support::json::Fault::other_error, "unknown variant " + j.dump() +
                                                                         ", expected one of `default`, "
                                                                         "`graphite`, `indigo`"));
  }
};
}  // namespace nlohmann
