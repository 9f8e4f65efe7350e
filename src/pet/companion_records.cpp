/*
 * Puts refusals from the strict JSON reader into words and turns the pet records back into ordered
 * JSON. The three public wording functions share one formatter and differ in the keys they list
 * and in how they treat null. The writers nest: a request writes its action, a snapshot its
 * payload, and a payload its tasks, sprite, voice and context. Keys appear in the order they are
 * assigned, so moving an assignment changes the output.
 */
#include "src/pet/companion_records.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace companion_records {

using support::json::Json;
using support::json::OrderedJson;

namespace {

// ---- the words of a refusal ----

using support::json::Refusal;

std::string pet_expected(const Refusal& r) {
  using Shape = support::json::Expected::Shape;
  // For a bad list item the item's shape is named, not the list's: a number inside a submit
  // action's context is told "a string", while a context that is no list is told "an array".
  switch (r.element ? r.expected.element : r.expected.shape) {
    case Shape::boolean:
      return "a boolean";
    case Shape::integer:
      return "an integer";
    case Shape::number:
      return "a number";
    case Shape::list:
      return "an array";
    case Shape::record:
    case Shape::variant:
      return "an object";
    // Shapes without a case above, such as text, end here.
    default:
      return "a string";
  }
}

// `keys`: the keys an unknown one is told of; `null_is_missing`: a required
// member that is null is told as missing.
std::string pet_words(const Refusal& r, std::span<const std::string> keys, bool null_is_missing) {
  using support::json::Fault;
  using support::json::fault_text;
  using Kind = Refusal::Kind;
  const std::string is(r.value.type_name());
  switch (r.kind) {
    case Kind::not_record:
      return fault_text(Fault::type_error,
                        "invalid type: " + is + ", expected an object for `" + std::string(r.record) + "`");
    case Kind::unknown_key:
      return fault_text(Fault::other_error, "unknown field `" + r.key + "` of " + std::string(r.record) +
                                                ", expected one of " + support::json::quoted_keys(keys));
    case Kind::missing_key:
      return fault_text(Fault::other_error, "missing field `" + r.key + "`");
    case Kind::out_of_range: {
      const int bits = r.expected.bits;
      // An unsigned 8-bit member gives (1 << 8) - 1 = 255, a signed one (1 << 7) - 1 = 127. At 64
      // bits the shift would be undefined, so the limit comes from the type's maximum, halved when
      // signed.
      const auto most = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() >> (r.expected.is_signed ? 1 : 0)
                                   : (std::uint64_t{1} << (r.expected.is_signed ? bits - 1 : bits)) - 1;
      // The signed minimum is one further from zero than the maximum: 127 gives "-128". Adding 1
      // cannot overflow, as a signed maximum is at most half the unsigned range.
      const std::string least = r.expected.is_signed ? "-" + std::to_string(most + 1) : "0";
      return fault_text(Fault::other_error, "invalid value: " + r.value.dump() + " for `" + r.key +
                                                "`, expected an integer from " + least + " to " + std::to_string(most));
    }
    case Kind::unknown_tag: {
      std::string name;
      // The refused value may be the tag itself or the object that holds it. When neither yields a
      // string, the name stays empty and the message shows an empty pair of backquotes.
      if (r.value.is_string())
        name = r.value.get<std::string>();
      else if (const auto type = r.value.find("type"); type != r.value.end() && type->is_string())
        name = type->get<std::string>();
      return fault_text(Fault::other_error, "unknown variant `" + name + "` for `" + r.key + "`");
    }
    case Kind::wrong_type:
      // A null `title` reads "missing field `title`" when the flag is set. A null list item keeps
      // the type error, because the key itself is present.
      if (null_is_missing && r.value.is_null() && !r.element)
        return fault_text(Fault::other_error, "missing field `" + r.key + "`");
      return fault_text(Fault::type_error,
                        "invalid type: " + is + ", expected " + pet_expected(r) + " for `" + r.key + "`");
    case Kind::bad_length:
      // Leaves the switch for the library's own wording, since this kind has no pet text.
      break;
  }
  return support::json::library_wording(r);
}

}  // namespace

std::string record_words(const Refusal& refusal) { return pet_words(refusal, refusal.keys, true); }

// The kind structs do not describe "type", so it is put in front here. An unknown key in an open
// action is then answered with both "type" and "taskID" as the choices.
std::string kind_words(const Refusal& refusal) {
  std::vector<std::string> keys{"type"};
  keys.insert(keys.end(), refusal.keys.begin(), refusal.keys.end());
  return pet_words(refusal, keys, true);
}

std::string action_words(const Refusal& refusal) { return pet_words(refusal, refusal.keys, false); }

namespace {

// Writes an optional as its value or an explicit null, so the key stays present. The requires test
// picks a record's own writer where one exists; strings, booleans and enumerations convert
// directly.
OrderedJson pet_or_null(const auto& value) {
  if (!value) return nullptr;
  if constexpr (requires { write(*value); })
    return write(*value);
  else
    return OrderedJson(*value);
}

template <class T>
OrderedJson pet_write_list(const std::vector<T>& items) {
  // Starting from an array makes an empty list come out as [] rather than null.
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

}  // namespace

// ---- the hide action ----

CompanionWindowAction hide_action() { return CompanionWindowAction{CompanionWindowAction::Hide{}}; }

// Indexes the names by the variant's position, so both lists must keep the same order: Hide is
// alternative 9 and entry 9 is "hide".
std::string_view action_type(const CompanionWindowAction& action) { return kActionTypes[action.value.index()]; }

// ---- writers ----

OrderedJson write(const CompanionWindowTask& v) {
  return OrderedJson{{"id", v.id}, {"title", v.title}, {"state", v.state}, {"label", v.label}};
}

OrderedJson write(const CompanionSprite& v) {
  return OrderedJson{{"columns", v.columns}, {"rows", v.rows}, {"frames", v.frames}, {"fps", v.fps}};
}

OrderedJson write(const CompanionContext& v) {
  OrderedJson out{{"token", v.token}, {"kind", v.kind}, {"label", v.label}};
  // An absent detail drops the key instead of writing null.
  if (v.detail) out["detail"] = *v.detail;
  return out;
}

OrderedJson write(const CompanionVoiceLine& v) { return OrderedJson{{"id", v.id}, {"role", v.role}, {"text", v.text}}; }

OrderedJson write(const CompanionVoiceSubmission& v) { return OrderedJson{{"id", v.id}, {"state", v.state}}; }

// Absent members follow two rules: most become null, but working and submission lose their key. A
// voice with only token, label and active therefore still has nine keys.
OrderedJson write(const CompanionWindowVoice& v) {
  OrderedJson out = OrderedJson::object();
  out["token"] = v.token;
  out["label"] = v.label;
  out["active"] = v.active;
  out["state"] = pet_or_null(v.state);
  out["muted"] = pet_or_null(v.muted);
  out["outputMuted"] = pet_or_null(v.outputMuted);
  // An empty transcript gives [], an absent one null.
  out["transcript"] = v.transcript ? pet_write_list(*v.transcript) : OrderedJson(nullptr);
  out["attention"] = pet_or_null(v.attention);
  if (v.working) out["working"] = *v.working;
  out["screen"] = pet_or_null(v.screen);
  if (v.submission) out["submission"] = write(*v.submission);
  return out;
}

OrderedJson write(const CompanionWindowPayload& v) {
  OrderedJson out = OrderedJson::object();
  out["selected"] = v.selected;
  out["name"] = v.name;
  out["locale"] = pet_or_null(v.locale);
  out["size"] = v.size;
  out["image"] = pet_or_null(v.image);
  out["sprite"] = pet_or_null(v.sprite);
  out["tasks"] = pet_write_list(v.tasks);
  out["currentTaskID"] = pet_or_null(v.currentTaskID);
  out["voice"] = pet_or_null(v.voice);
  // Only context is left out when absent; the payload's other optional members are written as
  // null, and tasks is an array even when empty.
  if (v.context) out["context"] = pet_write_list(*v.context);
  return out;
}

OrderedJson write(const CompanionWindowSnapshot& v) {
  OrderedJson out = OrderedJson::object();
  out["lease"] = v.lease;
  // Without a payload the key remains, holding null.
  out["payload"] = pet_or_null(v.payload);
  out["expanded"] = v.expanded;
  return out;
}

OrderedJson write(const CompanionWindowAction& action) {
  using A = CompanionWindowAction;
  OrderedJson out = OrderedJson::object();
  // Set before the visit so that "type" is the first key, ahead of the kind's own fields.
  out["type"] = std::string(action_type(action));
  // Hide and Drag match no branch and produce "type" alone. A new kind with fields needs its own
  // branch, or its fields would be dropped without a compile error.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, A::Open>) {
          out["taskID"] = v.taskID;
        } else if constexpr (std::is_same_v<T, A::Voice>) {
          out["token"] = v.token;
          out["active"] = v.active;
        } else if constexpr (std::is_same_v<T, A::Mute> || std::is_same_v<T, A::Output>) {
          out["token"] = v.token;
          out["muted"] = v.muted;
        } else if constexpr (std::is_same_v<T, A::Review> || std::is_same_v<T, A::Screen>) {
          out["token"] = v.token;
        } else if constexpr (std::is_same_v<T, A::Submit>) {
          out["token"] = v.token;
          out["text"] = v.text;
          // Either key is left out when absent, while an empty context list is still written as
          // [].
          if (v.context) out["context"] = *v.context;
          if (v.id) out["id"] = *v.id;
        } else if constexpr (std::is_same_v<T, A::Layout>) {
          out["height"] = v.height;
        } else if constexpr (std::is_same_v<T, A::Paint>) {
          out["image"] = v.image;
        } else if constexpr (std::is_same_v<T, A::Expand>) {
          out["expanded"] = v.expanded;
        }
      },
      action.value);
  return out;
}

OrderedJson write(const CompanionWindowRequest& v) {
  OrderedJson out = OrderedJson::object();
  out["lease"] = v.lease;
  // The action stays a nested object with its own "type": a hide request has the form {"lease":
  // ..., "action": {"type": "hide"}}.
  out["action"] = write(v.action);
  return out;
}

}  // namespace companion_records
