// Computer Use actions and what they report: the records exchanged with the
// main window's page. Each is written as one compact JSON object with its keys
// in the order declared here; an absent optional value is written as null
// (except "controlSupported", left out), a float that is not finite as null.
// The action the page asks for, `ComputerAction`, is in computer_action.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/computer/computer_action.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace computer {

// The macOS privacy permission a permission command is about.
enum class ComputerPermissionKind { accessibility, screenRecording };
BOOST_DESCRIBE_ENUM(ComputerPermissionKind, accessibility, screenRecording)

// The state of the user's desktop session.
enum class ComputerDesktopSession { active, locked, unavailable };
BOOST_DESCRIBE_ENUM(ComputerDesktopSession, active, locked, unavailable)

// The helper application's own report of its grants; `error` set means the
// report is missing or unusable and both grants read false.
struct ComputerHelperPermissions {
  bool accessibility = false;
  bool screen_recording = false;
  std::optional<std::string> error = std::nullopt;
};
BOOST_DESCRIBE_STRUCT(ComputerHelperPermissions, (), (accessibility, screen_recording, error))

struct ComputerStatus {
  bool supported = true;
  // Some platforms provide read-only capture before native input control.
  // Left out of the JSON when unset.
  std::optional<bool> control_supported = std::nullopt;
  bool screen_recording = false;
  bool accessibility = false;
  std::uint32_t consent_revision = 1;
  ComputerDesktopSession desktop_session = ComputerDesktopSession::unavailable;
  std::optional<bool> main_accessibility = std::nullopt;
  std::optional<bool> main_screen_recording = std::nullopt;
  std::optional<ComputerHelperPermissions> helper = std::nullopt;

  // The status of both processes: `main`'s own grants kept as mainAccessibility
  // and mainScreenRecording, the helper's view from its answer (its permission
  // reply, or the message of why there is none), and each grant the AND of
  // both. A reply without the two booleans counts as an invalid answer.
  static ComputerStatus with_helper(ComputerStatus main, const support::Result<support::json::Json>& helper);
};
BOOST_DESCRIBE_STRUCT(ComputerStatus, (),
                      (supported, control_supported, screen_recording, accessibility, consent_revision,
                       desktop_session, main_accessibility, main_screen_recording, helper))

struct ComputerApplication {
  std::string bundle_id;
  std::string name;
  bool running = false;
  bool foreground = false;
  // A PNG data URL.
  std::optional<std::string> icon = std::nullopt;
  bool operator==(const ComputerApplication&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerApplication, (), (bundle_id, name, running, foreground, icon))

// Global screen points, origin at the top left, y growing downwards.
struct ComputerBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
BOOST_DESCRIBE_STRUCT(ComputerBounds, (), (x, y, width, height))

// One control found in a window; `id` is its position in the inspection.
struct ComputerElement {
  std::vector<std::string> actions = {};
  bool editable = false;
  std::uint32_t id = 0;
  std::string role;
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> value = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  std::optional<ComputerBounds> bounds = std::nullopt;
};
BOOST_DESCRIBE_STRUCT(ComputerElement, (), (actions, editable, id, role, title, value, description, bounds))

struct ComputerInspection {
  std::string snapshot_id;
  ComputerApplication application;
  std::vector<ComputerElement> elements;
  std::string text;
  bool truncated = false;
  ComputerBounds bounds;
};
BOOST_DESCRIBE_STRUCT(ComputerInspection, (), (snapshot_id, application, elements, text, truncated, bounds))

// The argument of `computer_snapshot`. Bringing the explicitly selected app
// forward is separate from input control.
struct ComputerSnapshotInput {
  std::string bundle_id;
  bool activate = false;
  bool include_text = false;
  bool operator==(const ComputerSnapshotInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerSnapshotInput, (), (bundle_id, activate, include_text))

struct ComputerSnapshot {
  ComputerApplication application;
  std::string captured_at;
  std::string image;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ComputerBounds bounds;
  std::optional<std::string> text = std::nullopt;
  std::optional<std::string> text_error = std::nullopt;
  bool truncated = false;
};
BOOST_DESCRIBE_STRUCT(ComputerSnapshot, (),
                      (application, captured_at, image, width, height, bounds, text, text_error, truncated))

struct ComputerObservation {
  bool changed = false;
  std::vector<std::string> notifications;
  ComputerInspection inspection;
};
BOOST_DESCRIBE_STRUCT(ComputerObservation, (), (changed, notifications, inspection))

struct ComputerActionResult {
  ComputerApplication application;
  // "opened", "activated", "performed", "valueSet" or "posted"; "posted"
  // means the OS accepted input delivery, not that the app completed a task.
  std::string status;
  std::optional<ComputerInspection> inspection = std::nullopt;
  std::optional<std::string> inspection_error = std::nullopt;
};
BOOST_DESCRIBE_STRUCT(ComputerActionResult, (), (application, status, inspection, inspection_error))

// The readers of the three records the page or the helper hands in. Each
// throws nlohmann's errors, as every argument reader does; the registry turns
// them into its argument error.
//
// Strict: an object with "bundleId" (a string) and optionally the booleans
// "activate" and "includeText" (null refused), no other key; or an array of
// one to three values in that order.
void read_snapshot_input(const support::json::Json& j, ComputerSnapshotInput& value);
// "accessibility" or "screenRecording", or a one-member object naming one of
// them with the value null.
void read_permission_kind(const support::json::Json& j, ComputerPermissionKind& value);
// Lenient: an object whose other members are ignored ("icon" may be missing or
// null), or an array of exactly five values in field order.
void read_application(const support::json::Json& j, ComputerApplication& value);

}  // namespace computer

template <>
struct nlohmann::adl_serializer<computer::ComputerSnapshotInput> {
  template <class J>
  static void to_json(J& j, const computer::ComputerSnapshotInput& value) {
    j = J{{"bundleId", value.bundle_id}, {"activate", value.activate}, {"includeText", value.include_text}};
  }
  template <class J>
  static void from_json(const J& j, computer::ComputerSnapshotInput& value) {
    computer::read_snapshot_input(support::json::Json(j), value);
  }
};

template <>
struct nlohmann::adl_serializer<computer::ComputerPermissionKind> {
  template <class J>
  static void to_json(J& j, computer::ComputerPermissionKind value) {
    j = std::string(support::json::enum_name(value));
  }
  template <class J>
  static void from_json(const J& j, computer::ComputerPermissionKind& value) {
    computer::read_permission_kind(support::json::Json(j), value);
  }
};

template <>
struct nlohmann::adl_serializer<computer::ComputerApplication> {
  template <class J>
  static void to_json(J& j, const computer::ComputerApplication& value) {
    j = J::object();
    j["bundleId"] = value.bundle_id;
    j["name"] = value.name;
    j["running"] = value.running;
    j["foreground"] = value.foreground;
    j["icon"] = value.icon;
  }
  template <class J>
  static void from_json(const J& j, computer::ComputerApplication& value) {
    computer::read_application(support::json::Json(j), value);
  }
};

template <>
struct nlohmann::adl_serializer<computer::ComputerStatus> {
  template <class J>
  static void to_json(J& j, const computer::ComputerStatus& value) {
    j = J::object();
    j["supported"] = value.supported;
    if (value.control_supported) j["controlSupported"] = *value.control_supported;
    j["screenRecording"] = value.screen_recording;
    j["accessibility"] = value.accessibility;
    j["consentRevision"] = value.consent_revision;
    j["desktopSession"] = value.desktop_session;
    j["mainAccessibility"] = value.main_accessibility;
    j["mainScreenRecording"] = value.main_screen_recording;
    j["helper"] = value.helper;
  }
  // Written only: nothing reads a status back.
  template <class J>
  static void from_json(const J&, computer::ComputerStatus&) {
    throw detail::other_error::create(501, "a Computer Use status is never read", nullptr);
  }
};
