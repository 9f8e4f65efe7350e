// The Linux desktop's browser: "xdg-open" started detached with the address as
// its one argument (never through a shell).
#pragma once

#include <memory>

#include "platform/browser/browser.hpp"
#include "platform/tools/tools.hpp"

namespace platform::browser {

class LinuxBrowser final : public Browser {
 public:
  explicit LinuxBrowser(std::shared_ptr<tools::Tools> tools) : tools_(std::move(tools)) {}
  support::Status open(const std::string& url) override;

 private:
  std::shared_ptr<tools::Tools> tools_;
};

}  // namespace platform::browser
