// The system's web authentication sheet: shows a sign-in page in an ephemeral
// browser session presented over the application's window, and ends when the
// page navigates to the callback scheme (its full address is handed back), when
// the user closes the sheet, or with an error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::auth_sheet {

// Called by the system when the session ends: the callback address, or the
// error's description (for example the system's text when the user closed the
// sheet), or neither. The system may call it from any thread, may call it more
// than once, or may release it without calling it at all.
using Completion = std::function<void(std::optional<std::string> callback_url, std::optional<std::string> error)>;

class Session {
 public:
  virtual ~Session() = default;
  // Presents the sheet; false when the system refused to start it.
  virtual bool start() = 0;
};

class AuthSheet {
 public:
  virtual ~AuthSheet() = default;
  // Whether the system's URL parser takes `url`.
  virtual bool parses(const std::string& url) = 0;
  // A session for `url` finishing on `callback_scheme`, sharing no cookies or
  // website data with the user's browser.
  virtual std::shared_ptr<Session> create(const std::string& url, const std::string& callback_scheme,
                                          Completion completion) = 0;
};

}  // namespace platform::auth_sheet
