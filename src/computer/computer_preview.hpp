// The application previews the helper draws over the main window: the command
// `computer_preview`, through which the page hands the helper the cards it
// wants shown and collects what the user did with them (select, close, open).
//
// Before anything reaches the helper the command checks, in order: the calling
// page (`computer::caller`), the payload's limits (`validate`), the live-sharing
// scope (owner, scope revision, the user's stop: out of scope the answer is an
// empty list and nothing is sent), and each card's application for Appshots
// (the previews are hidden before a refusal is answered). `bridge` then asks the
// main thread for the main window's number (the "anchor", at most 2 s on the
// application's clock) and sends "preview.request" to the helper.
//
//   auto events = computer::preview::bridge(app, payload, revision);
//
// `bridge` and `hide` block (the main thread, then the helper up to 45 s): they
// run on Computer Use's pool, never on the main thread. The module keeps no
// state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// the helper returns. Blocks; never on the main thread.
support::Result<std::vector<ComputerPreviewEvent>> bridge(host::App& app, const ComputerPreviewPayload& payload,
                                                          std::uint64_t revision);

// Asks the helper to remove the previews of `owner` at `revision` (an empty,
// hidden list); its events are dropped. Blocks; never on the main thread.
support::Status hide(host::App& app, const std::optional<std::string>& owner, std::uint64_t revision);

// The sending end of the anchor's one-slot channel. Exactly one value is sent;
// a sender destroyed unsent tells the waiter that nothing will come.
class AnchorSlot;
class AnchorSender {
 public:
  explicit AnchorSender(std::shared_ptr<AnchorSlot> slot);
  AnchorSender(AnchorSender&&) noexcept;
  AnchorSender& operator=(AnchorSender&&) = delete;
  AnchorSender(const AnchorSender&) = delete;
  ~AnchorSender();
  // The first value only; later ones and a waiter that gave up are ignored.
  void send(support::json::Json value);

 private:
  std::shared_ptr<AnchorSlot> slot_;
};

// On the main thread: sends {"main": <number>} for the window labelled "main"
// (through ov_computer_preview_anchor), or null when there is none or it has
// no number.
void anchor(host::App& app, AnchorSender sender);

// Command `computer_preview`.
runtime::Task<support::Result<std::vector<ComputerPreviewEvent>>> computer_preview(
    host::App& app, std::shared_ptr<host::Webview> webview, ComputerPreviewPayload payload);

// Strict readers for the argument decoder (unknown, missing and mistyped keys
// are refused), and the lenient one for the helper's events (other keys are
// ignored, "action" must be one of the three).
void read_item(const support::json::Json& j, ComputerPreviewItem& value);
void read_payload(const support::json::Json& j, ComputerPreviewPayload& value);
void read_event(const support::json::Json& j, ComputerPreviewEvent& value);

}  // namespace computer::preview

template <>
struct nlohmann::adl_serializer<computer::preview::ComputerPreviewItem> {
  template <class J>
  static void to_json(J& j, const computer::preview::ComputerPreviewItem& value) {
    j = J::object();
    j["id"] = value.id;
    j["bundle"] = value.bundle;
    j["title"] = value.title;
    j["image"] = value.image ? J(*value.image) : J(nullptr);
    j["message"] = value.message ? J(*value.message) : J(nullptr);
  }
  template <class J>
  static void from_json(const J& j, computer::preview::ComputerPreviewItem& value) {
    computer::preview::read_item(support::json::Json(j), value);
  }
};

template <>
struct nlohmann::adl_serializer<computer::preview::ComputerPreviewPayload> {
  template <class J>
  static void to_json(J& j, const computer::preview::ComputerPreviewPayload& value) {
    j = J::object();
    j["owner"] = value.owner ? J(*value.owner) : J(nullptr);
    j["visible"] = value.visible;
    j["busy"] = value.busy;
    j["locale"] = value.locale;
    j["selected"] = value.selected;
    j["windows"] = J::array();
    for (const auto& item : value.windows) j["windows"].push_back(J(item));
  }
  template <class J>
  static void from_json(const J& j, computer::preview::ComputerPreviewPayload& value) {
    computer::preview::read_payload(support::json::Json(j), value);
  }
};

template <>
struct nlohmann::adl_serializer<computer::preview::ComputerPreviewEvent> {
  template <class J>
  static void to_json(J& j, const computer::preview::ComputerPreviewEvent& value) {
    j = J::object();
    j["id"] = value.id;
    j["action"] = value.action;
  }
  template <class J>
  static void from_json(const J& j, computer::preview::ComputerPreviewEvent& value) {
    computer::preview::read_event(support::json::Json(j), value);
  }
};
