#include "src/computer/computer.hpp"

#include <string_view>

namespace computer {

namespace {

using support::json::Json;

[[noreturn]] void refuse_record(const Json& j, const std::string& message) {
  throw nlohmann::detail::other_error::create(501, message, &j);
}

[[noreturn]] void wrong_type(const Json& j, std::string_view expected) {
  throw nlohmann::detail::type_error::create(
      302, "invalid type: " + std::string(j.type_name()) + ", expected " + std::string(expected), &j);
}

bool record_boolean(const Json& j, std::string_view key) {
  if (!j.is_boolean()) wrong_type(j, "a boolean for \"" + std::string(key) + "\"");
  return j.get<bool>();
}

std::string record_text(const Json& j, std::string_view key) {
  if (!j.is_string()) wrong_type(j, "a string for \"" + std::string(key) + "\"");
  return j.get<std::string>();
}

}  // namespace

void read_snapshot_input(const Json& j, ComputerSnapshotInput& value) {
  ComputerSnapshotInput out;
  if (j.is_object()) {
    for (const auto& [key, member] : j.items()) {
      if (key == "bundleId")
        out.bundle_id = record_text(member, key);
      else if (key == "activate")
        out.activate = record_boolean(member, key);
      else if (key == "includeText")
        out.include_text = record_boolean(member, key);
      else
        refuse_record(j, "unknown field `" + key + "`, expected one of `bundleId`, `activate`, `includeText`");
    }
    if (!j.contains("bundleId")) refuse_record(j, "missing field `bundleId`");
  } else if (j.is_array()) {
    if (j.empty() || j.size() > 3)
      refuse_record(j, "invalid length " + std::to_string(j.size()) + ", expected 1 to 3 values");
    out.bundle_id = record_text(j[0], "bundleId");
    if (j.size() > 1) out.activate = record_boolean(j[1], "activate");
    if (j.size() > 2) out.include_text = record_boolean(j[2], "includeText");
  } else {
    wrong_type(j, "struct ComputerSnapshotInput");
  }
  value = std::move(out);
}

void read_permission_kind(const Json& j, ComputerPermissionKind& value) {
  const auto named = [&](const std::string& name) {
    const auto found = support::json::enum_from_name<ComputerPermissionKind>(name);
    if (!found)
      refuse_record(j, "unknown variant `" + name + "`, expected `accessibility` or `screenRecording`");
    return *found;
  };
  if (j.is_string()) {
    value = named(j.get<std::string>());
    return;
  }
  if (j.is_object()) {
    if (j.size() != 1) refuse_record(j, "expected an object with one member, found " + std::to_string(j.size()));
    const auto first = j.begin();
    const std::string key = first.key();
    const Json& member = first.value();
    const auto kind = named(key);
    if (!member.is_null()) wrong_type(member, "null for the unit variant `" + key + "`");
    value = kind;
    return;
  }
  wrong_type(j, "enum ComputerPermissionKind");
}

void read_application(const Json& j, ComputerApplication& value) {
  ComputerApplication out;
  const auto icon_of = [](const Json& icon) -> std::optional<std::string> {
    if (icon.is_null()) return std::nullopt;
    return record_text(icon, "icon");
  };
  if (j.is_object()) {
    const auto member = [&](std::string_view key) -> const Json& {
      const auto it = j.find(key);
      if (it == j.end()) refuse_record(j, "missing field `" + std::string(key) + "`");
      return *it;
    };
    out.bundle_id = record_text(member("bundleId"), "bundleId");
    out.name = record_text(member("name"), "name");
    out.running = record_boolean(member("running"), "running");
    out.foreground = record_boolean(member("foreground"), "foreground");
    if (const auto it = j.find("icon"); it != j.end()) out.icon = icon_of(*it);
  } else if (j.is_array()) {
    if (j.size() != 5) refuse_record(j, "invalid length " + std::to_string(j.size()) + ", expected 5 values");
    out.bundle_id = record_text(j[0], "bundleId");
    out.name = record_text(j[1], "name");
    out.running = record_boolean(j[2], "running");
    out.foreground = record_boolean(j[3], "foreground");
    out.icon = icon_of(j[4]);
  } else {
    wrong_type(j, "struct ComputerApplication");
  }
  value = std::move(out);
}

}  // namespace computer
