// The one operation the page asks Computer Use to carry out in another
// application: open or activate it, perform an Accessibility action on a
// control or set its value (controls named by an earlier inspection), or post
// one pointer or keyboard gesture.
//
// On the wire it is one object whose "type" names the variant and whose other
// members are that variant's fields:
//   {"type": "drag", "fromX": 100, "fromY": 200, "toX": 300, "toY": 200, "durationMs": 400}
//   {"type": "key", "key": "Enter", "modifiers": ["Shift"]}
// Coordinates are global screen points (the space of `ComputerBounds`).
//
// The reader is strict: "type" must be one of the ten tags exactly; "open" and
// "activate" ignore every other member; the other eight require each of their
// fields with its JSON type (only "durationMs" may be absent or null) and
// refuse any other member. Floats take any JSON number; the 32-bit integers
// take only JSON integers within range (3.0 and 3e0 are refused). Its errors
// name members and expected types, never the texts or values sent, so nothing
// the agent types ends up in an error reply or a log line.
//
// The writer puts "type" first and then the fields in the order declared here,
// "durationMs" always (null when not given).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace computer {

struct ComputerAction {
  // Opens the target application. No fields.
  struct Open {
    bool operator==(const Open&) const = default;
    BOOST_DESCRIBE_CLASS(Open, (), (), (), ())
  };
  // Brings the target application to the front. No fields.
  struct Activate {
    bool operator==(const Activate&) const = default;
    BOOST_DESCRIBE_CLASS(Activate, (), (), (), ())
  };
  // An Accessibility action ("AXPress", ...) on an element of an inspection.
  struct Perform {
    std::string snapshot_id;
    std::uint32_t element_id = 0;
    std::string action;
    bool operator==(const Perform&) const = default;
    BOOST_DESCRIBE_CLASS(Perform, (), (snapshot_id, element_id, action), (), ())
  };
  // A new value (possibly empty) for an element of an inspection.
  struct SetValue {
    std::string snapshot_id;
    std::uint32_t element_id = 0;
    std::string value;
    bool operator==(const SetValue&) const = default;
    BOOST_DESCRIBE_CLASS(SetValue, (), (snapshot_id, element_id, value), (), ())
  };
  struct Click {
    double x = 0;
    double y = 0;
    bool right = false;  // false: the left button
    bool operator==(const Click&) const = default;
    BOOST_DESCRIBE_CLASS(Click, (), (x, y, right), (), ())
  };
  struct Move {
    double x = 0;
    double y = 0;
    std::optional<std::uint32_t> duration_ms = std::nullopt;
    bool operator==(const Move&) const = default;
    BOOST_DESCRIBE_CLASS(Move, (), (x, y, duration_ms), (), ())
  };
  struct Drag {
    double from_x = 0;
    double from_y = 0;
    double to_x = 0;
    double to_y = 0;
    std::optional<std::uint32_t> duration_ms = std::nullopt;
    bool operator==(const Drag&) const = default;
    BOOST_DESCRIBE_CLASS(Drag, (), (from_x, from_y, to_x, to_y, duration_ms), (), ())
  };
  struct Type {
    std::string text;
    bool operator==(const Type&) const = default;
    BOOST_DESCRIBE_CLASS(Type, (), (text), (), ())
  };
  // A key name ("a".."z", "0".."9", "Enter", ...) held with modifiers
  // ("Shift", "Control", "Alt", "Meta"), in any order.
  struct Key {
    std::string key;
    std::vector<std::string> modifiers;
    bool operator==(const Key&) const = default;
    BOOST_DESCRIBE_CLASS(Key, (), (key, modifiers), (), ())
  };
  struct Scroll {
    double x = 0;
    double y = 0;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool operator==(const Scroll&) const = default;
    BOOST_DESCRIBE_CLASS(Scroll, (), (x, y, dx, dy), (), ())
  };

  using Variant = std::variant<Open, Activate, Perform, SetValue, Click, Move, Drag, Type, Key, Scroll>;
  Variant value = Open{};

  // The wire tag of the variant held: "open", "setValue", ...
  std::string_view tag() const;
  bool operator==(const ComputerAction&) const = default;
};

// The action's own limits, checked before any ticket, policy, desktop or
// target work: success, or the refusal the page receives unchanged. Reads the
// action and nothing else. It does not look up the inspection, the element or
// the window: a well-formed but stale snapshot id, or a finite point outside
// the window, passes here and is refused where the action is carried out.
support::Status valid_action(const ComputerAction& action);

// Text length in UTF-16 code units (a character outside the Basic Multilingual
// Plane counts 2); none when `text` is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

// The wire tags, in the order of the variant's alternatives.
inline constexpr std::string_view kActionTags[] = {"open", "activate", "perform", "setValue", "click",
                                                   "move", "drag",     "type",    "key",      "scroll"};

// The words of a refused action: the tagged variant's, by the rules after the
// namespace, and its alternatives' (each member required but "durationMs", no
// other member than "type"; "open" and "activate" ignore other members). The
// errors name members and the types expected; they never quote a value.
std::string action_words(const support::json::Refusal& refusal);
// The writer behind the adl_serializer below: "type" first, then the members.
support::json::OrderedJson write_action(const ComputerAction& value);

}  // namespace computer

template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerAction::Open> = {
    .name = "Open", .wording = computer::action_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerAction::Activate> = {
    .name = "Activate", .wording = computer::action_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerAction::Perform> = {
    .name = "Perform", .refuse_unknown = true, .unknown_first = true, .wording = computer::action_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerAction::SetValue> = {
    .name = "SetValue", .refuse_unknown = true, .unknown_first = true, .wording = computer::action_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerAction::Click> = {
    .name = "Click", .refuse_unknown = true, .unknown_first = true, .wording = computer::action_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerAction::Move> = {
    .name = "Move", .refuse_unknown = true, .unknown_first = true, .wording = computer::action_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerAction::Drag> = {
    .name = "Drag", .refuse_unknown = true, .unknown_first = true, .wording = computer::action_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerAction::Type> = {
    .name = "Type", .refuse_unknown = true, .unknown_first = true, .wording = computer::action_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerAction::Key> = {
    .name = "Key", .refuse_unknown = true, .unknown_first = true, .wording = computer::action_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerAction::Scroll> = {
    .name = "Scroll", .refuse_unknown = true, .unknown_first = true, .wording = computer::action_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<computer::ComputerAction::Variant> = {
    .name = "ComputerAction", .wording = computer::action_words};
template <>
inline constexpr std::span<const std::string_view> support::json::variant_tags<computer::ComputerAction::Variant> =
    computer::kActionTags;
template <>
struct support::json::Reader<computer::ComputerAction> {
  static Status read(const Json& j, computer::ComputerAction& value) { return read_into(j, value.value); }
};

template <>
struct nlohmann::adl_serializer<computer::ComputerAction> : support::json::ReadStrictly<computer::ComputerAction> {
  template <class J>
  static void to_json(J& j, const computer::ComputerAction& value) {
    j = J(computer::write_action(value));
  }
};
