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
  };
  // Brings the target application to the front. No fields.
  struct Activate {
    bool operator==(const Activate&) const = default;
  };
  // An Accessibility action ("AXPress", ...) on an element of an inspection.
  struct Perform {
    std::string snapshot_id;
    std::uint32_t element_id = 0;
    std::string action;
    bool operator==(const Perform&) const = default;
  };
  // A new value (possibly empty) for an element of an inspection.
  struct SetValue {
    std::string snapshot_id;
    std::uint32_t element_id = 0;
    std::string value;
    bool operator==(const SetValue&) const = default;
  };
  struct Click {
    double x = 0;
    double y = 0;
    bool right = false;  // false: the left button
    bool operator==(const Click&) const = default;
  };
  struct Move {
    double x = 0;
    double y = 0;
    std::optional<std::uint32_t> duration_ms = std::nullopt;
    bool operator==(const Move&) const = default;
  };
  struct Drag {
    double from_x = 0;
    double from_y = 0;
    double to_x = 0;
    double to_y = 0;
    std::optional<std::uint32_t> duration_ms = std::nullopt;
    bool operator==(const Drag&) const = default;
  };
  struct Type {
    std::string text;
    bool operator==(const Type&) const = default;
  };
  // A key name ("a".."z", "0".."9", "Enter", ...) held with modifiers
  // ("Shift", "Control", "Alt", "Meta"), in any order.
  struct Key {
    std::string key;
    std::vector<std::string> modifiers;
    bool operator==(const Key&) const = default;
  };
  struct Scroll {
    double x = 0;
    double y = 0;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool operator==(const Scroll&) const = default;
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

// The reader and the writer behind the adl_serializer below. The reader
// throws nlohmann's errors, as every argument reader does; the registry turns
// them into its argument error.
void read_action(const support::json::Json& j, ComputerAction& value);
support::json::OrderedJson write_action(const ComputerAction& value);

}  // namespace computer

template <>
struct nlohmann::adl_serializer<computer::ComputerAction> {
  template <class J>
  static void to_json(J& j, const computer::ComputerAction& value) {
    j = J(computer::write_action(value));
  }
  template <class J>
  static void from_json(const J& j, computer::ComputerAction& value) {
    computer::read_action(support::json::Json(j), value);
  }
};
