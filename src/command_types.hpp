// Small argument types of the shell's own commands.
#pragma once

#include <string>

#include "support/json.hpp"

namespace command_types {

// The direction argument of `wsl_path`: exactly "windows" or "linux".
enum class WslPathMode { windows, linux };
BOOST_DESCRIBE_ENUM(WslPathMode, windows, linux)

// The display-backend choice: exactly "wayland" or "auto" ("auto" is a C++
// keyword, so the enumerator is `automatic` and the wire name is written here).
enum class LinuxDisplayBackend { wayland, automatic };

constexpr std::string_view wire_name(LinuxDisplayBackend value) {
  return value == LinuxDisplayBackend::wayland ? "wayland" : "auto";
}

template <class J>
void to_json(J& j, LinuxDisplayBackend value) {
  j = std::string(wire_name(value));
}

template <class J>
void from_json(const J& j, LinuxDisplayBackend& value) {
  if (!j.is_string())
    throw nlohmann::detail::type_error::create(302, "type must be string, but is " + std::string(j.type_name()), &j);
  const auto& text = j.template get_ref<const std::string&>();
  if (text == "wayland") value = LinuxDisplayBackend::wayland;
  else if (text == "auto") value = LinuxDisplayBackend::automatic;
  else throw nlohmann::detail::other_error::create(501, "unknown variant \"" + text + "\"", &j);
}

}  // namespace command_types
