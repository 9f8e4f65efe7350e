// What the desktop pet window exchanges with its pages, and the pure checks on
// it: the payload that the main page syncs (with its tasks, sprite, context
// items and voice record), the snapshot that the pet page reads, the request
// forwarded to the main page, the pet state and the voice lease those read,
// the text rules, the PNG data URL check, the payload validation and the main
// web view's background level.
//
// Readers are strict: a key that is not the record's is refused, null and a
// missing optional key are none, an integer outside its type, a fraction or an
// exponent is refused, an enumeration is one of its lower-case strings. A
// refusal throws a JSON exception whose text names the key or value (the
// command dispatcher turns it into its invalid-arguments error). Writers give
// the keys in field order.
//
// Every function here is pure and runs on any thread; the caller of a State
// view holds the pet state's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "src/commands/named_type.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace companion_window::policy {

using Instant = std::chrono::steady_clock::time_point;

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
  };
  struct Voice {
    std::string token;
    bool active = false;
  };
  struct Mute {
    std::string token;
    bool muted = false;
  };
  struct Output {
    std::string token;
    bool muted = false;
  };
  struct Review {
    std::string token;
  };
  struct Screen {
    std::string token;
  };
  struct Submit {
    std::string token;
    std::string text;
    std::optional<std::vector<std::string>> context = std::nullopt;
    std::optional<std::string> id = std::nullopt;
  };
  struct Layout {
    std::uint16_t height = 0;
  };
  struct Paint {
    std::string image;
  };
  struct Hide {};
  struct Drag {};
  struct Expand {
    bool expanded = false;
  };
  std::variant<Open, Voice, Mute, Output, Review, Screen, Submit, Layout, Paint, Hide, Drag, Expand> value = Hide{};
};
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

// ---- the pet state and the voice lease ----

// The process-wide pet state (one value, behind the pet's lock).
struct State {
  std::string lease;  // empty: no page holds the pet
  std::optional<CompanionWindowPayload> payload = std::nullopt;
  std::optional<Instant> renewed = std::nullopt;
  std::optional<Instant> voice_requested = std::nullopt;
  bool expanded = false;

  // Every field to its empty form.
  void reset() { *this = State{}; }
  // A deep copy of lease, payload and expanded.
  CompanionWindowSnapshot snapshot() const;
  // Views for the pet actions (exact byte comparisons).
  bool task(std::string_view id) const;
  bool context(const std::optional<std::vector<std::string>>& tokens) const;
  bool voice(std::string_view token) const;
  bool voice_review(std::string_view token) const;
  bool voice_screen(std::string_view token) const;
};

// The voice lease (claimed and renewed by the voice mode).
struct VoiceLease {
  std::string lease;
  std::optional<Instant> renewed = std::nullopt;
};

// The voice scope the main page remembers across a recovery.
struct VoiceIntent {
  std::optional<std::string> scope = std::nullopt;
};

// ---- limits and rules ----
inline constexpr std::chrono::seconds kLeaseLifetime{45};
inline constexpr std::chrono::seconds kVoiceLeaseLifetime{90};

// The voice lease is live: held, renewed, and renewed under 90 s ago.
bool live(const VoiceLease& voice, Instant now);
// The remembered voice scope after a call giving `scope` and `enabled` (both
// or neither: a read), or the refusal message (nothing changed).
support::Result<std::optional<std::string>> update(VoiceIntent& intent, const std::optional<std::string>& scope,
                                                   std::optional<bool> enabled);

// The time from `since` to `now`, zero when the clock ran backwards.
std::chrono::nanoseconds elapsed(Instant since, Instant now);
// The lease rule: not empty, byte-equal to state.lease, and renewed absent or
// under 45 s ago.
bool current(const State& state, std::string_view lease, Instant now);

// Single-line text of at most `limit` characters, not blank, no control
// characters (below U+0020, U+007F to U+009F).
bool text(std::string_view value, std::size_t limit);
// The same allowing tab, line feed and carriage return.
bool multiline(std::string_view value, std::size_t limit);
// An instruction submitted from the pet: multi-line, at most 5000 characters.
bool submission(std::string_view value);

// A PNG data URL's decoded bytes, or the refusal message.
support::Result<std::string> png(std::string_view image);
// Width and height from the header of a PNG that png() accepted.
struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
PngSize png_size(std::string_view bytes);

// Nothing for an acceptable payload, else its refusal message.
support::Status validate(const CompanionWindowPayload& payload);

// The main web view's inactive level: 0 no override, 1 throttle, 2 keep running.
int background(const State& state, const VoiceLease& voice, Instant now);

// Whether a web view may use the pet: `main_form` true for the main window's
// page (label "main", any page of the application's origin), false for the pet
// page (label "companion-window", exactly "/companion-window.html", no query,
// no fragment).
bool trusted(std::string_view label, std::string_view window_label, std::string_view url, bool main_form);

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPetLabel = "companion-window";
inline constexpr std::string_view kPetPath = "/companion-window.html";

// ---- strict readers (throw a JSON exception naming the key or value) ----
void read(const support::json::Json& j, CompanionWindowTask& out);
void read(const support::json::Json& j, CompanionSprite& out);
void read(const support::json::Json& j, CompanionContext& out);
void read(const support::json::Json& j, CompanionVoiceLine& out);
void read(const support::json::Json& j, CompanionVoiceSubmission& out);
void read(const support::json::Json& j, CompanionWindowVoice& out);
void read(const support::json::Json& j, CompanionWindowPayload& out);
void read(const support::json::Json& j, CompanionWindowAction& out);
void read(const support::json::Json& j, CompanionWindowRequest& out);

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

}  // namespace companion_window::policy

template <>
inline constexpr auto support::json::key_style<companion_window::policy::CompanionWindowPayload> =
    support::json::KeyStyle::exact;
template <>
inline constexpr auto support::json::key_style<companion_window::policy::CompanionWindowVoice> =
    support::json::KeyStyle::exact;

// The records travel through their strict readers and ordered writers (a full
// specialisation each, ahead of the generic one for described records).
#define ORVELLA_PET_RECORD_JSON(T)                                    \
  template <>                                                         \
  struct nlohmann::adl_serializer<companion_window::policy::T> {      \
    template <class J>                                                \
    static void to_json(J& j, const companion_window::policy::T& v) { \
      j = J(companion_window::policy::write(v));                      \
    }                                                                 \
    template <class J>                                                \
    static void from_json(const J& j, companion_window::policy::T& v) { \
      companion_window::policy::read(support::json::Json(j), v);      \
    }                                                                 \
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
struct nlohmann::adl_serializer<companion_window::policy::CompanionWindowSnapshot> {
  template <class J>
  static void to_json(J& j, const companion_window::policy::CompanionWindowSnapshot& value) {
    j = J(companion_window::policy::write(value));
  }
};
