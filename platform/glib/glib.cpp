/*
 * Turns a GError into a support::Status, owning the error from the first line so that each return
 * frees it.
 */
#include "platform/glib/glib.hpp"

#include <string>
#include <utility>

namespace platform::glib {

support::Status status(GError* raw, std::string_view what) {
  const Error error(raw);
  if (!error) return support::ok();
  std::string message(what);
  if (error->message != nullptr && *error->message != '\0') message += std::string(": ") + error->message;
  return support::fail(std::move(message));
}

}  // namespace platform::glib
