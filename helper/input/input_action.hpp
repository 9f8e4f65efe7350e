// The one pointer or keyboard action of an "input.act" request: its strict
// parsing from the payload's "action" object, its check against the target
// window (`validate`), the key table with its modifier flags, and the splitting
// of typed text into event-sized chunks.
//
// Everything here is pure: no display, no posting, no shared state. Every
// refusal is the exact text the main application shows; no refusal quotes what
// the agent sent (key names, text, numbers), so typed text stays in the helper.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace computer_use_helper::input_action {

using Json = nlohmann::json;

inline constexpr std::string_view kInputRequiresAction = "Computer input requires an action";
inline constexpr std::string_view kInputNotSupported = "This Computer Use action is not supported";
inline constexpr std::string_view kInputUnsupportedParameters = "Computer input has unsupported parameters";
inline constexpr std::string_view kInputInvalidNumber = "Computer input has an invalid number";
inline constexpr std::string_view kInputChooseButton = "Choose a mouse button";
inline constexpr std::string_view kInputMotionDuration = "Pointer motion must last between 100 and 2000 milliseconds";
inline constexpr std::string_view kInputTypeText = "Type between 1 and 4000 characters without control codes";
inline constexpr std::string_view kInputKeyNotSupported = "This key or modifier is not supported";
inline constexpr std::string_view kInputScrollDistance = "Scroll distance must be at most 2000 points";
inline constexpr std::string_view kInputOutsideWindow =
    "Choose a position inside the selected application's active window";
inline constexpr std::string_view kInputNoWindow = "The selected application has no available window";
inline constexpr std::string_view kInputNoSupportedAction = "Computer input has no supported action";
inline constexpr std::string_view kInputMarkerNoPosition = "The action marker has no position";

// A point and a window frame in the coordinate space of the window list (the
// space of window bounds and of posted event locations).
struct ComputerInputPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ComputerInputPoint&, const ComputerInputPoint&) = default;
};

struct ComputerInputRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double min_x() const { return x; }
  double min_y() const { return y; }
  double max_x() const { return x + width; }
  double max_y() const { return y + height; }
  ComputerInputPoint centre() const { return {x + width / 2, y + height / 2}; }
  // Finite and minX <= x < maxX, minY <= y < maxY: the left and top edges
  // belong to the window, the right and bottom edges do not.
  bool contains(ComputerInputPoint point) const;
  // Shrunk by min(width / 2, 1) left and right and min(height / 2, 1) top and
  // bottom: where a glide may put the pointer without leaving the window.
  ComputerInputRect inset() const;
  // The point moved into the rectangle coordinate by coordinate (edges included).
  ComputerInputPoint clamp(ComputerInputPoint point) const;
  friend bool operator==(const ComputerInputRect&, const ComputerInputRect&) = default;
};

// Modifier flags, as the action model carries them (the event-flag bits of the
// main application's platform), with the X keysym a poster presses for each.
inline constexpr std::uint64_t kInputShiftFlag = 0x20000;
inline constexpr std::uint64_t kInputControlFlag = 0x40000;
inline constexpr std::uint64_t kInputAlternateFlag = 0x80000;
inline constexpr std::uint64_t kInputCommandFlag = 0x100000;

struct ComputerInputModifier {
  std::string_view name;
  std::uint64_t flag;
  std::uint32_t keysym;  // the left-hand key: Shift_L, Control_L, Alt_L, Super_L
};

// "Shift", "Control", "Alt", "Meta" in that order (the order a poster presses them in).
std::span<const ComputerInputModifier> computer_input_modifiers();

// One row of the key table: the exact, case-sensitive name the agent uses,
// the virtual key code the action carries (the US ANSI layout codes), and the
// X keysym of the same key.
struct ComputerInputKey {
  std::string_view name;
  std::uint16_t code;
  std::uint32_t keysym;
};

std::span<const ComputerInputKey> computer_input_keys();
// The virtual key code of a key name; nothing for names outside the table
// ("A", "enter", "F1").
std::optional<std::uint16_t> computer_input_keycode(std::string_view name);
// The row of a virtual key code (what a poster needs to press it).
const ComputerInputKey* computer_input_key_for_code(std::uint16_t code);

// The value of `key` in `object` as a double: present, a JSON number (never a
// Boolean) and finite; otherwise "Computer input has an invalid number".
support::Result<double> input_number(const Json& object, std::string_view key);

// A point and a window frame as the input requests carry them
// (support/helper_protocol's InputPoint and InputBounds), read by the strict
// reader: an object whose members are finite numbers, else "Computer input
// has an invalid number". The frame's members are checked width, height, x, y.
support::Result<ComputerInputPoint> input_wire_point(const Json& object);
support::Result<ComputerInputRect> input_wire_bounds(const Json& object);

// Text as chunks of 1 to 20 UTF-16 code units, in order; a surrogate pair is
// never split (several-scalar graphemes may be). The empty text has no chunks.
// Each byte of broken UTF-8 (which the parser refuses) is taken as U+FFFD.
std::vector<std::u16string> computer_input_chunks(std::string_view text);

// The number of UTF-16 code units of well-formed UTF-8 text, nothing for
// broken text.
std::optional<std::size_t> computer_input_utf16_length(std::string_view text);

struct ComputerInputAction {
  struct Click {
    ComputerInputPoint point;
    bool right = false;
    friend bool operator==(const Click&, const Click&) = default;
  };
  struct Move {
    ComputerInputPoint point;
    std::uint32_t duration_ms = 200;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Drag {
    ComputerInputPoint from;
    ComputerInputPoint to;
    std::uint32_t duration_ms = 500;
    friend bool operator==(const Drag&, const Drag&) = default;
  };
  struct Type {
    std::string text;  // UTF-8, 1 to 4000 UTF-16 units, no control codes but tab and line feed
    friend bool operator==(const Type&, const Type&) = default;
  };
  struct Key {
    std::uint16_t code = 0;
    std::uint64_t flags = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Scroll {
    ComputerInputPoint point;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  using Variant = std::variant<Click, Move, Drag, Type, Key, Scroll>;

  Variant value;

  // The action of an "action" object; the first failing check's text.
  static support::Result<ComputerInputAction> parse(const Json& object);

  // Whether the action fits the target window (bounds absent when the target
  // has no window): points inside, durations in range, a window for typing.
  support::Status validate(const std::optional<ComputerInputRect>& bounds) const;

  // Keyboard actions ("type", "key") and the typing one.
  bool keyboard() const;
  bool typing() const;

  friend bool operator==(const ComputerInputAction&, const ComputerInputAction&) = default;
};

// What an "input." request asks for, once its epoch and target have passed:
// "input.marker" shows the action marker at its "point" {"x", "y"};
// "input.act" runs the action of its "action" object. Any other name, or
// "input.act" without an "action" object, is "Computer input has no supported
// action"; a marker without a "point" object is "The action marker has no
// position"; the action's own refusals come from ComputerInputAction::parse.
struct ComputerInputMarkerRequest {
  ComputerInputPoint point;
  friend bool operator==(const ComputerInputMarkerRequest&, const ComputerInputMarkerRequest&) = default;
};
using ComputerInputRequest = std::variant<ComputerInputMarkerRequest, ComputerInputAction>;

support::Result<ComputerInputRequest> computer_input_request(std::string_view action, const Json& payload);

}  // namespace computer_use_helper::input_action
