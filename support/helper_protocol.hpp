// The line protocol between the application and its Computer Use helper: one
// JSON object per line on two channels, the action channel (the helper's
// standard input and output) and the control channel (a socket). Both programs
// compile this one source: the application writes requests and reads replies
// and events, the helper reads requests and writes replies and events.
//
//   auto line = TRY(helper_protocol::request_line(1, "control.sync", {{"paused", true}}, 0));
//   helper_protocol::ClientLines lines(fd, helper_protocol::Channel::control);
//   auto message = TRY(helper_protocol::interpret(TRY(lines.next())));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace support::helper_protocol {

using Json = nlohmann::json;

enum class Channel { action, control };

// A request whose JSON text is this long or longer is not sent.
inline constexpr std::size_t kRequestTextLimit = 50'331'648;
// The application reads lines of at most this many bytes, line feed included;
// the helper stops when more bytes than this wait unread.
inline constexpr std::size_t kActionLineLimit = 50'331'648;
inline constexpr std::size_t kControlLineLimit = 131'072;
// The helper drops a message whose JSON text is longer.
inline constexpr std::size_t kHelperMessageLimit = 50'331'647;
// The helper reads in chunks of at most this size.
inline constexpr std::size_t kHelperReadChunk = 65'536;
// An envelope's epoch lies below 2^53.
inline constexpr std::uint64_t kEpochLimit = std::uint64_t{1} << 53;

inline constexpr std::string_view kTooLarge = "Computer Use request is too large";
inline constexpr std::string_view kInvalidRequest = "Invalid Computer Use request";
inline constexpr std::string_view kRequestFailed = "Computer Use request failed";
inline constexpr std::string_view kUnknownOperation = "Unknown Computer Use operation";

std::size_t line_limit(Channel channel);

// ---- the actions ----
//
// One row per action, declared here once for both programs: its name, the
// channel it travels on, where the helper runs it (on the channel's reader or
// on one of its two serial queues), the gate it passes there, and the records
// of its payload and of its result. The results the helper's capture and
// previews window answer ("capture.request", "preview.request") travel as JSON.

enum class Queue { reader, actions, capture };

enum class Gate {
  none,
  // Control open, not paused, the envelope's epoch the control epoch.
  control,
  // The previews scope ("owner" and "revision") the one in force; showing
  // needs current control.
  preview_scope,
  // The capture epoch's rules and, for a start, the scope, control and Screen
  // Recording.
  capture,
};

struct ActionRow {
  std::string_view name;
  Channel channel;
  Queue queue;
  Gate gate;
};

template <class Request, class Result>
struct Action : ActionRow {
  using request_type = Request;
  using result_type = Result;
};

// A payload or result without members: {}.
struct Empty {};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

// "control.sync": the decision and whether a resume brings sharing back.
struct ControlSync {
  bool paused = true;
  bool resume_sharing = false;
};
BOOST_DESCRIBE_STRUCT(ControlSync, (), (paused, resume_sharing))

// The control decision in force.
struct ControlState {
  bool paused = true;
  std::uint64_t epoch = 0;
};
BOOST_DESCRIBE_STRUCT(ControlState, (), (paused, epoch))

// "preview.scope": whose previews may show (no owner: nobody's).
struct PreviewScope {
  std::optional<std::string> owner;
  std::uint64_t revision = 0;
};
BOOST_DESCRIBE_STRUCT(PreviewScope, (), (owner, revision))

enum class PermissionKind { screenRecording, accessibility };
BOOST_DESCRIBE_ENUM(PermissionKind, screenRecording, accessibility)

// "permissions.request": the permission to ask the user for.
struct PermissionRequest {
  PermissionKind kind = PermissionKind::screenRecording;
};
BOOST_DESCRIBE_STRUCT(PermissionRequest, (), (kind))

// The helper's status ("permissions.status" and "permissions.request").
struct HelperStatus {
  bool screen_recording = false;
  bool accessibility = false;
  bool paused = true;
  std::uint64_t epoch = 0;
  std::int64_t process_id = 0;
  std::string name;
  int protocol = 0;
};
BOOST_DESCRIBE_STRUCT(HelperStatus, (), (screen_recording, accessibility, paused, epoch, process_id, name, protocol))

// "picker.configure": whether the system's window picker is offered, for which
// applications, and under which capture epoch and previews scope (no owner:
// nobody's). The helper decides "enabled" again under its own gate.
struct PickerConfiguration {
  bool enabled = false;
  bool all_apps = false;
  std::vector<std::string> allowed_apps;
  std::string own_bundle;
  std::uint64_t capture_epoch = 0;
  std::optional<std::string> owner;
  std::uint64_t scope_revision = 0;
};
BOOST_DESCRIBE_STRUCT(PickerConfiguration, (),
                      (enabled, all_apps, allowed_apps, own_bundle, capture_epoch, owner, scope_revision))

// ---- "input.act" and "input.marker": input for the target window ----
//
// The application names the window it checked, as the window list showed it,
// and the helper checks it again before it posts anything. A coordinate or a
// launch time that is not finite travels as null.

// A pointer or keyboard gesture; coordinates are global screen points.
struct InputClick {
  double x = 0;
  double y = 0;
  bool right = false;  // false: the left button
};
BOOST_DESCRIBE_STRUCT(InputClick, (), (x, y, right))

struct InputMove {
  double x = 0;
  double y = 0;
  std::optional<std::uint32_t> duration_ms;
};
BOOST_DESCRIBE_STRUCT(InputMove, (), (x, y, duration_ms))

struct InputDrag {
  double from_x = 0;
  double from_y = 0;
  double to_x = 0;
  double to_y = 0;
  std::optional<std::uint32_t> duration_ms;
};
BOOST_DESCRIBE_STRUCT(InputDrag, (), (from_x, from_y, to_x, to_y, duration_ms))

struct InputType {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(InputType, (), (text))

struct InputKey {
  std::string key;
  std::vector<std::string> modifiers;
};
BOOST_DESCRIBE_STRUCT(InputKey, (), (key, modifiers))

struct InputScroll {
  double x = 0;
  double y = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};
BOOST_DESCRIBE_STRUCT(InputScroll, (), (x, y, dx, dy))

// The gesture as one object: {"type": <tag>, ...the gesture's members},
// "durationMs" always (null when not given).
struct InputAction {
  std::variant<InputClick, InputMove, InputDrag, InputType, InputKey, InputScroll> value;
};
inline constexpr std::string_view kInputActionTags[] = {"click", "move", "drag", "type", "key", "scroll"};
void to_json(Json& j, const InputAction& action);

// A window's frame in the window list.
struct InputBounds {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
};
BOOST_DESCRIBE_STRUCT(InputBounds, (), (x, y, width, height))

struct InputPoint {
  std::optional<double> x;
  std::optional<double> y;
};
BOOST_DESCRIBE_STRUCT(InputPoint, (), (x, y))

// "input.act": the gesture, the window's frame as the first look found it
// (null without a window), the application's identifier, its launch time in
// seconds since 1970, its process, whether the application must be in front,
// and the window's number (null without a window).
struct InputAct {
  InputAction action;
  std::optional<InputBounds> bounds;
  std::string bundle_id;
  std::optional<double> launch;
  std::int32_t pid = 0;
  bool strict_focus = false;
  std::optional<std::uint32_t> window_id;
};
BOOST_DESCRIBE_STRUCT(InputAct, (), (action, bounds, bundle_id, launch, pid, strict_focus, window_id))

// The helper's answer to "input.act": {"status": "posted"}.
struct InputPosted {
  std::string status = "posted";
};
BOOST_DESCRIBE_STRUCT(InputPosted, (), (status))

// "input.marker": where the action marker shows, in the window it belongs to.
struct InputMarker {
  InputBounds bounds;
  std::string bundle_id;
  std::optional<double> launch;
  std::int32_t pid = 0;
  InputPoint point;
  std::uint32_t window_id = 0;
};
BOOST_DESCRIBE_STRUCT(InputMarker, (), (bounds, bundle_id, launch, pid, point, window_id))

// The number as the input wire carries it: itself when finite, else none (null).
std::optional<double> input_number(double value);

// ---- "capture.request": the capture of the shared window ----

// What the application asks of the capture ("start", "summary", "stop", ...)
// under `capture_epoch`: the window and the application it belongs to, the
// capture epoch and process the choice was made under, and the previews
// scope; every member null when the action takes none.
struct CaptureTargetRequest {
  std::string action;
  std::optional<std::uint32_t> window_id;
  std::optional<std::string> bundle_id;
  std::optional<std::uint64_t> expected_epoch;
  std::optional<std::int32_t> expected_pid;
  std::uint64_t capture_epoch = 0;
  std::optional<std::string> owner;
  std::optional<std::uint64_t> scope_revision;
};
BOOST_DESCRIBE_STRUCT(CaptureTargetRequest, (),
                      (action, window_id, bundle_id, expected_epoch, expected_pid, capture_epoch, owner,
                       scope_revision))

// "inspect": a frame of the capture of `expected_epoch`, and nothing else.
struct CaptureInspection {
  std::string action = "inspect";
  std::uint64_t capture_epoch = 0;
  std::uint64_t expected_epoch = 0;
};
BOOST_DESCRIBE_STRUCT(CaptureInspection, (), (action, capture_epoch, expected_epoch))

// One capture request, written as the record it holds.
struct CaptureRequest {
  std::variant<CaptureTargetRequest, CaptureInspection> value;
};
void to_json(Json& j, const CaptureRequest& request);

// ---- "preview.request": the previews panel ----

// One card: a window offered for sharing, with a frame of it as a PNG data
// URL and a message the helper carries without reading it.
struct PreviewCard {
  std::string id;
  std::string bundle;
  std::string title;
  std::optional<std::string> image;
  std::optional<std::string> message;
};
BOOST_DESCRIBE_STRUCT(PreviewCard, (), (id, bundle, title, image, message))

// Where the panel is placed: the window system's number for the main window.
struct PreviewAnchor {
  std::uint64_t main = 0;
};
BOOST_DESCRIBE_STRUCT(PreviewAnchor, (), (main))

// The cards of `owner` under the scope's `revision`, whether the panel shows,
// and the anchor (null while the main window has no number).
struct PreviewRequest {
  std::optional<std::string> owner;
  bool visible = false;
  bool busy = false;
  std::string locale;
  std::string selected;
  std::vector<PreviewCard> windows;
  std::uint64_t revision = 0;
  std::optional<PreviewAnchor> anchor;
};
BOOST_DESCRIBE_STRUCT(PreviewRequest, (), (owner, visible, busy, locale, selected, windows, revision, anchor))

inline constexpr Action<ControlSync, ControlState> kControlSync{
    {"control.sync", Channel::control, Queue::reader, Gate::none}};
inline constexpr Action<PreviewScope, PreviewScope> kPreviewScope{
    {"preview.scope", Channel::control, Queue::reader, Gate::none}};
inline constexpr Action<Empty, HelperStatus> kPermissionsStatus{
    {"permissions.status", Channel::action, Queue::reader, Gate::none}};
inline constexpr Action<PermissionRequest, HelperStatus> kPermissionsRequest{
    {"permissions.request", Channel::action, Queue::reader, Gate::none}};
inline constexpr Action<Empty, Empty> kShutdown{{"shutdown", Channel::control, Queue::reader, Gate::none}};
inline constexpr Action<CaptureRequest, Json> kCaptureRequest{
    {"capture.request", Channel::action, Queue::capture, Gate::capture}};
inline constexpr Action<PickerConfiguration, Empty> kPickerConfigure{
    {"picker.configure", Channel::action, Queue::reader, Gate::capture}};
inline constexpr Action<PreviewRequest, Json> kPreviewRequest{
    {"preview.request", Channel::action, Queue::capture, Gate::preview_scope}};
inline constexpr Action<InputAct, InputPosted> kInputAct{
    {"input.act", Channel::action, Queue::actions, Gate::control}};
inline constexpr Action<InputMarker, Empty> kInputMarker{
    {"input.marker", Channel::action, Queue::actions, Gate::control}};

inline constexpr const ActionRow* kActions[] = {
    &kControlSync,    &kPreviewScope,    &kPermissionsStatus, &kPermissionsRequest, &kShutdown,
    &kCaptureRequest, &kPickerConfigure, &kPreviewRequest,    &kInputAct,           &kInputMarker,
};

// Every action has one row (checked when this header compiles).
constexpr bool actions_unique() {
  for (std::size_t first = 0; first < std::size(kActions); ++first)
    for (std::size_t second = first + 1; second < std::size(kActions); ++second)
      if (kActions[first]->name == kActions[second]->name) return false;
  return true;
}
static_assert(actions_unique(), "an action has two rows");

// The row of an action, or null for a name without one.
constexpr const ActionRow* find_action(std::string_view name) {
  for (const auto* row : kActions)
    if (row->name == name) return row;
  return nullptr;
}

// A record as the JSON of a payload or result.
template <class T>
Json payload_of(const T& record) {
  if constexpr (std::is_same_v<T, Json>)
    return record;
  else
    return Json(record);
}

// The actions with a row on the control channel ("control.sync",
// "preview.scope" and "shutdown") travel there, every other action on the
// action channel.
bool is_control_action(std::string_view action);
inline Channel channel_of(std::string_view action) {
  return is_control_action(action) ? Channel::control : Channel::action;
}

// ---- the helper's events ----
//
// Lines the helper writes without being asked: {"event": <name>, ...the
// record's members}. One row per event, declared here once for both
// programs: its name, the channel it travels on and its record.

template <class Record>
struct EventRow {
  using record_type = Record;
  std::string_view name;
  Channel channel;
};

// "sharingSelected": a window was picked in the system picker; the payload is
// the picker's selection as the picker wrote it (null when the event carried none).
struct SharingSelected {
  Json payload;
};
BOOST_DESCRIBE_STRUCT(SharingSelected, (), (payload))

// "sharingStopped": the user stopped sharing; the capture epoch that began
// then and the control epoch in force.
struct SharingStopped {
  std::uint64_t epoch = 0;
  std::optional<std::uint64_t> control_epoch;
};
BOOST_DESCRIBE_STRUCT(SharingStopped, (), (epoch, control_epoch))

// "sharingInvalidated": a control change ended the capture; the capture epoch
// that began then.
struct SharingInvalidated {
  std::uint64_t epoch = 0;
};
BOOST_DESCRIBE_STRUCT(SharingInvalidated, (), (epoch))

inline constexpr EventRow<SharingSelected> kSharingSelected{"sharingSelected", Channel::action};
inline constexpr EventRow<SharingStopped> kSharingStopped{"sharingStopped", Channel::control};
inline constexpr EventRow<SharingInvalidated> kSharingInvalidated{"sharingInvalidated", Channel::control};

// The event as the message the helper writes.
template <class Record>
Json event_message(const EventRow<Record>& row, const Record& record) {
  Json message(record);
  message["event"] = row.name;
  return message;
}

using HelperEvent = std::variant<SharingSelected, SharingStopped, SharingInvalidated>;

// A line from the helper that is not a reply, as the event it names: nothing
// for a value that is not an object or names no event of a row. An epoch that
// is not written as an unsigned integer reads as 0, a control epoch as none.
std::optional<HelperEvent> read_event(const Json& value);

// ---- the start of a connection ----
//
// Before it reads a request the helper makes sure that the process on the
// other end of its control socket is its parent, the program it has just
// checked: its first line there is a one-time challenge,
// {"challenge":"<32 random bytes, base64url>"}, and the parent's first line
// back must be that same line. The kernel names the sender of every byte the
// helper reads of the answer (SO_PASSCRED); a byte from any other process, a
// different line or no answer in time refuses the start. The challenge is
// made after the parent check, so nothing that a process sent before it
// became the checked program can answer it.

// A greeting line is at most this long, line feed included.
inline constexpr std::size_t kGreetingLimit = 128;
// Each side waits this long for the other side's greeting line.
inline constexpr std::chrono::seconds kGreetingWait{10};

// A fresh challenge line (line feed included); fails only without system randomness.
Result<Secret> challenge_line();
// Whether `line` (line feed included) has the form of a challenge line.
bool is_challenge_line(std::string_view line);

// The helper's side: sends a fresh challenge on the control socket and takes
// `parent`'s answer within `limit`. It reads the answer one byte at a time, so
// the requests behind it stay for the channel's reader.
Status greet_parent(int control_fd, pid_t parent, std::chrono::milliseconds limit);

// The application's side: reads the helper's challenge line on the control
// socket until `clock` reads `deadline` and sends the same line back.
Status answer_greeting(int control_fd, const Clock& clock, Clock::Monotonic deadline);

// ---- the application's side ----

// The request as one line: compact JSON with every object's keys in byte
// order, then a line feed. Fails with kInvalidRequest when it cannot be
// encoded and with kTooLarge when its JSON text reaches kRequestTextLimit.
Result<std::string> request_line(std::uint64_t id, std::string_view action, const Json& payload, std::uint64_t epoch);

// A JSON number written as an integer, not negative: an unsigned integer as
// the application reads one.
std::optional<std::uint64_t> written_unsigned(const Json& value);

struct Reply {
  std::uint64_t id;
  Result<Json> outcome;  // the result (null when absent), or the error text
};
struct Event {
  Json value;  // anything that is not a reply, routed by its "event" name
};
using Incoming = std::variant<Reply, Event>;

// One line read from the helper, line feed included. Fails when it is not one
// JSON value (an empty line included); the link then ends.
Result<Incoming> interpret(std::string_view line);

// Lines from one of the helper's channels through an 8 KiB buffer: each up to
// and including its line feed, at most the channel's limit. The end of the
// stream, a read error, a longer line and a last line cut off by the end are
// errors; after one the reader is spent.
class ClientLines {
 public:
  ClientLines(int fd, Channel channel);
  Result<std::string> next();

 private:
  int fd_;
  std::size_t limit_;
  std::string buffer_;  // bytes read and not yet handed out
  std::size_t scanned_ = 0;
};

// ---- the helper's side ----

// Bytes read from one channel and not yet consumed as lines. Append a chunk,
// then take the complete lines; more than the channel's limit waiting unread
// stops the helper, even when the chunk completes a line.
class HelperLines {
 public:
  explicit HelperLines(Channel channel);
  // Fails when more than the limit is now buffered.
  Status append(std::string_view chunk);
  // The next complete line without its line feed, or nothing.
  std::optional<std::string> take();

 private:
  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;    // the first byte not yet taken
  std::size_t scanned_ = 0;  // bytes before this hold no line feed after start_
};

// A request as the helper accepts it.
struct Envelope {
  std::uint64_t id;
  std::string action;
  std::uint64_t epoch;
  Json payload;  // an object
};

// A number that converts exactly to an unsigned 64-bit integer (7 and 7.0),
// as the helper reads one.
std::optional<std::uint64_t> exact_unsigned(const Json& value);

// Checks one line (without its line feed) received on `channel`: one JSON
// object and nothing else (no NUL byte behind it) with an unsigned "id", a
// string "action", an unsigned "epoch" below 2^53 and an object "payload"; on
// the control channel only the three control actions, on the action channel
// every other action. Any failure stops the helper without a reply; the text
// says why.
Result<Envelope> check_request(std::string_view line, Channel channel);

// The helper's replies.
Json success(std::uint64_t id, Json result);
Json failure(std::uint64_t id, std::string_view error);

// A message as the line the helper writes (JSON text and line feed), or
// nothing when it cannot be encoded or is longer than kHelperMessageLimit.
std::optional<std::string> message_line(const Json& message);

}  // namespace support::helper_protocol
