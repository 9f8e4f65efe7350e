// The host's own error texts: what a page's call is answered with when the host
// (rather than a command) refuses it. The command registry forms its argument,
// state and channel errors from the same functions.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace host::errors {

// A Reply destroyed unanswered answers this.
inline constexpr std::string_view reply_never_sent = "reply was never sent";

// No dispatcher knows the name.
inline std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

// The access check admits nothing of this command to the calling window.
inline std::string command_not_allowed(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

// A managed state that a command takes is not registered yet.
inline std::string state_not_managed(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command);
}

// A JSON argument cannot be had; `reason` says why.
inline std::string invalid_argument(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}
inline std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
inline constexpr std::string_view raw_body_reason = "expected a JSON value, but the call carried a raw byte body";

// A text argument that should name a page channel does not.
inline std::string invalid_channel_reference(std::string_view text) {
  return fmt::format("invalid channel reference: {}", text);
}

// "Calling window with its web view" asked of a web view that is not its
// window's own web view.
inline constexpr std::string_view not_window_webview = "the calling web view is not the main web view of its window";

// The main thread's loop has ended, so work posted there will not run.
inline constexpr std::string_view main_thread_gone = "the main thread is no longer running";

// A save dialog awaited on the main thread, which must stay free to present it.
inline constexpr std::string_view dialog_on_main_thread = "a dialog cannot be awaited on the main thread";

// The save dialog's chosen location does not name a file on disk.
inline std::string location_not_a_path(std::string_view location) {
  return fmt::format("the chosen location is not a file path: {}", location);
}

// A managed state looked up by type that nobody registered.
inline constexpr std::string_view state_not_registered = "state not registered";

}  // namespace host::errors
