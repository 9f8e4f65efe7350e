// The user's default web browser: opens an address in it and returns without
// waiting for the browser.
#pragma once

#include <string>

#include "support/result.hpp"

namespace platform::browser {

class Browser {
 public:
  virtual ~Browser() = default;
  // Hands `url` to the default browser; fails when the system could not.
  virtual support::Status open(const std::string& url) = 0;
};

}  // namespace platform::browser
