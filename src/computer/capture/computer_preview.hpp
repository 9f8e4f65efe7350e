// The application previews the helper draws over the main window: the command
// `computer_preview`, through which the page hands the helper the cards it
// wants shown and collects what the user did with them (select, close, open).
//
// Before anything reaches the helper the command checks, in order: the calling
// page (its row's `computer_access` rule), the payload's limits (`validate`),
// the live-sharing scope (owner, scope revision, the user's stop: out of scope the answer is an
// empty list and nothing is sent), and each card's application for Appshots
// (the previews are hidden before a refusal is answered). `bridge` then asks the
// main thread for the main window's number (the "anchor", at most 2 s on the
// application's clock) and sends "preview.request" to the helper.
//
//   auto events = computer::preview::bridge(app, payload, revision);
//
// `bridge` and `hide` are tasks that await the main thread's answer (at most
// 2 s) and then the helper (up to 45 s); no thread waits for either. The module
// keeps no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace computer::preview {

// One card (unknown keys are refused when read).
struct ComputerPreviewItem {
  std::string id;
  std::string bundle;
  std::string title;
  // A frame of the window as a PNG data URL.
  std::optional<std::string> image = std::nullopt;
  // Carried to the helper, which does not read it.
  std::optional<std::string> message = std::nullopt;
  bool operator==(const ComputerPreviewItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerPreviewItem, (), (id, bundle, title, image, message))

// The command's argument (unknown keys are refused when read; "owner",
// "locale", "image" and "message" may be absent).
struct ComputerPreviewPayload {
  std::optional<std::string> owner = std::nullopt;
  bool visible = false;
  bool busy = false;
  std::string locale = {};
  std::string selected = {};
  std::vector<ComputerPreviewItem> windows = {};
  bool operator==(const ComputerPreviewPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerPreviewPayload, (), (owner, visible, busy, locale, selected, windows))

// One thing the user did with a card, as the helper reports it ("action" is
// "select", "close" or "open"; other keys are ignored when read).
struct ComputerPreviewEvent {
  std::string id;
  std::string action;
  bool operator==(const ComputerPreviewEvent&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerPreviewEvent, (), (id, action))

// Limits of a payload, in bytes of UTF-8.
inline constexpr std::size_t kMaxLocale = 32;
inline constexpr std::size_t kMaxWindows = 8;
inline constexpr std::size_t kMaxId = 512;
inline constexpr std::size_t kMaxTitle = 512;
inline constexpr std::size_t kMaxImage = 5'400'000;
inline constexpr std::size_t kMaxMessage = 2000;
inline constexpr std::string_view kPngPrefix = "data:image/png;base64,";
// How long `bridge` waits for the main thread's anchor.
inline constexpr std::chrono::seconds kAnchorWait{2};

inline constexpr std::string_view kBadLocale = "Invalid preview language";
inline constexpr std::string_view kTooMany = "At most eight application previews can be shown";
inline constexpr std::string_view kBadIdentity = "Invalid preview identity";
inline constexpr std::string_view kBadFrame = "Invalid preview frame";
inline constexpr std::string_view kLongMessage = "Preview message is too long";
inline constexpr std::string_view kBadState = "Invalid preview state";
inline constexpr std::string_view kNoWindow = "The main application window is unavailable";
inline constexpr std::string_view kWindowSilent = "The main application window did not respond";
inline constexpr std::string_view kBadActions = "The native application preview returned invalid actions";
inline constexpr std::string_view kNoAnswer = "The native preview did not respond";

// The payload's limits: nothing, or the first one broken.
support::Status validate(const ComputerPreviewPayload& payload);

// Sends the payload as "preview.request" under the current control epoch,
// with `revision` and the main window's anchor, and answers the user's events
// the helper returns. Made on the main thread (a caller there would wait for
// itself) it fails at once with kWindowSilent.
runtime::Task<support::Result<std::vector<ComputerPreviewEvent>>> bridge(host::App& app, ComputerPreviewPayload payload,
                                                                         std::uint64_t revision);

// Asks the helper to remove the previews of `owner` at `revision` (an empty,
// hidden list); its events are dropped.
runtime::Task<support::Status> hide(host::App& app, std::optional<std::string> owner, std::uint64_t revision);

// The sending end of the anchor's one-shot. Exactly one value is sent; a
// sender destroyed unsent tells the waiter that nothing will come.
class AnchorSender {
 public:
  explicit AnchorSender(runtime::OneshotSender<support::json::Json> sender);
  AnchorSender(AnchorSender&&) noexcept = default;
  AnchorSender& operator=(AnchorSender&&) = delete;
  AnchorSender(const AnchorSender&) = delete;
  // The first value only; later ones and a waiter that gave up are ignored.
  void send(support::json::Json value);

 private:
  runtime::OneshotSender<support::json::Json> sender_;
};

// On the main thread: sends {"main": <number>} for the window labelled "main"
// (through ov_computer_preview_anchor), or null when there is none or it has
// no number.
void anchor(host::App& app, AnchorSender sender);

// Command `computer_preview`.
runtime::Task<support::Result<std::vector<ComputerPreviewEvent>>> computer_preview(
    host::App& app, std::shared_ptr<host::Webview> webview, ComputerPreviewPayload payload);

namespace testing {
// Runs `hook` in every later `computer_preview`, on its task, right after the
// scope revision was read and before the scope is checked; none to stop.
void on_scope_read(std::function<void()> hook);
}  // namespace testing

// The records are read strictly for the argument decoder (unknown, missing and
// mistyped keys are refused; "locale" may be absent), and the helper's events
// leniently (other keys are ignored, "action" must be one of the three); the
// rules follow the namespace, in these words.
std::string record_words(const support::json::Refusal& refusal);
inline constexpr std::string_view kPayloadOmissible[] = {"locale"};

}  // namespace computer::preview

template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::preview::ComputerPreviewItem> = {
    .name = "ComputerPreviewItem",
    .refuse_unknown = true,
    .walk = support::json::Walk::input,
    .wording = computer::preview::record_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::preview::ComputerPreviewPayload> = {
    .name = "ComputerPreviewPayload",
    .refuse_unknown = true,
    .walk = support::json::Walk::input,
    .omissible = computer::preview::kPayloadOmissible,
    .wording = computer::preview::record_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::preview::ComputerPreviewEvent> = {
    .name = "ComputerPreviewEvent",
    .walk = support::json::Walk::keys_first,
    .wording = computer::preview::record_words};
template <>
struct support::json::Reader<computer::preview::ComputerPreviewEvent> {
  static Status read(const Json& j, computer::preview::ComputerPreviewEvent& value);
};
