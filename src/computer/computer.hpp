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

#include "src/commands/type_doc.hpp"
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
  // Left out of the JSON when unset.
  std::optional<bool> control_supported = std::nullopt;
  bool screen_recording = false;
  bool accessibility = false;
  std::uint32_t consent_revision = 1;
  ComputerDesktopSession desktop_session = ComputerDesktopSession::unavailable;
  std::optional<bool> main_accessibility = std::nullopt;
  std::optional<bool> main_screen_recording = std::nullopt;
  std::optional<ComputerHelperPermissions> helper = std::nullopt;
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

// The argument of `computer_snapshot`.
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
  // "opened", "activated", "performed", "valueSet" or "posted".
  std::string status;
  std::optional<ComputerInspection> inspection = std::nullopt;
  std::optional<std::string> inspection_error = std::nullopt;
};
BOOST_DESCRIBE_STRUCT(ComputerActionResult, (), (application, status, inspection, inspection_error))

// The records the page or the helper hands in are read strictly (their rules
// below the namespace):
//
// ComputerSnapshotInput: an object with "bundleId" (a string) and optionally the
// booleans "activate" and "includeText" (null refused), no other key; or an
// array of one to three values in that order.
// ComputerPermissionKind: "accessibility" or "screenRecording", or a one-member
// object naming one of them with the value null.
// ComputerApplication: lenient, an object whose other members are ignored
// ("icon" may be missing or null), or an array of exactly five values in field
// order.
std::string snapshot_input_words(const support::json::Refusal& refusal);
std::string application_words(const support::json::Refusal& refusal);
inline constexpr std::string_view kSnapshotInputOmissible[] = {"activate", "include_text"};

// What the metadata says of the records beyond their shapes. Every optional
// value may be null; "controlSupported" may be missing, "activate" and
// "includeText" may be omitted, and the snapshot input admits no other member.
inline constexpr type_doc::Field kStatusDoc[] = {
    {.name = "control_supported",
     .documentation = "Some platforms provide read-only capture before native input control.",
     .omissible = true}};
inline constexpr type_doc::Field kSnapshotInputDoc[] = {
    {.name = "activate",
     .documentation = "Bringing the explicitly selected app forward is separate from input control.",
     .omissible = true},
    {.name = "include_text", .omissible = true}};
inline constexpr type_doc::Field kActionResultDoc[] = {
    {.name = "status",
     .documentation = "\"posted\" means the OS accepted input delivery, not that the app completed a task."}};

}  // namespace computer

template <>
inline constexpr type_doc::Type type_doc::of<computer::ComputerStatus> = {.fields = computer::kStatusDoc};
template <>
inline constexpr type_doc::Type type_doc::of<computer::ComputerSnapshotInput> = {
    .fields = computer::kSnapshotInputDoc, .deny_unknown_fields = true};
template <>
inline constexpr type_doc::Type type_doc::of<computer::ComputerActionResult> = {.fields = computer::kActionResultDoc};

template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerSnapshotInput> = {
    .name = "ComputerSnapshotInput",
    .refuse_unknown = true,
    .walk = support::json::Walk::input,
    .sequence = true,
    .sequence_min = 1,
    .omissible = computer::kSnapshotInputOmissible,
    .wording = computer::snapshot_input_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerApplication> = {
    .name = "ComputerApplication", .sequence = true, .sequence_min = 5, .wording = computer::application_words};
template <>
struct support::json::Reader<computer::ComputerPermissionKind> {
  static Status read(const Json& j, computer::ComputerPermissionKind& value);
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
    throw support::json::Refused(
        support::json::fault_text(support::json::Fault::other_error, "a Computer Use status is never read"));
  }
};
