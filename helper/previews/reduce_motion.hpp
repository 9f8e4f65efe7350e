// The desktop's wish for less motion: GNOME's setting "enable-animations" of
// the schema "org.gnome.desktop.interface", through GSettings. Reduce motion
// is on while animations are disabled; on a desktop without that schema it
// is off. The reader follows the setting's changes as the desktop's settings
// backend reports them, on the GLib main context of the thread that made it
// (the helper's main thread), and is asked on that thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace computer_use_helper::reduce_motion {

inline constexpr std::string_view kSchema = "org.gnome.desktop.interface";
inline constexpr std::string_view kKey = "enable-animations";

// Where the setting is read. By default the desktop's installed schemas and
// its settings backend; `schema_folder` names a folder of compiled schemas
// in their place, and `keyfile` a key file to keep the settings in.
struct Source {
  std::optional<std::filesystem::path> schema_folder;
  std::optional<std::filesystem::path> keyfile;
};

class Reader {
 public:
  explicit Reader(const Source& source = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Whether the schema with its key was found.
  bool has_setting() const;
  // True while the desktop disables animations.
  bool reduce_motion() const;

 private:
  struct Settings;
  std::unique_ptr<Settings> settings_;
};

}  // namespace computer_use_helper::reduce_motion
