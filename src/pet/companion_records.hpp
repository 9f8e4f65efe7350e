// What the desktop pet window exchanges with its pages: the payload that the
// main page syncs (with its tasks, sprite, context items and voice record),
// the snapshot that the pet page reads, the pet page's actions and the request
// forwarded to the main page, with their strict readers and ordered writers.
//
// The records are read by support::json::read with the rules below: a key
// that is not the record's is refused before any member is read, null and a
// missing optional key are none, an integer outside its type, a fraction or an
// exponent is refused, an enumeration is one of its lower-case strings. A
// refusal's text names the key or value in the pet's own words (the command
// dispatcher turns it into its invalid-arguments error). Writers give the keys
// in field order. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "src/commands/named_type.hpp"
#include "support/json.hpp"

namespace companion_records {

// ---- enumerations (wire strings are the enumerator names) ----
enum class CompanionWindowTaskState { attention, working, retrying, idle };
BOOST_DESCRIBE_ENUM(CompanionWindowTaskState, attention, working, retrying, idle)
enum class CompanionContextKind { project, session, tool, panel };
BOOST_DESCRIBE_ENUM(CompanionContextKind, project, session, tool, panel)
enum class CompanionVoiceState { idle, connecting, listening, speaking, suspended, error };
BOOST_DESCRIBE_ENUM(CompanionVoiceState, idle, connecting, listening, speaking, suspended, error)
enum class CompanionVoiceRole { user, assistant, status };
BOOST_DESCRIBE_ENUM(CompanionVoiceRole, user, assistant, status)
enum class CompanionVoiceSubmissionState { connecting, sent, failed };
BOOST_DESCRIBE_ENUM(CompanionVoiceSubmissionState, connecting, sent, failed)

// ---- records (members in wire order; keys are the member names) ----
struct CompanionWindowTask {
  std::string id;
  std::string title;
  CompanionWindowTaskState state = CompanionWindowTaskState::idle;
  std::string label;
  bool operator==(const CompanionWindowTask&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompanionWindowTask, (), (id, title, state, label))

struct CompanionSprite {
  std::uint8_t columns = 0;
  std::uint8_t rows = 0;
  std::uint8_t frames = 0;
  std::uint8_t fps = 0;
  bool operator==(const CompanionSprite&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompanionSprite, (), (columns, rows, frames, fps))

struct CompanionContext {
  std::string token;
  CompanionContextKind kind = CompanionContextKind::project;
  std::string label;
  std::optional<std::string> detail = std::nullopt;
  bool operator==(const CompanionContext&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompanionContext, (), (token, kind, label, detail))

struct CompanionVoiceLine {
  std::string id;
  CompanionVoiceRole role = CompanionVoiceRole::user;
  std::string text;
  bool operator==(const CompanionVoiceLine&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompanionVoiceLine, (), (id, role, text))

struct CompanionVoiceSubmission {
  std::string id;
  CompanionVoiceSubmissionState state = CompanionVoiceSubmissionState::connecting;
  bool operator==(const CompanionVoiceSubmission&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompanionVoiceSubmission, (), (id, state))

struct CompanionWindowVoice {
  std::string token;
  std::string label;
  bool active = false;
  std::optional<CompanionVoiceState> state = std::nullopt;
  std::optional<bool> muted = std::nullopt;
  std::optional<bool> outputMuted = std::nullopt;
  std::optional<std::vector<CompanionVoiceLine>> transcript = std::nullopt;
  std::optional<std::string> attention = std::nullopt;
  std::optional<std::uint8_t> working = std::nullopt;
  std::optional<bool> screen = std::nullopt;
  std::optional<CompanionVoiceSubmission> submission = std::nullopt;
  bool operator==(const CompanionWindowVoice&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompanionWindowVoice, (),
                      (token, label, active, state, muted, outputMuted, transcript, attention, working, screen,
                       submission))

struct CompanionWindowPayload {
  std::string selected;
  std::string name;
  std::optional<std::string> locale = std::nullopt;
  std::uint16_t size = 0;
  std::optional<std::string> image = std::nullopt;
  std::optional<CompanionSprite> sprite = std::nullopt;
  std::vector<CompanionWindowTask> tasks = {};
  std::optional<std::string> currentTaskID = std::nullopt;
  std::optional<CompanionWindowVoice> voice = std::nullopt;
  std::optional<std::vector<CompanionContext>> context = std::nullopt;
  bool operator==(const CompanionWindowPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompanionWindowPayload, (),
                      (selected, name, locale, size, image, sprite, tasks, currentTaskID, voice, context))

// What the pet page reads, and what the change event and the native surface
// carry: written only, never read back.
struct CompanionWindowSnapshot {
  std::string lease;
  std::optional<CompanionWindowPayload> payload = std::nullopt;
  bool expanded = false;
  bool operator==(const CompanionWindowSnapshot&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompanionWindowSnapshot, (), (lease, payload, expanded))

// What the pet page did: one of twelve kinds, tagged on the wire by "type"
// (the kind's name in lower case), fields in the order written here.
struct CompanionWindowAction {
  struct Open {
    std::string taskID;
    BOOST_DESCRIBE_CLASS(Open, (), (taskID), (), ())
  };
  struct Voice {
    std::string token;
    bool active = false;
    BOOST_DESCRIBE_CLASS(Voice, (), (token, active), (), ())
  };
  struct Mute {
    std::string token;
    bool muted = false;
    BOOST_DESCRIBE_CLASS(Mute, (), (token, muted), (), ())
  };
  struct Output {
    std::string token;
    bool muted = false;
    BOOST_DESCRIBE_CLASS(Output, (), (token, muted), (), ())
  };
  struct Review {
    std::string token;
    BOOST_DESCRIBE_CLASS(Review, (), (token), (), ())
  };
  struct Screen {
    std::string token;
    BOOST_DESCRIBE_CLASS(Screen, (), (token), (), ())
  };
  struct Submit {
    std::string token;
    std::string text;
    std::optional<std::vector<std::string>> context = std::nullopt;
    std::optional<std::string> id = std::nullopt;
    BOOST_DESCRIBE_CLASS(Submit, (), (token, text, context, id), (), ())
  };
  struct Layout {
    std::uint16_t height = 0;
    BOOST_DESCRIBE_CLASS(Layout, (), (height), (), ())
  };
  struct Paint {
    std::string image;
    BOOST_DESCRIBE_CLASS(Paint, (), (image), (), ())
  };
  struct Hide {
    BOOST_DESCRIBE_CLASS(Hide, (), (), (), ())
  };
  struct Drag {
    BOOST_DESCRIBE_CLASS(Drag, (), (), (), ())
  };
  struct Expand {
    bool expanded = false;
    BOOST_DESCRIBE_CLASS(Expand, (), (expanded), (), ())
  };
  using Variant = std::variant<Open, Voice, Mute, Output, Review, Screen, Submit, Layout, Paint, Hide, Drag, Expand>;
  Variant value = Hide{};
};
// The kinds' wire names, in the variant's order.
inline constexpr std::string_view kActionTypes[] = {"open",   "voice",  "mute",  "output", "review", "screen",
                                                    "submit", "layout", "paint", "hide",   "drag",   "expand"};
// The hide action, {"type": "hide"}.
CompanionWindowAction hide_action();
// The wire name of the action's kind ("open" ... "expand").
std::string_view action_type(const CompanionWindowAction& action);

// A pet request forwarded to the main page: {"lease", "action"}.
struct CompanionWindowRequest {
  std::string lease;
  CompanionWindowAction action;
};
BOOST_DESCRIBE_STRUCT(CompanionWindowRequest, (), (lease, action))

// ---- the words of a refusal ----
// A record's: the key, value or record at fault, "missing field" for a
// required key that is absent or null.
std::string record_words(const support::json::Refusal& refusal);
// An action kind's fields: as a record's, its keys listed after "type".
std::string kind_words(const support::json::Refusal& refusal);
// The action's "type": a record's words, but a null type is mistyped.
std::string action_words(const support::json::Refusal& refusal);

// ---- writers (keys in field order) ----
support::json::OrderedJson write(const CompanionWindowTask& value);
support::json::OrderedJson write(const CompanionSprite& value);
support::json::OrderedJson write(const CompanionContext& value);
support::json::OrderedJson write(const CompanionVoiceLine& value);
support::json::OrderedJson write(const CompanionVoiceSubmission& value);
support::json::OrderedJson write(const CompanionWindowVoice& value);
support::json::OrderedJson write(const CompanionWindowPayload& value);
support::json::OrderedJson write(const CompanionWindowSnapshot& value);
support::json::OrderedJson write(const CompanionWindowAction& value);
support::json::OrderedJson write(const CompanionWindowRequest& value);

}  // namespace companion_records

template <>
inline constexpr auto support::json::key_style<companion_records::CompanionWindowPayload> =
    support::json::KeyStyle::exact;
template <>
inline constexpr auto support::json::key_style<companion_records::CompanionWindowVoice> =
    support::json::KeyStyle::exact;

// Every record refuses other keys, before any member is read; only Hide and
// Drag ignore keys besides "type".
#define ORVELLA_PET_RULES(T, name_, words)                                                          \
  template <>                                                                                       \
  inline constexpr support::json::RecordRules support::json::record_rules<companion_records::T> = { \
      .name = name_, .refuse_unknown = true, .unknown_first = true, .wording = companion_records::words};
ORVELLA_PET_RULES(CompanionWindowTask, "CompanionWindowTask", record_words)
ORVELLA_PET_RULES(CompanionSprite, "CompanionSprite", record_words)
ORVELLA_PET_RULES(CompanionContext, "CompanionContext", record_words)
ORVELLA_PET_RULES(CompanionVoiceLine, "CompanionVoiceLine", record_words)
ORVELLA_PET_RULES(CompanionVoiceSubmission, "CompanionVoiceSubmission", record_words)
ORVELLA_PET_RULES(CompanionWindowVoice, "CompanionWindowVoice", record_words)
ORVELLA_PET_RULES(CompanionWindowPayload, "CompanionWindowPayload", record_words)
ORVELLA_PET_RULES(CompanionWindowRequest, "CompanionWindowRequest", record_words)
ORVELLA_PET_RULES(CompanionWindowAction::Open, "Open", kind_words)
ORVELLA_PET_RULES(CompanionWindowAction::Voice, "Voice", kind_words)
ORVELLA_PET_RULES(CompanionWindowAction::Mute, "Mute", kind_words)
ORVELLA_PET_RULES(CompanionWindowAction::Output, "Output", kind_words)
ORVELLA_PET_RULES(CompanionWindowAction::Review, "Review", kind_words)
ORVELLA_PET_RULES(CompanionWindowAction::Screen, "Screen", kind_words)
ORVELLA_PET_RULES(CompanionWindowAction::Submit, "Submit", kind_words)
ORVELLA_PET_RULES(CompanionWindowAction::Layout, "Layout", kind_words)
ORVELLA_PET_RULES(CompanionWindowAction::Paint, "Paint", kind_words)
ORVELLA_PET_RULES(CompanionWindowAction::Expand, "Expand", kind_words)
#undef ORVELLA_PET_RULES
template <>
inline constexpr support::json::RecordRules
    support::json::record_rules<companion_records::CompanionWindowAction::Hide> = {
        .name = "Hide", .wording = companion_records::kind_words};
template <>
inline constexpr support::json::RecordRules
    support::json::record_rules<companion_records::CompanionWindowAction::Drag> = {
        .name = "Drag", .wording = companion_records::kind_words};
template <>
inline constexpr support::json::RecordRules
    support::json::record_rules<companion_records::CompanionWindowAction::Variant> = {
        .name = "CompanionWindowAction", .wording = companion_records::action_words};
template <>
inline constexpr std::span<const std::string_view>
    support::json::variant_tags<companion_records::CompanionWindowAction::Variant> = companion_records::kActionTypes;
template <>
struct support::json::Reader<companion_records::CompanionWindowAction> {
  static Status read(const Json& j, companion_records::CompanionWindowAction& value) {
    return read_into(j, value.value);
  }
};
// A null action is a missing one.
template <>
struct support::json::Reader<companion_records::CompanionWindowRequest> {
  static Status read(const Json& j, companion_records::CompanionWindowRequest& value) {
    if (const auto action = j.is_object() ? j.find("action") : j.end(); action != j.end() && action->is_null()) {
      Json rest = j;
      rest.erase("action");
      return read_members(rest, value);
    }
    return read_members(j, value);
  }
};

// The records are written by their ordered writers (a full specialisation
// each, ahead of the generic one for described records).
#define ORVELLA_PET_RECORD_JSON(T)                                                                            \
  template <>                                                                                                 \
  struct nlohmann::adl_serializer<companion_records::T> : support::json::ReadStrictly<companion_records::T> { \
    template <class J>                                                                                        \
    static void to_json(J& j, const companion_records::T& v) {                                                \
      j = J(companion_records::write(v));                                                                     \
    }                                                                                                         \
  };
ORVELLA_PET_RECORD_JSON(CompanionWindowTask)
ORVELLA_PET_RECORD_JSON(CompanionSprite)
ORVELLA_PET_RECORD_JSON(CompanionContext)
ORVELLA_PET_RECORD_JSON(CompanionVoiceLine)
ORVELLA_PET_RECORD_JSON(CompanionVoiceSubmission)
ORVELLA_PET_RECORD_JSON(CompanionWindowVoice)
ORVELLA_PET_RECORD_JSON(CompanionWindowPayload)
ORVELLA_PET_RECORD_JSON(CompanionWindowAction)
ORVELLA_PET_RECORD_JSON(CompanionWindowRequest)
#undef ORVELLA_PET_RECORD_JSON

template <>
struct nlohmann::adl_serializer<companion_records::CompanionWindowSnapshot> {
  template <class J>
  static void to_json(J& j, const companion_records::CompanionWindowSnapshot& value) {
    j = J(companion_records::write(value));
  }
};
