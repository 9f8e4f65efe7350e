/*
 * Presents the host's save and folder dialogs and gives their answers back to the caller. A saved
 * file's location is converted from a URL to a path, while a folder's location is returned as the
 * host gave it. Both requests first need the application to be alive still.
 */
#include "platform/save_dialog/save_dialog_linux.hpp"

#include <glib.h>

#include <string_view>

#include "host/app.hpp"
#include "host/errors.hpp"

namespace platform::save_dialog {

support::Result<std::filesystem::path> location_path(const std::string& location) {
  // GLib refuses what is not a "file:" URL, escaped separators and NUL; a file
  // on another host is no path here either.
  gchar* host_name = nullptr;
  gchar* file = g_filename_from_uri(location.c_str(), &host_name, nullptr);
  const bool local = !host_name || std::string_view(host_name).empty() || std::string_view(host_name) == "localhost";
  g_free(host_name);
  if (!file || !local) {
    // The path can be set here, when only the host was refused; g_free also accepts null.
    g_free(file);
    return support::fail(host::errors::location_not_a_path(location));
  }
  std::filesystem::path path(file);
  g_free(file);
  return path;
}

support::Result<std::optional<std::filesystem::path>> HostSaveDialog::ask(const SaveRequest& request) {
  const auto app = app_.lock();
  if (!app) return support::fail(std::string(host::errors::main_thread_gone));
  const auto location = TRY(app->ask_save_location(host::SaveDialogRequest{request.title, request.proposed_name}));
  if (!location) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(TRY(location_path(*location)));
}

support::Result<std::optional<std::string>> HostSaveDialog::ask_folder(const std::string& title) {
  const auto app = app_.lock();
  if (!app) return support::fail(std::string(host::errors::main_thread_gone));
  return app->ask_folder(host::FolderDialogRequest{title});
}

}  // namespace platform::save_dialog
