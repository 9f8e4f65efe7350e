// The applications that can open a file, default first.
#pragma once

#include <optional>
#include <string>

#include "support/json.hpp"

namespace file_openers {

struct OpenerApp {
  std::string name;
  std::optional<std::string> icon;  // a PNG data URL, or null
  bool default_ = false;            // travels as "default"
};
BOOST_DESCRIBE_STRUCT(OpenerApp, (), (name, icon, default_))

}  // namespace file_openers
