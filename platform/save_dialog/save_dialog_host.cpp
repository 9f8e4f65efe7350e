/*
 * Turns the location chosen in the host's dialog into a file-system path. The request holds the
 * application alive while the dialog is open, then sends the answer through the URL conversion. A
 * failure of either step goes back to the caller.
 */
#include "platform/save_dialog/save_dialog.hpp"

#include <glib.h>

#include "host/app.hpp"
#include "host/errors.hpp"

namespace platform::save_dialog {

support::Result<std::filesystem::path> location_path(const std::string& location) {
  // GLib refuses URLs with a host other than localhost, escaped separators and NUL.
  gchar* file = g_filename_from_uri(location.c_str(), nullptr, nullptr);
  if (!file) return support::fail(host::errors::location_not_a_path(location));
  std::filesystem::path path(file);
  g_free(file);
  return path;
}

support::Result<std::optional<std::filesystem::path>> HostSaveDialog::ask(const SaveRequest& request) {
  const auto app = app_.lock();
  if (!app) return support::fail(std::string(host::errors::main_thread_gone));
  const auto location = TRY(app->ask_save_location(host::SaveDialogRequest{request.title, request.proposed_name}));
  // No location means the user cancelled, which is a success holding an empty optional, not a
  // failure.
  if (!location) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(TRY(location_path(*location)));
}

}  // namespace platform::save_dialog
