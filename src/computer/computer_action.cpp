/*
 * Checks actions, writes them as JSON and words the refusals of the strict reader. valid_action
 * and write_action each visit the alternative held and land in its overload of check_action or
 * write_fields, so a new alternative needs one of both before this compiles. The text limits rest
 * on a single UTF-8 pass, scan_text, which also serves the public utf16_length. action_words
 * stands apart: the record rules in the header name it as their wording, and it works from a
 * refusal, not from an action. Nothing here keeps state between calls.
 */
#include "src/computer/computer_action.hpp"

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>

namespace computer {

namespace {

using support::json::Json;
using support::json::OrderedJson;

// ---- Reading ------------------------------------------------------------------

}  // namespace

// Each kind returns its own text except wrong_type, which leaves the switch and is worded at the
// end from the expected shape.
std::string action_words(const support::json::Refusal& r) {
  using support::json::Fault;
  using support::json::fault_text;
  using Kind = support::json::Refusal::Kind;
  using Shape = support::json::Expected::Shape;
  const auto& e = r.expected;
  const std::string integer = e.is_signed ? "a signed 32-bit integer" : "an unsigned 32-bit integer";
  switch (r.kind) {
    case Kind::not_record:
    case Kind::bad_length:
      // Only the type name of the refused value goes into the text, not its content.
      return fault_text(Fault::type_error,
                        "invalid type: " + std::string(r.value.type_name()) + ", expected an action object");
    case Kind::missing_key:
      return fault_text(Fault::other_error, "missing field `" + r.key + "`");
    case Kind::unknown_key:
      return fault_text(Fault::other_error, "unknown field `" + r.key + "`, expected " +
                                                (r.keys.empty() ? std::string("no other field")
                                                                : "one of " + support::json::quoted_keys(r.keys)));
    case Kind::unknown_tag:
      // The tag sent is itself a value, so unlike an unknown key it is not echoed; the reader gets
      // the list of valid tags instead.
      return fault_text(Fault::other_error,
                        "unknown action type, expected one of " + support::json::quoted_keys(r.keys));
    case Kind::out_of_range:
      // The bounds follow the signedness: "from 0 to 4294967295" when unsigned, "from -2147483648
      // to 2147483647" when signed.
      return fault_text(Fault::out_of_range,
                        "number out of range for `" + r.key + "`, expected " + integer + " from " +
                            (e.is_signed ? std::to_string(std::numeric_limits<std::int32_t>::min()) : "0") + " to " +
                            (e.is_signed ? std::to_string(std::numeric_limits<std::int32_t>::max())
                                         : std::to_string(std::numeric_limits<std::uint32_t>::max())));
    case Kind::wrong_type:
      break;
  }
  // Stays "a string" for a shape that none of the tests below matches.
  std::string noun = "a string";
  if (e.shape == Shape::number) noun = "a number";
  if (e.shape == Shape::boolean) noun = "a boolean";
  if (e.shape == Shape::list) noun = "an array of strings";
  if (e.shape == Shape::integer) noun = integer;
  return fault_text(Fault::type_error,
                    "invalid type for `" + r.key + "`: " + std::string(r.value.type_name()) + ", expected " + noun);
}

namespace {

// ---- Validation -----------------------------------------------------------------

constexpr std::string_view refuse_perform = "Choose a control action from a fresh inspection";
constexpr std::string_view refuse_set_value = "Choose a fresh control and a value of at most 4000 characters";
constexpr std::string_view refuse_position = "Choose a finite position inside the app window";
constexpr std::string_view refuse_drag = "Choose finite drag positions inside the app window";
constexpr std::string_view refuse_duration = "Pointer motion must last between 100 and 2000 milliseconds";
constexpr std::string_view refuse_type = "Type between 1 and 4000 characters without control codes";
constexpr std::string_view refuse_key = "This key or modifier is not supported";
constexpr std::string_view refuse_scroll = "Scroll distance must be at most 2000 points";

// Counted in UTF-16 code units, so 2000 characters outside the Basic Multilingual Plane already
// fill it.
constexpr std::size_t max_typed_units = 4000;
constexpr std::size_t max_action_name_bytes = 128;
constexpr std::int32_t max_scroll = 2000;
constexpr std::uint32_t min_motion_ms = 100;
constexpr std::uint32_t max_motion_ms = 2000;
// Repeated names count towards this limit but are not refused as such.
constexpr std::size_t max_modifiers = 4;

constexpr std::array<std::string_view, 14> action_key_names = {
    "Tab",      "Enter",      "Space",    "Escape",    "Backspace", "Delete",    "Home",
    "End",      "PageUp",     "PageDown", "ArrowUp",   "ArrowDown", "ArrowLeft", "ArrowRight"};
constexpr std::array<std::string_view, 4> action_modifier_names = {"Shift", "Control", "Alt", "Meta"};

// One pass over UTF-8 text: its length in UTF-16 code units and whether it
// holds a control character other than tab and line feed. None when the text
// is not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included).
struct TextScan {
  std::size_t utf16 = 0;
  bool control = false;
};

std::optional<TextScan> scan_text(std::string_view text) {
  TextScan out;
  // char may be signed: byte 0xE2 would then read as -30 and pass the test for ASCII below, hence
  // the cast.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    char32_t cp = 0;
    std::size_t length = 0;
    // The smallest code point that needs this many bytes. Anything lower is an overlong form: C0
    // AF decodes to 0x2F, below 0x80, and is refused.
    char32_t least = 0;
    if (lead < 0x80) {
      cp = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
      length = 2;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      // The lead byte gives the top bits and each following byte adds six. E2 82 AC starts with
      // 0x2, becomes 0x82 and ends as 0x20AC.
      cp = lead & 0x0F;
      length = 3;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07;
      length = 4;
      least = 0x10000;
    } else {
      // Reached by a continuation byte with no lead (0x80 to 0xBF) and by 0xF8 and above.
      return std::nullopt;
    }
    // Must come before the loop, since string_view indexing has no bounds check. The subtraction
    // cannot wrap because i is below the size here.
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = byte(i + k);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Examples refused here: ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.utf16 += cp >= 0x10000 ? 2 : 1;
    // Covers DEL and the range up to 0x9F too. Carriage return is flagged, so text with CRLF line
    // ends counts as holding a control character. The scan goes on afterwards to keep utf16 a full
    // count.
    if ((cp < 0x20 && cp != U'\t' && cp != U'\n') || (cp >= 0x7F && cp <= 0x9F)) out.control = true;
    i += length;
  }
  return out;
}

// At most `limit` UTF-16 code units, valid UTF-8, no control character but
// tab and line feed.
bool plain_text(std::string_view text, std::size_t limit) {
  // Empty text passes, and so does text of exactly `limit` units; a caller that needs some text
  // tests for that itself.
  const auto scan = scan_text(text);
  return scan && scan->utf16 <= limit && !scan->control;
}

// True for an empty view, so the callers settle the length first.
bool uuid_hex_digits(std::string_view s) {
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool hyphenated_uuid(std::string_view s) {
  // Guards the fixed indexes and substr calls below: 8, 4, 4, 4 and 12 digits plus four hyphens
  // make 36.
  if (s.size() != 36) return false;
  for (const std::size_t dash : {8u, 13u, 18u, 23u})
    if (s[dash] != '-') return false;
  return uuid_hex_digits(s.substr(0, 8)) && uuid_hex_digits(s.substr(9, 4)) && uuid_hex_digits(s.substr(14, 4)) &&
         uuid_hex_digits(s.substr(19, 4)) && uuid_hex_digits(s.substr(24, 12));
}

// 32 hexadecimal digits in either case, plain or as 8-4-4-4-12; the grouped
// form also inside braces or after "urn:uuid:".
bool uuid_text(std::string_view s) {
  // The length picks the form: 32 is plain, and 38 with both braces is 36 grouped characters
  // inside. Braces around the plain form, 34 characters, fall through and are refused.
  if (s.size() == 32) return uuid_hex_digits(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated_uuid(s.substr(1, 36));
  // Compared exactly, so an upper-case prefix is refused even though the digits may be in either
  // case.
  constexpr std::string_view urn = "urn:uuid:";
  if (s.starts_with(urn)) return hyphenated_uuid(s.substr(urn.size()));
  return hyphenated_uuid(s);
}

// Refuses NaN and the infinities only; negative coordinates pass.
bool finite_all(std::initializer_list<double> values) {
  for (const double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// An absent duration passes. Both ends are included: 100 and 2000 pass, 99 and 2001 do not.
bool motion_in_range(const std::optional<std::uint32_t>& duration) {
  return !duration || (*duration >= min_motion_ms && *duration <= max_motion_ms);
}

bool action_key_name(std::string_view key) {
  // A one-byte key is settled here, lower case only: "a" and "7" pass, "A" does not. Longer names
  // must match the table exactly, so "enter" is refused.
  if (key.size() == 1) return (key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9');
  for (const auto name : action_key_names)
    if (key == name) return true;
  return false;
}

bool action_modifier_name(std::string_view modifier) {
  for (const auto name : action_modifier_names)
    if (modifier == name) return true;
  return false;
}

support::Status refused_action(std::string_view message) { return support::fail(std::string(message)); }

support::Status check_action(const ComputerAction::Open&) { return support::ok(); }
support::Status check_action(const ComputerAction::Activate&) { return support::ok(); }

support::Status check_action(const ComputerAction::Perform& a) {
  // The limit is in bytes, unlike the typed text's. An embedded NUL is refused because it would
  // end the name early in a C string made from it.
  const std::string_view name = a.action;
  const bool ok = uuid_text(a.snapshot_id) && name.size() <= max_action_name_bytes && name.size() >= 2 &&
                  name.starts_with("AX") && name.find('\0') == std::string_view::npos;
  return ok ? support::ok() : refused_action(refuse_perform);
}

support::Status check_action(const ComputerAction::SetValue& a) {
  // An empty value is accepted here, which is how a control can be cleared; check_action for Type
  // refuses empty text.
  return uuid_text(a.snapshot_id) && plain_text(a.value, max_typed_units) ? support::ok()
                                                                            : refused_action(refuse_set_value);
}

support::Status check_action(const ComputerAction::Click& a) {
  return finite_all({a.x, a.y}) ? support::ok() : refused_action(refuse_position);
}

support::Status check_action(const ComputerAction::Move& a) {
  // Position is tested before duration, so an action wrong in both gets the position message.
  if (!finite_all({a.x, a.y})) return refused_action(refuse_position);
  return motion_in_range(a.duration_ms) ? support::ok() : refused_action(refuse_duration);
}

support::Status check_action(const ComputerAction::Drag& a) {
  if (!finite_all({a.from_x, a.from_y, a.to_x, a.to_y})) return refused_action(refuse_drag);
  return motion_in_range(a.duration_ms) ? support::ok() : refused_action(refuse_duration);
}

support::Status check_action(const ComputerAction::Type& a) {
  return !a.text.empty() && plain_text(a.text, max_typed_units) ? support::ok() : refused_action(refuse_type);
}

support::Status check_action(const ComputerAction::Key& a) {
  // An empty modifier list passes; one unknown name among the modifiers refuses the whole action.
  bool ok = action_key_name(a.key) && a.modifiers.size() <= max_modifiers;
  for (const auto& modifier : a.modifiers) ok = ok && action_modifier_name(modifier);
  return ok ? support::ok() : refused_action(refuse_key);
}

support::Status check_action(const ComputerAction::Scroll& a) {
  if (!finite_all({a.x, a.y})) return refused_action(refuse_position);
  // Compares with both ends instead of taking an absolute value, which would overflow for the
  // lowest 32-bit integer. Each axis is tested alone, so 2000 on both passes.
  const auto within = [](std::int32_t d) { return d >= -max_scroll && d <= max_scroll; };
  return within(a.dx) && within(a.dy) ? support::ok() : refused_action(refuse_scroll);
}

// ---- Writing ----------------------------------------------------------------------

OrderedJson duration_json(const std::optional<std::uint32_t>& duration) {
  // An explicit null keeps the member present when no duration was given.
  return duration ? OrderedJson(*duration) : OrderedJson(nullptr);
}

// These two add nothing, so the whole object is just its "type" member.
void write_fields(OrderedJson&, const ComputerAction::Open&) {}
void write_fields(OrderedJson&, const ComputerAction::Activate&) {}

// OrderedJson keeps insertion order, so the order of the assignments in each overload is the order
// on the wire.
void write_fields(OrderedJson& j, const ComputerAction::Perform& a) {
  j["snapshotId"] = a.snapshot_id;
  j["elementId"] = a.element_id;
  j["action"] = a.action;
}

void write_fields(OrderedJson& j, const ComputerAction::SetValue& a) {
  j["snapshotId"] = a.snapshot_id;
  j["elementId"] = a.element_id;
  j["value"] = a.value;
}

void write_fields(OrderedJson& j, const ComputerAction::Click& a) {
  j["x"] = a.x;
  j["y"] = a.y;
  j["right"] = a.right;
}

void write_fields(OrderedJson& j, const ComputerAction::Move& a) {
  j["x"] = a.x;
  j["y"] = a.y;
  j["durationMs"] = duration_json(a.duration_ms);
}

void write_fields(OrderedJson& j, const ComputerAction::Drag& a) {
  j["fromX"] = a.from_x;
  j["fromY"] = a.from_y;
  j["toX"] = a.to_x;
  j["toY"] = a.to_y;
  j["durationMs"] = duration_json(a.duration_ms);
}

void write_fields(OrderedJson& j, const ComputerAction::Type& a) { j["text"] = a.text; }

void write_fields(OrderedJson& j, const ComputerAction::Key& a) {
  j["key"] = a.key;
  // An empty list is written as an empty array, not left out.
  j["modifiers"] = a.modifiers;
}

void write_fields(OrderedJson& j, const ComputerAction::Scroll& a) {
  j["x"] = a.x;
  j["y"] = a.y;
  j["dx"] = a.dx;
  j["dy"] = a.dy;
}

}  // namespace

// Relies on kActionTags following the order of the alternatives: Drag is the seventh, index 6, and
// finds "drag".
std::string_view ComputerAction::tag() const { return kActionTags[value.index()]; }

std::optional<std::size_t> utf16_length(std::string_view text) {
  // Control characters do not matter here; only invalid UTF-8 yields none.
  const auto scan = scan_text(text);
  if (!scan) return std::nullopt;
  return scan->utf16;
}

support::Status valid_action(const ComputerAction& action) {
  return std::visit([](const auto& variant) { return check_action(variant); }, action.value);
}

OrderedJson write_action(const ComputerAction& value) {
  OrderedJson j = OrderedJson::object();
  // Set before the visit so that it comes first: a left click at 10, 20 becomes "type", "x", "y",
  // then "right" as false.
  j["type"] = value.tag();
  std::visit([&](const auto& variant) { write_fields(j, variant); }, value.value);
  return j;
}

}  // namespace computer
