/*
 * Reads the pet window's records from JSON, writes them back, and decides whether payloads,
 * leases, voice tokens and callers are acceptable. The read() overloads settle shape, types and
 * integer ranges and refuse by throwing; validate() then applies the content rules to a payload
 * already read and reports the first broken one as a failed status. The JSON helpers at the top
 * serve the readers and writers, while the text and PNG rules serve validate() and the rules near
 * the end. Nothing here keeps state or reads a clock: callers pass in the state and `now`, and
 * update() changes only the intent it is given.
 */
#include "src/pet/companion_window_policy.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <set>
#include <unordered_set>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

#include "src/config/context.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"

namespace companion_window::policy {

using support::json::Json;
using support::json::OrderedJson;

namespace {

// ---- strict reading ----

[[noreturn]] void pet_refuse(const Json& j, const std::string& message) {
  // The exception carries `j` as its context. It shares a base class with the type_error thrown
  // below, so one catch of nlohmann's exception takes both kinds of refusal.
  throw nlohmann::detail::other_error::create(501, message, &j);
}

// For a value of the wrong JSON type; `key` is the field's name, or the record's name when a whole
// object was expected. A number given for `name` reads: invalid type: number, expected a string
// for `name`.
[[noreturn]] void pet_wrong_type(const Json& j, std::string_view key, std::string_view expected) {
  throw nlohmann::detail::type_error::create(302,
                                             "invalid type: " + std::string(j.type_name()) + ", expected " +
                                                 std::string(expected) + " for `" + std::string(key) + "`",
                                             &j);
}

// One record's object: its keys checked against the record's own, members
// looked up by key (absent and null are none).
class PetFields {
 public:
  // Unknown keys are refused before any member is read, so a misspelt optional field fails instead
  // of passing as absent. `keys` is used only here and not stored, because the array behind an
  // initializer list does not outlive the constructor call.
  PetFields(const Json& j, std::string_view record, std::initializer_list<std::string_view> keys) : j_(j) {
    if (!j.is_object()) pet_wrong_type(j, record, "an object");
    for (const auto& [key, _] : j.items()) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        std::string expected;
        for (auto k : keys) expected += (expected.empty() ? "`" : ", `") + std::string(k) + "`";
        pet_refuse(j, "unknown field `" + key + "` of " + std::string(record) + ", expected one of " + expected);
      }
    }
  }
  // The pointer leads into the JSON object itself, so it is good only as long as that object lives
  // unchanged.
  const Json* optional(std::string_view key) const {
    const auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Built on optional(), so a required field given as null is reported as missing, not as a wrong
  // type.
  const Json& required(std::string_view key) const {
    const auto* found = optional(key);
    if (!found) pet_refuse(j_, "missing field `" + std::string(key) + "`");
    return *found;
  }

 private:
  // A reference, not a copy: the JSON value must outlive this object. The readers keep their
  // PetFields as a local for that reason.
  const Json& j_;
};

std::string pet_text(const Json& j, std::string_view key) {
  if (!j.is_string()) pet_wrong_type(j, key, "a string");
  return j.get<std::string>();
}

bool pet_bool(const Json& j, std::string_view key) {
  if (!j.is_boolean()) pet_wrong_type(j, key, "a boolean");
  return j.get<bool>();
}

// A JSON integer (no fraction, no exponent) within T's range.
template <class T>
T pet_unsigned(const Json& j, std::string_view key) {
  if (!j.is_number_integer()) pet_wrong_type(j, key, "an integer");
  // nlohmann stores non-negative parsed integers as unsigned and negative ones as signed, so each
  // is fetched in its own type. Fetching a value above the signed 64-bit maximum as signed would
  // turn it negative. For T = uint8_t, 255 is returned, while 256 and -1 both fall through to the
  // refusal.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
  } else {
    // A signed value can still be non-negative when the JSON was built in code and not parsed, so
    // it is tested here and not refused outright.
    const auto v = j.get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max()) return static_cast<T>(v);
  }
  pet_refuse(j, "invalid value: " + j.dump() + " for `" + std::string(key) + "`, expected an integer from 0 to " +
                    std::to_string(std::numeric_limits<T>::max()));
}

// Names are matched through the enum's JSON name table; an unknown name is refused here and never
// mapped to a default value.
template <class E>
E pet_enum(const Json& j, std::string_view key) {
  const auto name = pet_text(j, key);
  const auto found = support::json::enum_from_name<E>(name);
  if (!found) pet_refuse(j, "unknown variant `" + name + "` for `" + std::string(key) + "`");
  return *found;
}

// Chooses the read() overload by T. The record is filled in a local, so when read() throws, the
// half-filled record is dropped and the caller's field keeps its old value.
template <class T>
T pet_record(const Json& j) {
  T out;
  read(j, out);
  return out;
}

// One bad item refuses the whole list. Length and duplicate ids are not looked at here; validate()
// limits those for a payload.
template <class T>
std::vector<T> pet_list(const Json& j, std::string_view key) {
  if (!j.is_array()) pet_wrong_type(j, key, "an array");
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& item : j) out.push_back(pet_record<T>(item));
  return out;
}

// `read_one` gets the value and the key, the key being there for its error text. The readers for
// nested records ignore it, since PetFields names the record instead.
template <class T, class F>
std::optional<T> pet_maybe(const PetFields& fields, std::string_view key, F read_one) {
  if (const auto* found = fields.optional(key)) return read_one(*found, key);
  return std::nullopt;
}

// Records that have a write() overload go through it; strings, booleans and enums are converted by
// OrderedJson directly. An empty optional becomes an explicit null, so writers that must leave the
// key out test the optional themselves.
OrderedJson pet_or_null(const auto& value) {
  if (!value) return nullptr;
  if constexpr (requires { write(*value); })
    return write(*value);
  else
    return OrderedJson(*value);
}

// An empty vector gives [] and not null, because `out` starts as an array.
template <class T>
OrderedJson pet_write_list(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

// ---- text ----

bool pet_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The one rule behind text(), multiline() and the scope check in update(). `limit` counts code
// points, not bytes: a two-byte "é" uses one. Malformed UTF-8, control characters, and text that
// is empty or only white space are refused; `lines` lets tab, line feed and carriage return
// through.
bool pet_text_rule(std::string_view value, std::size_t limit, bool lines) {
  std::size_t count = 0;
  bool content = false;
  for (std::size_t at = 0; at < value.size();) {
    std::size_t length = 0;
    const auto c = support::utf8::decode(value, at, length);
    if (!c) return false;
    at += length;
    // Counted before the comparison, so with a limit of 40 the 40th code point passes and the 41st
    // refuses the text.
    if (++count > limit) return false;
    const bool allowed_break = lines && (*c == 0x09 || *c == 0x0A || *c == 0x0D);
    if ((*c < 0x20 && !allowed_break) || (*c >= 0x7F && *c <= 0x9F)) return false;
    // One code point that is not white space is enough, wherever it stands. The loop still runs to
    // the end, since a later code point may break another rule.
    content = content || !pet_white_space(*c);
  }
  return content;
}

// ---- png ----

inline constexpr std::string_view kDataPrefix = "data:image/png;base64,";
// Checked before decoding, so an oversized string costs no decoding work. It leaves room for the
// largest image: 262,144 bytes make 349,528 base64 characters, 349,550 with the 22-character
// prefix.
inline constexpr std::size_t kMaxImageText = 360'000;
// The smallest file the walk in png() can accept: 8 signature bytes, a 25-byte IHDR chunk, and an
// empty IDAT and an IEND of 12 bytes each, 57 in all.
inline constexpr std::size_t kMinPng = 57;
inline constexpr std::size_t kMaxPng = 262'144;
inline constexpr std::uint32_t kMaxSide = 512;

// Reads four bytes, most significant first: 00 00 02 00 gives 512. Each goes through uint8_t
// because a plain char may be signed, and 0x89 would otherwise spread ones over the upper bits.
// The caller must make sure that at + 4 bytes exist.
std::uint32_t pet_be32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

// ---- validation steps ----

inline constexpr std::array<std::string_view, 10> kBuiltInPets = {
    "orvella", "dewey", "talvo", "fireball", "hoots", "rocky", "seedy", "bsod", "null", "stacky"};
inline constexpr std::array<std::string_view, 17> kLocales = {"en", "zh", "ko", "de", "es", "fr", "da", "ja", "pl",
                                                              "ru", "ar", "no", "br", "th", "bs", "tr", "zht"};

// Exact match, case included: "EN" is not found in a list that holds "en".
template <std::size_t N>
bool pet_listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

support::Status pet_refusal(std::string_view message) { return support::fail(std::string(message)); }

// Called by validate() when a payload has a voice part. The optional parts are checked only when
// present, but a present `attention` must have visible content: an empty string is refused, not
// taken as none.
support::Status pet_validate_voice(const CompanionWindowVoice& voice) {
  if (voice.working && *voice.working > 64) return pet_refusal("The pet voice task count is invalid");
  if (!text(voice.token, 128) || !text(voice.label, 100) || (voice.attention && !text(*voice.attention, 300)))
    return pet_refusal("The pet voice control is invalid");
  if (voice.submission && !text(voice.submission->id, 128)) return pet_refusal("The pet voice submission is invalid");
  if (voice.transcript) {
    const auto& lines = *voice.transcript;
    bool ok = lines.size() <= 12;
    // The set holds views into the transcript's own strings, which stay put for the whole check. A
    // second line with the same id makes insert() report false and ends the loop.
    std::unordered_set<std::string_view> ids;
    for (std::size_t i = 0; ok && i < lines.size(); ++i)
      ok = text(lines[i].id, 128) && ids.insert(lines[i].id).second && multiline(lines[i].text, 1200);
    if (!ok) return pet_refusal("The pet voice transcript is invalid");
  }
  return {};
}

}  // namespace

// ---- the hide action ----

CompanionWindowAction hide_action() { return CompanionWindowAction{CompanionWindowAction::Hide{}}; }

namespace {
// A name's position is also the index of its alternative in the action variant: the reader turns
// the position into an alternative, and action_type() turns the index back into a name. Adding or
// moving an entry here needs the same change in the variant.
constexpr std::array<std::string_view, 12> kActionTypes = {"open",   "voice",  "mute",  "output", "review", "screen",
                                                           "submit", "layout", "paint", "hide",   "drag",   "expand"};

// Makes `out` hold the kind at `index`, its fields empty.
template <std::size_t I = 0>
void pet_action_of(std::size_t index, CompanionWindowAction& out) {
  // The index is known only at run time but emplace needs it at compile time, so the recursion
  // tries I = 0, 1, 2 and so on. For "mute" the index is 2, and the third step emplaces
  // alternative 2. An index past the last alternative would leave `out` unchanged.
  if constexpr (I < std::variant_size_v<decltype(out.value)>) {
    if (index == I) {
      out.value.template emplace<I>();
      return;
    }
    pet_action_of<I + 1>(index, out);
  }
}

// The strings are taken as they are. For a submit action's `context`, the count, duplicates and
// match with offered items are the business of State::context().
std::vector<std::string> pet_text_list(const Json& j, std::string_view key) {
  if (!j.is_array()) pet_wrong_type(j, key, "an array");
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& item : j) out.push_back(pet_text(item, key));
  return out;
}
}  // namespace

std::string_view action_type(const CompanionWindowAction& action) { return kActionTypes[action.value.index()]; }

// ---- readers ----

void read(const Json& j, CompanionWindowTask& out) {
  // The order of the lines decides which problem is reported when there are several: unknown keys
  // first, then the fields from top to bottom. The other record readers work the same way.
  const PetFields f(j, "CompanionWindowTask", {"id", "title", "state", "label"});
  out.id = pet_text(f.required("id"), "id");
  out.title = pet_text(f.required("title"), "title");
  out.state = pet_enum<CompanionWindowTaskState>(f.required("state"), "state");
  out.label = pet_text(f.required("label"), "label");
}

void read(const Json& j, CompanionSprite& out) {
  const PetFields f(j, "CompanionSprite", {"columns", "rows", "frames", "fps"});
  // A zero or a large grid still passes here, as only the range of uint8_t is enforced; validate()
  // applies the sprite's own limits.
  out.columns = pet_unsigned<std::uint8_t>(f.required("columns"), "columns");
  out.rows = pet_unsigned<std::uint8_t>(f.required("rows"), "rows");
  out.frames = pet_unsigned<std::uint8_t>(f.required("frames"), "frames");
  out.fps = pet_unsigned<std::uint8_t>(f.required("fps"), "fps");
}

void read(const Json& j, CompanionContext& out) {
  const PetFields f(j, "CompanionContext", {"token", "kind", "label", "detail"});
  out.token = pet_text(f.required("token"), "token");
  out.kind = pet_enum<CompanionContextKind>(f.required("kind"), "kind");
  out.label = pet_text(f.required("label"), "label");
  out.detail = pet_maybe<std::string>(f, "detail", pet_text);
}

void read(const Json& j, CompanionVoiceLine& out) {
  const PetFields f(j, "CompanionVoiceLine", {"id", "role", "text"});
  out.id = pet_text(f.required("id"), "id");
  out.role = pet_enum<CompanionVoiceRole>(f.required("role"), "role");
  out.text = pet_text(f.required("text"), "text");
}

void read(const Json& j, CompanionVoiceSubmission& out) {
  const PetFields f(j, "CompanionVoiceSubmission", {"id", "state"});
  out.id = pet_text(f.required("id"), "id");
  out.state = pet_enum<CompanionVoiceSubmissionState>(f.required("state"), "state");
}

void read(const Json& j, CompanionWindowVoice& out) {
  const PetFields f(j, "CompanionWindowVoice",
                    {"token", "label", "active", "state", "muted", "outputMuted", "transcript", "attention", "working",
                     "screen", "submission"});
  out.token = pet_text(f.required("token"), "token");
  out.label = pet_text(f.required("label"), "label");
  out.active = pet_bool(f.required("active"), "active");
  out.state = pet_maybe<CompanionVoiceState>(f, "state", pet_enum<CompanionVoiceState>);
  out.muted = pet_maybe<bool>(f, "muted", pet_bool);
  out.outputMuted = pet_maybe<bool>(f, "outputMuted", pet_bool);
  out.transcript = pet_maybe<std::vector<CompanionVoiceLine>>(f, "transcript", pet_list<CompanionVoiceLine>);
  out.attention = pet_maybe<std::string>(f, "attention", pet_text);
  // 65 to 255 are read without complaint and refused later by the voice check, which allows at
  // most 64.
  out.working = pet_maybe<std::uint8_t>(f, "working", pet_unsigned<std::uint8_t>);
  out.screen = pet_maybe<bool>(f, "screen", pet_bool);
  out.submission = pet_maybe<CompanionVoiceSubmission>(
      f, "submission", [](const Json& v, std::string_view) { return pet_record<CompanionVoiceSubmission>(v); });
}

void read(const Json& j, CompanionWindowPayload& out) {
  const PetFields f(j, "CompanionWindowPayload",
                    {"selected", "name", "locale", "size", "image", "sprite", "tasks", "currentTaskID", "voice",
                     "context"});
  out.selected = pet_text(f.required("selected"), "selected");
  out.name = pet_text(f.required("name"), "name");
  out.locale = pet_maybe<std::string>(f, "locale", pet_text);
  // Accepts 0 to 65535; the narrower range of 48 to 128 belongs to validate().
  out.size = pet_unsigned<std::uint16_t>(f.required("size"), "size");
  out.image = pet_maybe<std::string>(f, "image", pet_text);
  out.sprite = pet_maybe<CompanionSprite>(
      f, "sprite", [](const Json& v, std::string_view) { return pet_record<CompanionSprite>(v); });
  out.tasks = pet_list<CompanionWindowTask>(f.required("tasks"), "tasks");
  out.currentTaskID = pet_maybe<std::string>(f, "currentTaskID", pet_text);
  out.voice = pet_maybe<CompanionWindowVoice>(
      f, "voice", [](const Json& v, std::string_view) { return pet_record<CompanionWindowVoice>(v); });
  out.context = pet_maybe<std::vector<CompanionContext>>(f, "context", pet_list<CompanionContext>);
}

// Works in two steps: `type` picks the variant alternative, then the visit fills that
// alternative's fields. `out` has already been switched when a field is refused, so after an
// exception its old action is gone.
void read(const Json& j, CompanionWindowAction& out) {
  using A = CompanionWindowAction;
  if (!j.is_object()) pet_wrong_type(j, "CompanionWindowAction", "an object");
  // Looked up without PetFields, because the set of allowed keys is not known until the type is. A
  // null `type` is therefore refused as a wrong type and not as missing.
  const auto tag = j.find("type");
  if (tag == j.end()) pet_refuse(j, "missing field `type`");
  const auto type = pet_text(*tag, "type");
  const auto kind = std::find(kActionTypes.begin(), kActionTypes.end(), type);
  if (kind == kActionTypes.end()) pet_refuse(j, "unknown variant `" + type + "` for `type`");
  // Must run before the visit, which takes its branch from the alternative that `out` holds at
  // that moment.
  pet_action_of(std::size_t(kind - kActionTypes.begin()), out);
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, A::Open>) {
          // Each branch lists `type` among its keys, since the strict key check sees the whole
          // object, tag included.
          const PetFields f(j, "Open", {"type", "taskID"});
          v.taskID = pet_text(f.required("taskID"), "taskID");
        } else if constexpr (std::is_same_v<T, A::Voice>) {
          const PetFields f(j, "Voice", {"type", "token", "active"});
          v.token = pet_text(f.required("token"), "token");
          v.active = pet_bool(f.required("active"), "active");
        } else if constexpr (std::is_same_v<T, A::Mute> || std::is_same_v<T, A::Output>) {
          const PetFields f(j, std::is_same_v<T, A::Mute> ? "Mute" : "Output", {"type", "token", "muted"});
          v.token = pet_text(f.required("token"), "token");
          v.muted = pet_bool(f.required("muted"), "muted");
        } else if constexpr (std::is_same_v<T, A::Review> || std::is_same_v<T, A::Screen>) {
          const PetFields f(j, std::is_same_v<T, A::Review> ? "Review" : "Screen", {"type", "token"});
          v.token = pet_text(f.required("token"), "token");
        } else if constexpr (std::is_same_v<T, A::Submit>) {
          const PetFields f(j, "Submit", {"type", "token", "text", "context", "id"});
          v.token = pet_text(f.required("token"), "token");
          v.text = pet_text(f.required("text"), "text");
          // No `context` and an empty list stay distinct here: the first leaves the optional
          // empty, the second holds an empty vector. The writer keeps the difference.
          v.context = pet_maybe<std::vector<std::string>>(f, "context", pet_text_list);
          v.id = pet_maybe<std::string>(f, "id", pet_text);
        } else if constexpr (std::is_same_v<T, A::Layout>) {
          const PetFields f(j, "Layout", {"type", "height"});
          v.height = pet_unsigned<std::uint16_t>(f.required("height"), "height");
        } else if constexpr (std::is_same_v<T, A::Paint>) {
          const PetFields f(j, "Paint", {"type", "image"});
          v.image = pet_text(f.required("image"), "image");
        } else if constexpr (std::is_same_v<T, A::Expand>) {
          const PetFields f(j, "Expand", {"type", "expanded"});
          v.expanded = pet_bool(f.required("expanded"), "expanded");
        }
        // Hide and Drag: keys besides `type` are ignored.
      },
      out.value);
}

void read(const Json& j, CompanionWindowRequest& out) {
  const PetFields f(j, "CompanionWindowRequest", {"lease", "action"});
  out.lease = pet_text(f.required("lease"), "lease");
  read(f.required("action"), out.action);
}

// ---- writers ----

OrderedJson write(const CompanionWindowTask& v) {
  return OrderedJson{{"id", v.id}, {"title", v.title}, {"state", v.state}, {"label", v.label}};
}

OrderedJson write(const CompanionSprite& v) {
  return OrderedJson{{"columns", v.columns}, {"rows", v.rows}, {"frames", v.frames}, {"fps", v.fps}};
}

OrderedJson write(const CompanionContext& v) {
  // Keys come out in the order they are added, here and in the other writers, because OrderedJson
  // keeps insertion order.
  OrderedJson out{{"token", v.token}, {"kind", v.kind}, {"label", v.label}};
  if (v.detail) out["detail"] = *v.detail;
  return out;
}

OrderedJson write(const CompanionVoiceLine& v) {
  return OrderedJson{{"id", v.id}, {"role", v.role}, {"text", v.text}};
}

OrderedJson write(const CompanionVoiceSubmission& v) { return OrderedJson{{"id", v.id}, {"state", v.state}}; }

OrderedJson write(const CompanionWindowVoice& v) {
  OrderedJson out = OrderedJson::object();
  out["token"] = v.token;
  out["label"] = v.label;
  out["active"] = v.active;
  // Absent optionals are written in two ways in this object: most as null, but `working` and
  // `submission` are left out altogether. The reader accepts both forms, so a written voice reads
  // back the same.
  out["state"] = pet_or_null(v.state);
  out["muted"] = pet_or_null(v.muted);
  out["outputMuted"] = pet_or_null(v.outputMuted);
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
  // Unlike the optionals above, an absent context leaves no key; a present but empty one is
  // written as [].
  if (v.context) out["context"] = pet_write_list(*v.context);
  return out;
}

OrderedJson write(const CompanionWindowSnapshot& v) {
  OrderedJson out = OrderedJson::object();
  out["lease"] = v.lease;
  // A state without a payload gives `payload` as null, so the key is there in both cases.
  out["payload"] = pet_or_null(v.payload);
  out["expanded"] = v.expanded;
  return out;
}

OrderedJson write(const CompanionWindowAction& action) {
  using A = CompanionWindowAction;
  OrderedJson out = OrderedJson::object();
  // The tag comes from the same table the reader searches. Hide and drag match no branch below and
  // are written with this key alone.
  out["type"] = std::string(action_type(action));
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
  out["action"] = write(v.action);
  return out;
}

// ---- the state's views ----

CompanionWindowSnapshot State::snapshot() const { return CompanionWindowSnapshot{lease, payload, expanded}; }

// False without a payload, so no task id is known until one is set.
bool State::task(std::string_view id) const {
  if (!payload) return false;
  return std::any_of(payload->tasks.begin(), payload->tasks.end(), [&](const auto& t) { return t.id == id; });
}

// Decides whether the context tokens sent with a submission may be used: each must belong to an
// item of the current payload. No list at all is accepted, as it asks for nothing.
bool State::context(const std::optional<std::vector<std::string>>& tokens) const {
  if (!tokens) return true;
  if (tokens->size() > 8) return false;
  // A set drops repeats, so ["a", "a"] gives size 1 against 2 and is refused. The size test above
  // comes first and keeps this set to at most 8 entries.
  if (std::set<std::string_view>(tokens->begin(), tokens->end()).size() != tokens->size()) return false;
  // Must stand before the payload test: an empty selection is valid even when the payload offers
  // no context.
  if (tokens->empty()) return true;
  if (!payload || !payload->context || payload->context->empty()) return false;
  for (const auto& token : *tokens) {
    const auto& items = *payload->context;
    if (std::none_of(items.begin(), items.end(), [&](const auto& item) { return item.token == token; }))
      return false;
  }
  return true;
}

// An empty token is refused up front, so it cannot match a voice whose stored token is empty too.
// voice_review() and voice_screen() rely on a true result to read payload->voice without testing
// it again.
bool State::voice(std::string_view token) const {
  return !token.empty() && payload && payload->voice && payload->voice->token == token;
}

// True when the matching voice has an attention text with something to show. The scan stops at the
// first code point that is not white space; an empty or blank text gives false.
bool State::voice_review(std::string_view token) const {
  if (!voice(token) || !payload->voice->attention) return false;
  const std::string_view attention = *payload->voice->attention;
  for (std::size_t at = 0; at < attention.size();) {
    std::size_t length = 0;
    const auto c = support::utf8::decode(attention, at, length);
    if (!c) return true;  // not white space
    if (!pet_white_space(*c)) return true;
    at += length;
  }
  return false;
}

bool State::voice_screen(std::string_view token) const {
  // An absent `screen` counts as false.
  return voice(token) && payload->voice->active && payload->voice->screen.value_or(false);
}

// ---- rules ----

std::chrono::nanoseconds elapsed(Instant since, Instant now) {
  return now > since ? std::chrono::nanoseconds(now - since) : std::chrono::nanoseconds(0);
}

// An empty lease never matches, even while the state's own lease is empty. A lease without a
// renewal time is current with no time limit; otherwise it ends at the exact moment its age
// reaches kLeaseLifetime.
bool current(const State& state, std::string_view lease, Instant now) {
  if (lease.empty() || lease != state.lease) return false;
  return !state.renewed || elapsed(*state.renewed, now) < kLeaseLifetime;
}

bool text(std::string_view value, std::size_t limit) { return pet_text_rule(value, limit, false); }

bool multiline(std::string_view value, std::size_t limit) { return pet_text_rule(value, limit, true); }

bool submission(std::string_view value) { return multiline(value, 5000); }

// Returns the decoded bytes of an accepted image. Only a plain static PNG passes: IHDR first and
// once, then nothing but PLTE, tRNS, IDAT and a final IEND. Other chunk types are refused, not
// stripped.
support::Result<std::string> png(std::string_view image) {
  if (image.size() > kMaxImageText) return support::fail("Use a static PNG smaller than 256 KiB");
  if (!image.starts_with(kDataPrefix)) return support::fail("Custom pets must be local PNG data");
  auto decoded = support::crypto::base64_decode(image.substr(kDataPrefix.size()));
  if (!decoded) return support::fail("The pet PNG is invalid");
  // A view into `decoded`, so the string may be moved out only at the very end, when the view is
  // no longer read.
  const std::string_view bytes = *decoded;
  static constexpr std::string_view signature = "\x89PNG\r\n\x1a\n";
  const std::size_t n = bytes.size();
  if (n < kMinPng || n > kMaxPng || !bytes.starts_with(signature))
    return support::fail("The pet PNG is invalid or too large");
  bool data_seen = false;
  // `p` stands at the start of a chunk, first right after the 8 signature bytes. A chunk takes 12
  // bytes besides its data: length, type and checksum, four each. With a 13-byte header the second
  // chunk starts at 8 + 12 + 13 = 33.
  for (std::size_t p = 8;;) {
    if (p + 12 > n) return support::fail("The pet PNG is incomplete");
    const std::uint32_t length = pet_be32(bytes, p);
    // The length is capped before it is added, which keeps the sum small; the second test then
    // makes sure the whole chunk lies inside the file.
    if (length > kMaxPng || p + 12 + length > n) return support::fail("The pet PNG is incomplete");
    const auto type = bytes.substr(p + 4, 4);
    if (p == 8) {
      if (length != 13 || type != "IHDR") return support::fail("The pet PNG has no valid image header");
      // Offsets 16 and 20 are the first two header fields: 8 signature bytes, then 4 of length and
      // 4 of type. They exist because the file has at least 57 bytes.
      const auto width = pet_be32(bytes, 16);
      const auto height = pet_be32(bytes, 20);
      if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
        return support::fail("Use a pet image up to 512 \u00d7 512 pixels");
    } else if (type == "IHDR") {
      return support::fail("The pet PNG has an invalid image header");
    } else if (type != "PLTE" && type != "tRNS" && type != "IDAT" && type != "IEND") {
      return support::fail("Import the static PNG again to remove unsupported metadata");
    }
    if (type == "IDAT") data_seen = true;
    if (type == "IEND") {
      // IEND must be empty, follow at least one IDAT and end exactly at the last byte, so data
      // appended after the image is refused.
      if (length == 0 && data_seen && p + 12 == n) return std::move(*decoded);
      return support::fail("The pet PNG is incomplete");
    }
    p += 12 + length;
  }
}

// Reads the header's width and height without checking the signature or chunk type, so it gives a
// true size only for bytes png() has accepted. Fewer than 24 bytes give the default size.
PngSize png_size(std::string_view bytes) {
  if (bytes.size() < 24) return {};
  return PngSize{pet_be32(bytes, 16), pet_be32(bytes, 20)};
}

// Stops at the first broken rule and returns its message. Some checks depend on earlier ones: the
// current task needs the collected ids, and the sprite needs the size of the decoded image.
support::Status validate(const CompanionWindowPayload& payload) {
  if (payload.locale && !pet_listed(kLocales, *payload.locale))
    return pet_refusal("The desktop pet language is invalid");
  if (payload.size < 48 || payload.size > 128 || !text(payload.name, 40) || payload.tasks.size() > 12)
    return pet_refusal("The desktop pet presentation is invalid");
  const bool custom = payload.selected == "custom";
  if (!custom && !pet_listed(kBuiltInPets, payload.selected)) return pet_refusal("Choose a known pet");
  // Both directions are refused: a custom pet without an image, and a built-in pet that brings
  // one.
  if (custom != payload.image.has_value()) return pet_refusal("Custom pets require a local PNG image");

  std::unordered_set<std::string_view> ids;
  // The insert comes last in the chain, so only ids whose task passed the text rules enter the
  // set. It fails on a repeated id, which refuses the list.
  for (const auto& task : payload.tasks)
    if (!text(task.id, 128) || !text(task.title, 200) || !text(task.label, 80) || !ids.insert(task.id).second)
      return pet_refusal("The desktop task list is invalid");
  if (payload.currentTaskID && !ids.contains(*payload.currentTaskID))
    return pet_refusal("The current pet task is no longer available");

  if (payload.context) {
    bool ok = payload.context->size() <= 64;
    std::unordered_set<std::string_view> tokens;
    for (std::size_t i = 0; ok && i < payload.context->size(); ++i) {
      const auto& item = (*payload.context)[i];
      ok = text(item.token, 128) && text(item.label, 200) && (!item.detail || text(*item.detail, 300)) &&
           tokens.insert(item.token).second;
    }
    if (!ok) return pet_refusal("The pet context selection is invalid");
  }

  if (payload.voice)
    if (auto voice = pet_validate_voice(*payload.voice); !voice) return voice;

  // Stays at its default for built-in pets; the sprite check below refuses those before it uses
  // the size.
  PngSize size;
  if (custom) {
    auto bytes = png(*payload.image);
    if (!bytes) return support::fail(std::move(bytes.error()));
    size = png_size(*bytes);
  }

  if (payload.sprite) {
    const auto& s = *payload.sprite;
    const auto in = [](unsigned v, unsigned high) { return v >= 1 && v <= high; };
    // The lower bound of 1 also protects the divisions further down from a zero column or row
    // count.
    if (!custom || !in(s.columns, 16) || !in(s.rows, 16) || !in(s.frames, 16) || !in(s.fps, 12))
      return pet_refusal("The pet sprite animation is invalid");
    // Each side may be up to 16, but so may the product: 16 by 1 passes, 8 by 4 does not. The grid
    // may have spare cells but not too few: 4 by 2 holds 7 frames, while 9 are refused.
    const unsigned cells = unsigned(s.columns) * s.rows;
    if (cells > 16 || cells < s.frames) return pet_refusal("Use up to 16 pet sprite cells");
    // A 512 by 256 image with 4 columns and 2 rows has cells of 128 by 128 and passes. At 500 by
    // 256 the division is even, but cells of 125 by 128 are not square.
    if (size.width % s.columns != 0 || size.height % s.rows != 0 || size.width / s.columns != size.height / s.rows)
      return pet_refusal("Pet sprite cells must be square and divide the PNG evenly");
  }
  return {};
}

// Stricter than current(): a voice lease that has no renewal time is not live.
bool live(const VoiceLease& voice, Instant now) {
  return !voice.lease.empty() && voice.renewed && elapsed(*voice.renewed, now) < kVoiceLeaseLifetime;
}

// With neither argument this only reports the current scope; with just one it fails and changes
// nothing. A successful change returns the scope as it stands afterwards, or none.
support::Result<std::optional<std::string>> update(VoiceIntent& intent, const std::optional<std::string>& scope,
                                                   std::optional<bool> enabled) {
  if (!scope && !enabled) return intent.scope;
  if (!scope || !enabled)
    return support::fail("Voice intent changes require an account and server scope and enabled state");
  // The 2048 limit is in bytes. Passing the byte size as the code point limit means that limit can
  // never be hit, since a text has no more code points than bytes; the call only tests encoding,
  // control characters and blankness.
  if (scope->size() > 2048 || !pet_text_rule(*scope, scope->size(), false))
    return support::fail("The voice account and server scope is invalid");
  if (*enabled) {
    // Enabling replaces any other scope, but disabling clears only its own. With "a" stored,
    // disabling "b" leaves "a" in place, so a late switch-off for one scope cannot cancel another.
    intent.scope = *scope;
  } else if (intent.scope == *scope) {
    intent.scope.reset();
  }
  return intent.scope;
}

// The order of the tests sets the result. A live voice lease gives 2 even when the window has no
// lease; after that, a missing or expired window lease gives 0 whatever the payload says.
int background(const State& state, const VoiceLease& voice, Instant now) {
  if (live(voice, now)) return 2;
  if (state.lease.empty()) return 0;
  // The exact opposite of the age test in current(), so both change at the same moment; here too,
  // a lease never renewed does not expire.
  if (state.renewed && elapsed(*state.renewed, now) >= kLeaseLifetime) return 0;
  if (state.payload && state.payload->voice && state.payload->voice->active) return 2;
  // A recent voice request gives 2 before any payload shows an active voice; once it is
  // kLeaseLifetime old, the result falls back to 1 or 0.
  if (state.voice_requested && elapsed(*state.voice_requested, now) < kLeaseLifetime) return 2;
  return state.payload ? 1 : 0;
}

// ---- the caller rule ----

bool trusted(std::string_view label, std::string_view window_label, std::string_view url, bool main_form) {
  // Every test here can only refuse; a caller is accepted by the last lines alone. The label must
  // equal the window's own label and also the one fixed for the form asked about.
  if (label != window_label) return false;
  if (label != (main_form ? kMainLabel : kPetLabel)) return false;
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  // URLs with a user name or a non-empty password are refused, so text before an @ cannot pass for
  // the host.
  if (!parsed->encoded_user().empty()) return false;
  if (parsed->has_password() && !parsed->encoded_password().empty()) return false;
  // The pet form must be at exactly its one path, with no query or fragment; the main form may be
  // at any path.
  if (!main_form && (parsed->encoded_path() != kPetPath || parsed->has_query() || parsed->has_fragment()))
    return false;

  using boost::urls::grammar::ci_is_equal;
  const auto scheme = parsed->scheme();
  const bool http = ci_is_equal(scheme, std::string_view("http"));
  const bool https = ci_is_equal(scheme, std::string_view("https"));
  // URL parsing drops a default port (and an empty one): only another port counts.
  if (parsed->has_port()) {
    const auto port = parsed->port();
    // The default port must belong to the scheme: http with 80 passes, http with 443 does not. For
    // the asset scheme both flags are false, so any non-empty port is refused.
    if (!port.empty() && !(http && port == "80") && !(https && port == "443")) return false;
  }
  const auto host = parsed->encoded_host();
  if (ci_is_equal(scheme, context::asset_scheme)) return ci_is_equal(host, context::asset_host);
  // The asset address has two accepted forms: the asset scheme with the asset host, or http or
  // https with the scheme name put before the host as a subdomain. A scheme "s" and host "h" would
  // give "s.h". The whole host is compared without regard to case, so a longer name that merely
  // contains it does not match.
  const std::string web_host = std::string(context::asset_scheme) + "." + std::string(context::asset_host);
  return (http || https) && ci_is_equal(host, web_host);
}

}  // namespace companion_window::policy
