// The Linux desktop has no system sign-in sheet: addresses parse as URLs, and
// every session refuses to start, so the sign-in window uses the browser
// sign-in instead.
#pragma once

#include "platform/auth_sheet/auth_sheet.hpp"

namespace platform::auth_sheet {

class LinuxAuthSheet final : public AuthSheet {
 public:
  bool parses(const std::string& url) override;
  std::shared_ptr<Session> create(const std::string& url, const std::string& callback_scheme,
                                  Completion completion) override;
};

}  // namespace platform::auth_sheet
