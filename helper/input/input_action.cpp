/*
 * Turns the JSON of an input request into a checked action, and holds the key and modifier tables
 * it needs. A request goes from computer_input_request to ComputerInputAction::parse, which finds
 * the kind's row, refuses unknown members and hands the object to the parser at the same index.
 * Parsing checks only the values themselves; whether the action fits the window is left to
 * validate(), which needs the bounds. The first failing check ends the work and gives the refusal.
 */
#include "helper/input/input_action.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include "support/helper_protocol.hpp"
#include "support/utf8.hpp"

namespace computer_use_helper::input_action {

using support::fail;
using support::Result;
using support::Status;

namespace {

constexpr ComputerInputModifier kInputModifierRows[] = {
    {"Shift", kInputShiftFlag, 0xffe1},
    {"Control", kInputControlFlag, 0xffe3},
    {"Alt", kInputAlternateFlag, 0xffe9},
    {"Meta", kInputCommandFlag, 0xffeb},
};

// Named keys, then the letters and the digits (their keysyms are their ASCII codes).
constexpr ComputerInputKey kInputKeyRows[] = {
    {"Enter", 36, 0xff0d},     {"Tab", 48, 0xff09},        {"Escape", 53, 0xff1b},
    {"Backspace", 51, 0xff08}, {"Delete", 117, 0xffff},    {"ArrowLeft", 123, 0xff51},
    {"ArrowRight", 124, 0xff53}, {"ArrowUp", 126, 0xff52}, {"ArrowDown", 125, 0xff54},
    {"Home", 115, 0xff50},     {"End", 119, 0xff57},       {"PageUp", 116, 0xff55},
    {"PageDown", 121, 0xff56}, {"Space", 49, 0x20},
    {"a", 0, 'a'},  {"b", 11, 'b'}, {"c", 8, 'c'},  {"d", 2, 'd'},  {"e", 14, 'e'}, {"f", 3, 'f'},
    {"g", 5, 'g'},  {"h", 4, 'h'},  {"i", 34, 'i'}, {"j", 38, 'j'}, {"k", 40, 'k'}, {"l", 37, 'l'},
    {"m", 46, 'm'}, {"n", 45, 'n'}, {"o", 31, 'o'}, {"p", 35, 'p'}, {"q", 12, 'q'}, {"r", 15, 'r'},
    {"s", 1, 's'},  {"t", 17, 't'}, {"u", 32, 'u'}, {"v", 9, 'v'},  {"w", 13, 'w'}, {"x", 7, 'x'},
    {"y", 16, 'y'}, {"z", 6, 'z'},
    {"0", 29, '0'}, {"1", 18, '1'}, {"2", 19, '2'}, {"3", 20, '3'}, {"4", 21, '4'},
    {"5", 23, '5'}, {"6", 22, '6'}, {"7", 26, '7'}, {"8", 28, '8'}, {"9", 25, '9'},
};

// A name or a code twice would make a key unreachable or ambiguous.
constexpr bool input_key_rows_distinct() {
  // Compares each pair of rows once. It is used in the static_assert below, so a duplicate stops
  // the build instead of hiding the later row from the lookups, which return the first match.
  for (std::size_t first = 0; first < std::size(kInputKeyRows); ++first)
    for (std::size_t second = first + 1; second < std::size(kInputKeyRows); ++second)
      if (kInputKeyRows[first].name == kInputKeyRows[second].name ||
          kInputKeyRows[first].code == kInputKeyRows[second].code)
        return false;
  return true;
}
static_assert(input_key_rows_distinct(), "a key name or code is in the key table twice");

// Counted in UTF-16 code units, not bytes or characters: 4000 ASCII letters fit, but only 2000
// characters above U+FFFF.
constexpr std::size_t kInputTextLimit = 4000;
constexpr std::size_t kInputChunkUnits = 20;
constexpr double kInputScrollLimit = 2000;
constexpr std::size_t kInputModifierLimit = 4;

// The list is only a view of an array. The rows of kInputKinds are initialised in place, which
// gives those arrays the lifetime of the table; a list copied from a temporary would dangle.
struct InputKind {
  std::string_view type;
  std::initializer_list<std::string_view> keys;
};

// Each kind's closed set of keys; the order of the rows is the order of the variant.
const InputKind kInputKinds[] = {
    {"click", {"type", "x", "y", "right"}},
    {"move", {"type", "x", "y", "durationMs"}},
    {"drag", {"type", "fromX", "fromY", "toX", "toY", "durationMs"}},
    {"type", {"type", "text"}},
    {"key", {"type", "key", "modifiers"}},
    {"scroll", {"type", "x", "y", "dx", "dy"}},
};

// Rounding half away from zero gives the value back.
bool input_whole(double value) { return std::round(value) == value; }

// A Unicode scalar of general category "control", other than tab and line feed.
bool input_control_scalar(char32_t scalar) {
  if (scalar == U'\t' || scalar == U'\n') return false;
  // The C0 range, then DEL and the C1 range. A carriage return (0x0D) is among them, so text with
  // CRLF line ends is refused as a whole.
  return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

std::size_t input_units(char32_t scalar) { return scalar > 0xFFFF ? 2 : 1; }

void input_append_units(std::u16string& out, char32_t scalar) {
  if (scalar > 0xFFFF) {
    // Splits the scalar into a surrogate pair. For U+1F600 the offset is 0xF600; its high ten
    // bits, 0x3D, give 0xD83D and its low ten bits, 0x200, give 0xDE00.
    const char32_t offset = scalar - 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(scalar));
  }
}

Result<ComputerInputPoint> input_point(const Json& object, std::string_view x, std::string_view y) {
  const double first = TRY(input_number(object, x));
  const double second = TRY(input_number(object, y));
  return ComputerInputPoint{first, second};
}

Result<std::uint32_t> input_duration(const Json& object, std::uint32_t fallback) {
  const auto found = object.find("durationMs");
  // Absent and null both mean the kind's default. Any other value must pass the checks, so the
  // string "200" is refused and not replaced by the default.
  if (found == object.end() || found->is_null()) return fallback;
  const double value = TRY(input_number(object, "durationMs"));
  // 100 and 2000 are accepted, 150.5 is not. The range is checked before the cast because
  // converting a double that does not fit the integer type is undefined.
  if (!input_whole(value) || value < 100 || value > 2000) return fail(std::string(kInputMotionDuration));
  return static_cast<std::uint32_t>(value);
}

// The same range as in input_duration, for validate(): an action's members are public, so it can
// be built without going through parse().
Status input_duration_valid(std::uint32_t duration_ms) {
  if (duration_ms < 100 || duration_ms > 2000) return fail(std::string(kInputMotionDuration));
  return support::ok();
}

Status input_inside(const std::optional<ComputerInputRect>& bounds, ComputerInputPoint point) {
  // A missing window is refused with the same text as a point outside one.
  if (!bounds || !bounds->contains(point)) return fail(std::string(kInputOutsideWindow));
  return support::ok();
}

Result<ComputerInputAction> input_click(const Json& object) {
  const auto right = object.find("right");
  // The button is checked before the point, so a click that lacks both is refused for its button.
  // There is no default: "right" must be a Boolean.
  if (right == object.end() || !right->is_boolean()) return fail(std::string(kInputChooseButton));
  const auto point = TRY(input_point(object, "x", "y"));
  return ComputerInputAction{ComputerInputAction::Click{point, right->get<bool>()}};
}

Result<ComputerInputAction> input_move(const Json& object) {
  const auto point = TRY(input_point(object, "x", "y"));
  // The fallback equals the default member value of Move; input_drag does the same with 500 and
  // Drag.
  const auto duration = TRY(input_duration(object, 200));
  return ComputerInputAction{ComputerInputAction::Move{point, duration}};
}

Result<ComputerInputAction> input_drag(const Json& object) {
  const auto from = TRY(input_point(object, "fromX", "fromY"));
  const auto to = TRY(input_point(object, "toX", "toY"));
  const auto duration = TRY(input_duration(object, 500));
  return ComputerInputAction{ComputerInputAction::Drag{from, to, duration}};
}

Result<ComputerInputAction> input_type(const Json& object) {
  const auto text = object.find("text");
  if (text == object.end() || !text->is_string()) return fail(std::string(kInputTypeText));
  const auto& value = text->get_ref<const std::string&>();
  std::size_t units = 0;
  // Walks the text one scalar at a time: decode reports the bytes used in length, and the count
  // grows by UTF-16 units. An "a" followed by U+1F600 takes five bytes but counts as 3 units.
  // Broken UTF-8 and control codes end the walk with a refusal.
  for (std::size_t at = 0; at < value.size();) {
    std::size_t length = 0;
    const auto scalar = support::utf8::decode(value, at, length);
    if (!scalar || input_control_scalar(*scalar)) return fail(std::string(kInputTypeText));
    units += input_units(*scalar);
    // Past the limit already: the rest of a long text is not read.
    if (units > kInputTextLimit) return fail(std::string(kInputTypeText));
    at += length;
  }
  // The empty text never enters the loop, so it is refused here.
  if (units == 0 || units > kInputTextLimit) return fail(std::string(kInputTypeText));
  return ComputerInputAction{ComputerInputAction::Type{value}};
}

Result<ComputerInputAction> input_key(const Json& object) {
  const auto refuse = [] { return fail(std::string(kInputKeyNotSupported)); };
  const auto key = object.find("key");
  if (key == object.end() || !key->is_string()) return refuse();
  const auto code = computer_input_keycode(key->get_ref<const std::string&>());
  if (!code) return refuse();
  const auto modifiers = object.find("modifiers");
  // The member is required even when no modifier is wanted; an empty array is then the right
  // value. The limit counts entries, so a repeated name uses up a place.
  if (modifiers == object.end() || !modifiers->is_array() || modifiers->size() > kInputModifierLimit)
    return refuse();
  std::uint64_t flags = 0;
  for (const auto& name : *modifiers) {
    if (!name.is_string()) return refuse();
    const auto& text = name.get_ref<const std::string&>();
    const auto row = std::ranges::find(kInputModifierRows, std::string_view(text), &ComputerInputModifier::name);
    if (row == std::end(kInputModifierRows)) return refuse();
    // Each modifier has its own bit, so order and repeats do not matter: Shift with Control gives
    // 0x20000 | 0x40000 = 0x60000, and Shift twice stays 0x20000.
    flags |= row->flag;
  }
  return ComputerInputAction{ComputerInputAction::Key{*code, flags}};
}

Result<ComputerInputAction> input_scroll(const Json& object) {
  const double dx = TRY(input_number(object, "dx"));
  const double dy = TRY(input_number(object, "dy"));
  // Both directions are allowed, from -2000 to 2000 on each axis, and zero passes. Whole values in
  // this range make the casts to int32 below exact.
  for (const double distance : {dx, dy})
    if (!input_whole(distance) || std::fabs(distance) > kInputScrollLimit)
      return fail(std::string(kInputScrollDistance));
  const auto point = TRY(input_point(object, "x", "y"));
  return ComputerInputAction{
      ComputerInputAction::Scroll{point, static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy)}};
}

using InputParser = Result<ComputerInputAction> (*)(const Json&);
// Indexed by the position of the kind's row in kInputKinds, so both must keep the same order. The
// assertion below compares only the number of parsers with the variant's alternatives; a swapped
// pair would still compile and run the wrong parser.
constexpr InputParser kInputParsers[] = {input_click, input_move, input_drag, input_type, input_key, input_scroll};
static_assert(std::size(kInputParsers) == std::variant_size_v<ComputerInputAction::Variant>);

}  // namespace

bool ComputerInputRect::contains(ComputerInputPoint point) const {
  // With x 10 and width 100, 10 is inside and 110 is not. A rectangle of zero width or height
  // contains no point.
  return std::isfinite(point.x) && std::isfinite(point.y) && min_x() <= point.x && point.x < max_x() &&
         min_y() <= point.y && point.y < max_y();
}

ComputerInputRect ComputerInputRect::inset() const {
  // Taking at most half the size keeps a tiny window from turning inside out: width 100 shrinks to
  // 98, while width 1 shrinks to 0 at the middle.
  const double dx = std::min(width / 2, 1.0);
  const double dy = std::min(height / 2, 1.0);
  return {x + dx, y + dy, width - 2 * dx, height - 2 * dy};
}

ComputerInputPoint ComputerInputRect::clamp(ComputerInputPoint point) const {
  // std::clamp requires that the lower bound is not above the upper one; the inner max keeps that
  // true for a negative size. The result can lie on the right or bottom edge, which contains()
  // rejects, so clamp to inset() when the point must stay inside.
  return {std::clamp(point.x, min_x(), std::max(min_x(), max_x())),
          std::clamp(point.y, min_y(), std::max(min_y(), max_y()))};
}

std::span<const ComputerInputModifier> computer_input_modifiers() { return kInputModifierRows; }

std::span<const ComputerInputKey> computer_input_keys() { return kInputKeyRows; }

std::optional<std::uint16_t> computer_input_keycode(std::string_view name) {
  const auto row = std::ranges::find(kInputKeyRows, name, &ComputerInputKey::name);
  // Absence needs its own value because 0 is a real code, that of "a".
  if (row == std::end(kInputKeyRows)) return std::nullopt;
  return row->code;
}

const ComputerInputKey* computer_input_key_for_code(std::uint16_t code) {
  const auto row = std::ranges::find(kInputKeyRows, code, &ComputerInputKey::code);
  // The pointer leads into the static table, so it stays valid and the caller must not free it. An
  // unknown code gives null.
  return row == std::end(kInputKeyRows) ? nullptr : &*row;
}

Result<double> input_number(const Json& object, std::string_view key) {
  // Checked first so that a value of another JSON type gets the number refusal like a missing
  // member does.
  if (!object.is_object()) return fail(std::string(kInputInvalidNumber));
  const auto found = object.find(key);
  // is_number() is false for Booleans, strings and null.
  if (found == object.end() || !found->is_number()) return fail(std::string(kInputInvalidNumber));
  const double value = found->get<double>();
  if (!std::isfinite(value)) return fail(std::string(kInputInvalidNumber));
  return value;
}

// Gives absent, NaN and infinite values one refusal, so the wire readers below need no separate
// test for a missing member.
Result<double> input_finite(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return fail(std::string(kInputInvalidNumber));
  return *value;
}

Result<ComputerInputPoint> input_wire_point(const Json& object) {
  // Any refusal of the record's reader is a number the helper cannot use.
  const auto point = support::json::read<support::helper_protocol::InputPoint>(object);
  if (!point) return fail(std::string(kInputInvalidNumber));
  const double x = TRY(input_finite(point->x));
  const double y = TRY(input_finite(point->y));
  return ComputerInputPoint{x, y};
}

Result<ComputerInputRect> input_wire_bounds(const Json& object) {
  const auto bounds = support::json::read<support::helper_protocol::InputBounds>(object);
  if (!bounds) return fail(std::string(kInputInvalidNumber));
  const double width = TRY(input_finite(bounds->width));
  const double height = TRY(input_finite(bounds->height));
  const double x = TRY(input_finite(bounds->x));
  const double y = TRY(input_finite(bounds->y));
  // The rectangle takes x and y first, unlike the order of the checks above. The sign of the size
  // is not checked here; a negative width or height gives a rectangle that contains no point.
  return ComputerInputRect{x, y, width, height};
}

std::optional<std::size_t> computer_input_utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const auto scalar = support::utf8::decode(text, at, length);
    // One broken sequence anywhere voids the whole count; no partial length is returned.
    if (!scalar) return std::nullopt;
    units += input_units(*scalar);
    at += length;
  }
  return units;
}

std::vector<std::u16string> computer_input_chunks(std::string_view text) {
  std::vector<std::u16string> chunks;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    auto scalar = support::utf8::decode(text, at, length);
    if (!scalar) {
      // Stepping over exactly one byte keeps the loop moving and gives one replacement character
      // for each byte that cannot be decoded.
      scalar = U'\uFFFD';
      length = 1;
    }
    // The room is checked for the whole scalar before anything is appended, which keeps surrogate
    // pairs together: a chunk of 19 units cannot take a pair (19 + 2 > 20), so it stays at 19 and
    // the pair opens the next chunk. 45 ASCII letters give chunks of 20, 20 and 5. The empty test
    // must come first, as back() needs an element.
    if (chunks.empty() || chunks.back().size() + input_units(*scalar) > kInputChunkUnits) chunks.emplace_back();
    input_append_units(chunks.back(), *scalar);
    at += length;
  }
  return chunks;
}

Result<ComputerInputAction> ComputerInputAction::parse(const Json& object) {
  if (!object.is_object() || object.empty()) return fail(std::string(kInputRequiresAction));
  const auto type = object.find("type");
  if (type == object.end() || !type->is_string()) return fail(std::string(kInputRequiresAction));
  const auto& name = type->get_ref<const std::string&>();
  const auto kind = std::ranges::find(kInputKinds, std::string_view(name), &InputKind::type);
  if (kind == std::end(kInputKinds)) return fail(std::string(kInputNotSupported));
  // Refuses members the kind does not know before any value is read, so a "move" with a "right"
  // member fails here even if its point is valid. Missing members are left to the kind's parser.
  for (const auto& member : object.items())
    if (std::ranges::find(kind->keys, std::string_view(member.key())) == kind->keys.end())
      return fail(std::string(kInputUnsupportedParameters));
  // The row's index selects the parser: "drag" is row 2 and runs input_drag.
  return kInputParsers[kind - std::begin(kInputKinds)](object);
}

Status ComputerInputAction::validate(const std::optional<ComputerInputRect>& bounds) const {
  // One overload for each alternative of the variant; a new kind without one fails to compile at
  // std::visit. The reference to bounds is used only during that visit.
  struct Check {
    const std::optional<ComputerInputRect>& bounds;
    Status operator()(const Click& click) const { return input_inside(bounds, click.point); }
    Status operator()(const Scroll& scroll) const { return input_inside(bounds, scroll.point); }
    Status operator()(const Move& move) const {
      TRY_STATUS(input_inside(bounds, move.point));
      return input_duration_valid(move.duration_ms);
    }
    Status operator()(const Drag& drag) const {
      TRY_STATUS(input_inside(bounds, drag.from));
      // Both ends must be inside the window; the path between them then is too, if it is straight,
      // since the window is a rectangle.
      TRY_STATUS(input_inside(bounds, drag.to));
      return input_duration_valid(drag.duration_ms);
    }
    Status operator()(const Type&) const {
      if (!bounds) return fail(std::string(kInputNoWindow));
      return support::ok();
    }
    // A key press needs no window, unlike typing, so it passes even when bounds is absent.
    Status operator()(const Key&) const { return support::ok(); }
  };
  return std::visit(Check{bounds}, value);
}

Result<ComputerInputRequest> computer_input_request(std::string_view action, const Json& payload) {
  // Finds a member that is itself an object. A payload of another type, an absent member and a
  // member of another type all give null, and a found pointer stays owned by the payload.
  const auto member = [&](std::string_view key) -> const Json* {
    if (!payload.is_object()) return nullptr;
    const auto found = payload.find(key);
    return found != payload.end() && found->is_object() ? &*found : nullptr;
  };
  if (action == support::helper_protocol::kInputMarker.name) {
    const Json* point = member("point");
    if (point == nullptr) return fail(std::string(kInputMarkerNoPosition));
    // The point is only checked to be finite here, not to be inside a window.
    return ComputerInputRequest{ComputerInputMarkerRequest{TRY(input_wire_point(*point))}};
  }
  if (action == support::helper_protocol::kInputAct.name) {
    const Json* object = member("action");
    if (object == nullptr) return fail(std::string(kInputNoSupportedAction));
    return ComputerInputRequest{TRY(ComputerInputAction::parse(*object))};
  }
  return fail(std::string(kInputNoSupportedAction));
}

bool ComputerInputAction::keyboard() const {
  return std::holds_alternative<Type>(value) || std::holds_alternative<Key>(value);
}

bool ComputerInputAction::typing() const { return std::holds_alternative<Type>(value); }

}  // namespace computer_use_helper::input_action
