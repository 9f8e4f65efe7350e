// The save dialog that the host backend presents on the main thread.
#pragma once

#include <memory>

#include "platform/save_dialog/save_dialog.hpp"

namespace host {
class App;
}

namespace platform::save_dialog {

// The application's own dialog: the host presents it (App::ask_save_location) and
// the chosen location, a file URL, becomes the path. A location that names no
// file on disk fails with the host's text. Ask from a worker thread.
class HostSaveDialog final : public SaveDialog {
 public:
  explicit HostSaveDialog(std::weak_ptr<host::App> app) : app_(std::move(app)) {}
  support::Result<std::optional<std::filesystem::path>> ask(const SaveRequest& request) override;
  support::Result<std::optional<std::string>> ask_folder(const std::string& title) override;

 private:
  std::weak_ptr<host::App> app_;
};

// A chosen location as a path: a local "file:" URL, percent-decoded; anything else fails.
support::Result<std::filesystem::path> location_path(const std::string& location);

}  // namespace platform::save_dialog
