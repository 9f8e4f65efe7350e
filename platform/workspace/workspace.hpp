// The desktop's application workspace: which applications open a file, their
// icons, opening a path (with its default application or a named one) and
// showing a file selected in the file manager.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/result.hpp"

namespace platform::workspace {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // The path of the application the desktop uses by default for `file` (the file
  // need not exist), or none.
  virtual std::optional<std::string> default_application(const std::string& file) = 0;

  // Every application that can open `file`, in the desktop's order: each one's
  // path, or none for an application that has no path.
  virtual std::vector<std::optional<std::string>> applications(const std::string& file) = 0;

  // The application's icon as a PNG of `pixels` × `pixels`, or none when it
  // cannot be made.
  virtual std::optional<std::string> icon_png(const std::string& application, int pixels) = 0;

  // The application's icon as `icon_png` draws it, and the image file that
  // decided the answer with its identity as it was read: the file drawn, or
  // the file the entry names that could not be drawn (no identity when it
  // could not be read). No file when none decided it (no entry, no icon, no
  // file of the name in any theme). A keeper of pictures asks again when that
  // file is no longer the one read.
  struct Icon {
    std::optional<std::string> png;
    std::optional<std::string> file;
    std::optional<support::files::FileIdentity> identity;
  };
  virtual Icon icon(const std::string& application, int pixels) { return {icon_png(application, pixels), {}, {}}; }

  // Starts the opener for `path`, with its default application or with the one
  // named `application`, and does not wait for it. Fails only when the opener
  // cannot be started (the system's description).
  virtual support::Status open(const std::string& path, const std::optional<std::string>& application) = 0;

  // Starts the application of the desktop entry file `entry` (an absolute
  // path) with no file, and does not wait for it. Fails only when the launcher
  // cannot be started (the system's description).
  virtual support::Status launch(const std::string& entry) = 0;

  // Shows the file manager with `path` (absolute and canonical) selected.
  // Fails with the system's description.
  virtual support::Status reveal(const std::string& path) = 0;
};

}  // namespace platform::workspace
