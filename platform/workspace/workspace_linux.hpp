// The desktop workspace through GIO: the applications registered for a file's
// content type (desktop entries), opening with `gio open` / `gio launch`
// (`launch` starts an entry's application with no file), and
// revealing through the file manager's D-Bus interface
// (org.freedesktop.FileManager1.ShowItems), or by opening the item's folder when
// no file manager answers.
//
// An application's path is its desktop entry's file, so the name the openers
// list derives from it ("org.gnome.Evince") is the desktop id that `open` takes.
//
// Icons: the entry's icon file, or its theme name looked up in the "hicolor"
// theme of every data folder ($XDG_DATA_HOME, $XDG_DATA_DIRS, ~/.icons; the
// smallest size at or above the one asked, then scalable, then the largest
// below) and in their "pixmaps" folders; drawn by gdk-pixbuf at the size asked,
// with alpha, as PNG. None when no file is found or none can be drawn. The
// entry and the image are each read once through a descriptor checked to be a
// regular file (support::files::read_small), never waited for, and handed to
// GIO and gdk-pixbuf as bytes; an image declaring more than 2048 × 2048
// pixels (4 Mi) is not decoded.
#pragma once

#include <memory>

#include "platform/tools/tools.hpp"
#include "platform/workspace/workspace.hpp"

namespace platform::workspace {

class LinuxWorkspace final : public Workspace {
 public:
  // `gio` is the program that opens and launches (found through PATH); `tools`
  // starts it.
  explicit LinuxWorkspace(std::shared_ptr<tools::Tools> tools, std::string gio = "gio")
      : tools_(std::move(tools)), gio_(std::move(gio)) {}

  std::optional<std::string> default_application(const std::string& file) override;
  std::vector<std::optional<std::string>> applications(const std::string& file) override;
  std::optional<std::string> icon_png(const std::string& application, int pixels) override;
  Icon icon(const std::string& application, int pixels) override;
  support::Status open(const std::string& path, const std::optional<std::string>& application) override;
  support::Status reveal(const std::string& path) override;
  support::Status launch(const std::string& entry) override;

 private:
  std::shared_ptr<tools::Tools> tools_;
  std::string gio_;
};

}  // namespace platform::workspace
