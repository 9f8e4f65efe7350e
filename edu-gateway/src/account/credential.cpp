/*
 * Reads the account service's credential document, checks it and builds a Credential. Reader takes
 * the parse events and builds the JSON tree, noting repeated member names, which the finished tree
 * could not show. parse_explained then tests the tree in a fixed order and stops at the first
 * problem, whose reason goes into a Refusal; the parse functions drop that reason and keep the
 * error. Type checks come before typed access, so the order of steps matters. Unusable image
 * names, service flags or catalogue elements are emptied and do not refuse the document.
 */
#include "edu-gateway/src/account/credential.hpp"
#include "support/json.hpp"

#include <algorithm>
#include <set>

namespace edu_gateway::credential {

namespace {

using Json = nlohmann::json;

// Counts objects and arrays together, the outermost one included.
constexpr std::size_t max_depth = 64;
constexpr std::size_t max_key_bytes = 512;
constexpr std::size_t max_models = 32;
constexpr std::size_t max_model_bytes = 128;
constexpr std::size_t max_user_id_bytes = 256;
constexpr std::size_t max_invite_code_bytes = 64;

error::EduError invalid() {
  return error::EduError::make(error::code::invalid_response, "The account service sent an invalid credential");
}

// A refusal of the document with the reason a person reads (never a value of it).
std::unexpected<Refusal> refuse(std::string reason) { return std::unexpected(Refusal{invalid(), std::move(reason)}); }

// The first member in `members` that is missing or of the wrong kind, as a refusal.
std::optional<std::unexpected<Refusal>> first_missing(std::initializer_list<std::pair<const char*, bool>> members) {
  // The order of the list decides which problem is reported. All flags are evaluated before the
  // call, so each must test its own pointer for null before using it.
  for (const auto& [what, ok] : members)
    if (!ok) return refuse(std::string("needs ") + what);
  return std::nullopt;
}

// Builds the document while noting every member name that occurs twice, by the
// JSON pointer of its object, so that each rule decides what a repeat means.
class Reader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  // JSON text has no binary values, so this event is never expected and would end the parse.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    auto& frame = stack_.back();
    // The name is copied into keys before it is moved into pending: keys spots a later repeat,
    // pending places the coming value. A second "id" inside "user" is noted as "/user/id".
    if (!frame.keys.insert(k).second) repeats_.insert(frame.pointer + "/" + k);
    frame.pending = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json& root() { return root_; }
  bool repeated(const std::string& pointer) const { return repeats_.count(pointer) != 0; }
  bool any_repeat_under(const std::string& pointer) const {
    // The set is sorted, so the first entry at or after the prefix settles the question. The
    // closing slash keeps "/catalog/1" from matching a repeat under "/catalog/10".
    auto it = repeats_.lower_bound(pointer + "/");
    return it != repeats_.end() && it->rfind(pointer + "/", 0) == 0;
  }
  // Every text that was read under `pointer`, the repeats included, for wiping.
  std::vector<Json>& dropped() { return dropped_; }

 private:
  // One object or array that is still open. pending is the member name waiting for its value; it
  // stays intact while a nested value is read, because nested names go into frames of their own.
  // For an array, keys and pending stay empty.
  struct Frame {
    Json value;
    std::string pointer;
    std::set<std::string> keys;
    std::string pending;
  };

  std::string child_pointer() const {
    if (stack_.empty()) return "";
    const auto& top = stack_.back();
    // An element joins its array only when it is complete, so the present size is the index of the
    // one now opening: with two stored, the next is 2.
    if (top.value.is_array()) return top.pointer + "/" + std::to_string(top.value.size());
    return top.pointer + "/" + top.pending;
  }
  bool put(Json value) {
    // With no container open, the value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    auto& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
    } else {
      // The lookup creates a null slot for a new name, so a slot that is not null holds an earlier
      // value of the same name. The later value wins in the tree.
      auto& slot = top.value[top.pending];
      if (!slot.is_null()) dropped_.push_back(std::move(slot));  // a repeat: keep the old one for wiping
      slot = std::move(value);
    }
    return true;
  }
  bool open(Json value) {
    // Returning false ends the parse at the 65th nested container. The limit also bounds the
    // recursion in wipe.
    if (stack_.size() >= max_depth) return false;
    auto pointer = child_pointer();
    stack_.push_back(Frame{std::move(value), std::move(pointer), {}, {}});
    return true;
  }
  bool close() {
    // The finished value is taken out and its frame removed before put runs, so put sees the
    // parent, whose pending name or next index belongs to this value.
    Json value = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(value));
  }

  Json root_;
  std::vector<Frame> stack_;
  std::set<std::string> repeats_;
  std::vector<Json> dropped_;
};

void wipe(Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    std::fill(text.begin(), text.end(), '\0');
  } else if (value.is_structured()) {
    // Walking an object visits its values, so nested texts are overwritten in place while member
    // names stay as they are.
    for (auto& child : value) wipe(child);
  }
}

// Wipes the key texts of the document when the parse ends, whatever its outcome.
struct KeyWiper {
  Reader& reader;
  ~KeyWiper() {
    if (reader.root().is_object()) {
      if (auto it = reader.root().find("key"); it != reader.root().end()) wipe(*it);
    }
    // Holds the earlier values of any repeated member, not only of "key", so all of them are
    // wiped.
    for (auto& d : reader.dropped()) wipe(d);
  }
};

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool has_control(const std::string& text) {
  // U+0000–U+001F and U+007F in one byte; U+0080–U+009F as C2 80–C2 9F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x1F || c == 0x7F) return true;
    // In UTF-8 the byte C2 only begins a two-byte character: C2 85 is a control character, while
    // C2 A0 and C3 A9 pass.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// The user-name rule gives back exactly its input only for names that are
// already trimmed and lower-case: 3 to 24 bytes of a–z, 0–9 and "_", never
// beginning with "_".
bool normalised_username(std::string_view name) {
  if (name.size() < 3 || name.size() > 24) return false;
  auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  return name.front() != '_' && std::all_of(name.begin(), name.end(), allowed);
}

const Json* member(const Json& object, const char* key) {
  // Tells an absent member (a null pointer) from a JSON null (a pointer to it). The pointer leads
  // into object, so it must not outlive it.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

int digits(std::string_view text, std::size_t at, std::size_t count) {
  // A text that ends too early gives -1 just like a wrong character, so a result of 0 or more
  // tells the caller that all these bytes exist.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<Instant> parse_time(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2), hour = digits(t, 11, 2),
            minute = digits(t, 14, 2), second = digits(t, 17, 2);
  // Once second is known to be valid the text has at least 19 bytes, so the next line can index
  // the separators directly.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      // Digits after the ninth are read but not used, so a longer fraction is cut off, not
      // rounded.
      if (count < 9) nanos = nanos * 10 + (t[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Pads to nanoseconds: ".25" leaves 25 after two digits, and seven more factors of ten make
    // 250000000.
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }
  if (at >= t.size()) return std::nullopt;
  int offset_minutes = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    // A valid om means that the text reaches past the place of the colon, so t[at + 3] exists by
    // the time it is tested.
    const int oh = digits(t, at + 1, 2), om = digits(t, at + 4, 2);
    if (oh < 0 || om < 0 || t[at + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    // "+05:30" gives 330 and "-05:30" gives -330.
    offset_minutes = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // The date's own check refuses days such as 30 February. Second 60, the notation of a leap
  // second, is accepted and lands on second 0 of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Subtracting the offset gives UTC: 01:00:00+01:00 is the same instant as 00:00:00Z.
  const std::int64_t seconds = static_cast<std::int64_t>(sys_days{date}.time_since_epoch().count()) * 86400 +
                               hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // A nanosecond count in 64 bits covers about 292 years either side of 1970.
  constexpr std::int64_t limit = 9'223'372'035;
  // Checked before multiplying, so the product cannot overflow: at the limit, 9223372035 seconds
  // and 999999999 nanoseconds still lie below 2^63.
  if (seconds > limit || seconds < -limit) return std::nullopt;
  return Instant{nanoseconds{seconds * 1'000'000'000 + nanos}};
}

bool valid_model(std::string_view id) {
  if (id.empty() || id.size() > max_model_bytes) return false;
  auto first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  auto rest = [&](char c) { return first(c) || c == '-' || c == '.' || c == ':' || c == '_'; };
  // The first character has the narrower set: "a-b" is a segment, "-ab" and an empty text are not.
  auto segment = [&](std::string_view s) {
    return !s.empty() && first(s.front()) && std::all_of(s.begin() + 1, s.end(), rest);
  };
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return segment(id);
  // Only the first slash splits. A second one stays in the right part, where it is not an allowed
  // character: "a/b" passes, "a/b/c" and "a/" do not.
  return segment(id.substr(0, slash)) && segment(id.substr(slash + 1));
}

std::optional<Images> images(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const Json* generate = member(*value, "generate");
  const Json* edit = member(*value, "edit");
  // The two names stand or fall together; one that is missing or not a string drops the pair.
  if (!generate || !edit || !generate->is_string() || !edit->is_string()) return std::nullopt;
  const auto& g = generate->get_ref<const std::string&>();
  const auto& e = edit->get_ref<const std::string&>();
  if (!valid_model(g) || !valid_model(e)) return std::nullopt;
  return Images{g, e};
}

std::pair<bool, bool> services(const Json* value) {
  if (!value || !value->is_object()) return {false, false};
  auto granted = [&](const char* name) {
    const Json* flag = member(*value, name);
    // Only a JSON true grants the service; an absent flag, null, 1 or the text "true" does not.
    return flag && flag->is_boolean() && flag->get<bool>();
  };
  return {granted("latex"), granted("citation")};
}

std::expected<Credential, Refusal> parse_explained(std::string_view document, const Url& gateway,
                                                   std::optional<std::string_view> username,
                                                   std::chrono::system_clock::time_point now) {
  // 1. One JSON value with the listed members, each of its type, none repeated.
  Reader reader;
  // Declared after reader, so it is destroyed first and can still reach the document inside it.
  KeyWiper wiper{reader};
  bool read = false;
  try {
    // The last two flags ask for strict parsing without comments, so anything after the first JSON
    // value fails the parse.
    read = Json::sax_parse(document, &reader, Json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    read = false;
  }
  if (!read || !reader.root().is_object()) return refuse("the document is not one JSON object");
  const Json& doc = reader.root();
  static constexpr const char* listed[] = {"gatewayBaseUrl", "key",     "expiresAt", "sessionExpiresAt", "models",
                                           "defaultModel",   "catalog", "images",    "services",         "user"};
  // The tree holds only the last value of a repeated name, so the reader has to be asked.
  // Top-level names that are not listed may repeat without effect.
  for (const char* name : listed)
    if (reader.repeated(std::string("/") + name)) return refuse("\"" + std::string(name) + "\" appears twice");
  const Json* base_url = member(doc, "gatewayBaseUrl");
  const Json* key = member(doc, "key");
  const Json* expires = member(doc, "expiresAt");
  const Json* session_expires = member(doc, "sessionExpiresAt");
  const Json* model_list = member(doc, "models");
  const Json* default_model = member(doc, "defaultModel");
  const Json* user = member(doc, "user");
  // Later typed access would throw on a wrong kind, so these members are settled here.
  // "defaultModel", "catalog", "images" and "services" may be absent and are therefore not in the
  // list.
  if (auto missing =
          first_missing({{"\"gatewayBaseUrl\" (a string)", base_url && base_url->is_string()},
                         {"\"key\" (a string)", key && key->is_string()},
                         {"\"expiresAt\" (a string)", expires && expires->is_string()},
                         {"\"sessionExpiresAt\" (a string)", session_expires && session_expires->is_string()},
                         {"\"models\" (an array)", model_list && model_list->is_array()},
                         {"\"user\" (an object)", user && user->is_object()}}))
    return *missing;
  if (default_model && !default_model->is_string() && !default_model->is_null())
    return refuse("\"defaultModel\" must be a string or null");
  // The model loop further down reads each entry as a string and relies on this.
  if (!std::all_of(model_list->begin(), model_list->end(), [](const Json& m) { return m.is_string(); }))
    return refuse("every entry of \"models\" must be a string");
  static constexpr const char* user_keys[] = {"id", "username", "hasPassword", "inviteCode", "invitesLeft"};
  for (const char* name : user_keys)
    if (reader.repeated(std::string("/user/") + name))
      return refuse("\"user." + std::string(name) + "\" appears twice");
  const Json* user_id = member(*user, "id");
  const Json* user_name = member(*user, "username");
  const Json* has_password = member(*user, "hasPassword");
  const Json* invite_code = member(*user, "inviteCode");
  const Json* invites_left = member(*user, "invitesLeft");
  // "inviteCode" must be present even when there is none, in which case it is null; leaving it out
  // refuses the document.
  if (auto missing =
          first_missing({{"\"user.id\" (a string)", user_id && user_id->is_string()},
                         {"\"user.username\" (a string)", user_name && user_name->is_string()},
                         {"\"user.hasPassword\" (true or false)", has_password && has_password->is_boolean()},
                         {"\"user.inviteCode\" (a string or null)",
                          invite_code && (invite_code->is_string() || invite_code->is_null())},
                         {"\"user.invitesLeft\" (a whole number)", invites_left && invites_left->is_number_integer()}}))
    return *missing;
  // The parser stores whole numbers without a minus sign as unsigned, so any other kind is refused
  // here: 5 passes, -1 and 4294967296 do not.
  if (invites_left->is_number_unsigned() ? invites_left->get<std::uint64_t>() > 0xFFFF'FFFFull : true)
    return refuse("\"user.invitesLeft\" must be between 0 and 4294967295");

  // 2. The key.
  const auto& key_text = key->get_ref<const std::string&>();
  if (key_text.empty() || key_text.size() > max_key_bytes || !visible_ascii(key_text))
    return refuse("\"key\" must be 1 to 512 visible ASCII characters");

  // 3. The gateway address must be the configured one's origin.
  const auto base = Url::parse(base_url->get_ref<const std::string&>());
  if (!base) return refuse("\"gatewayBaseUrl\" is not a URL");
  const auto base_origin = base->origin();
  const auto configured_origin = gateway.origin();
  // A missing origin on either side refuses too, so two addresses without one never count as a
  // match.
  if (!base_origin || !configured_origin || *base_origin != *configured_origin)
    return refuse("\"gatewayBaseUrl\" is not on the configured gateway's origin");

  // 4–5. The two expiries.
  const auto expires_at = parse_time(expires->get_ref<const std::string&>());
  if (!expires_at) return refuse("\"expiresAt\" is not a date-time with a zone (such as 2030-01-01T00:00:00Z)");
  const auto session_expires_at = parse_time(session_expires->get_ref<const std::string&>());
  if (!session_expires_at)
    return refuse("\"sessionExpiresAt\" is not a date-time with a zone (such as 2030-01-01T00:00:00Z)");
  const Instant current = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  // An expiry equal to the current time counts as passed, whereas the next check accepts one equal
  // to the end of the session.
  if (!(*expires_at > current)) return refuse("\"expiresAt\" has passed");
  if (*expires_at > *session_expires_at) return refuse("\"expiresAt\" lies after \"sessionExpiresAt\"");

  // 6–7. The models, each once in document order.
  if (model_list->empty())
    return std::unexpected(
        Refusal{error::EduError::make(error::code::no_models, "The account has no models"), "\"models\" is empty"});
  // Entries are counted before repeats are dropped, so 33 copies of one name are refused as well.
  if (model_list->size() > max_models) return refuse("\"models\" lists more than 32 models");
  std::vector<std::string> models;
  for (const auto& m : *model_list) {
    const auto& id = m.get_ref<const std::string&>();
    if (!valid_model(id)) return refuse("\"models\" holds a name that is not a model name");
    // The first occurrence keeps its place: "a", "b", "a" gives "a", "b".
    if (std::find(models.begin(), models.end(), id) == models.end()) models.push_back(id);
  }

  // 8. The default model, when it is one of them.
  std::optional<std::string> chosen_default;
  if (default_model && default_model->is_string()) {
    const auto& d = default_model->get_ref<const std::string&>();
    // A default that is not among the models is dropped without a refusal, and chosen_default
    // stays empty.
    if (std::find(models.begin(), models.end(), d) != models.end()) chosen_default = d;
  }

  // 9. The catalogue; an element with a repeated member is unusable.
  Json catalog_value;
  const Json* catalog_member = member(doc, "catalog");
  if (catalog_member && catalog_member->is_array()) {
    // Works on a copy because doc is read-only. Blanking an element instead of removing it keeps
    // the indexes equal to those in the reader's pointers.
    catalog_value = *catalog_member;
    for (std::size_t i = 0; i < catalog_value.size(); ++i)
      if (reader.any_repeat_under("/catalog/" + std::to_string(i))) catalog_value[i] = nullptr;
    catalog_member = &catalog_value;
  }
  // Needs the model list, so it must run before models is moved into the result below. An absent
  // catalogue is passed as a null pointer.
  auto catalog = models::catalog(catalog_member, models);

  // 10–13. The user record.
  const auto& id = user_id->get_ref<const std::string&>();
  if (id.empty() || id.size() > max_user_id_bytes || has_control(id))
    return refuse("\"user.id\" must be 1 to 256 bytes without control characters");
  std::optional<std::string> code;
  // A JSON null skips this block and leaves code empty.
  if (invite_code->is_string()) {
    const auto& c = invite_code->get_ref<const std::string&>();
    if (c.empty() || c.size() > max_invite_code_bytes || !visible_ascii(c))
      return refuse("\"user.inviteCode\" must be 1 to 64 visible ASCII characters");
    code = c;
  }
  const auto& name = user_name->get_ref<const std::string&>();
  if (!normalised_username(name)) return refuse("\"user.username\" is not a valid user name");
  // name holds no capitals by now, so the expected name must be given in its normalised form:
  // "Student1" would not match "student1".
  if (username && *username != name) return refuse("\"user.username\" is not the student expected");

  // 14. Images and services never refuse; a repeated member makes them unusable.
  const Json* images_member = member(doc, "images");
  const Json* services_member = member(doc, "services");
  // This looks for repeats inside the member; "images" itself appearing twice was refused near the
  // start.
  std::optional<Images> image_models = reader.any_repeat_under("/images") ? std::nullopt : images(images_member);
  auto [latex, citation] = reader.any_repeat_under("/services") ? std::pair{false, false} : services(services_member);

  Credential out;
  // key_text refers into the document, where the wiper overwrites it on return, so the result must
  // hold the key in an object of its own.
  out.key = GatewayKey(key_text);
  out.expires_at = *expires_at;
  out.session_expires_at = *session_expires_at;
  out.models = std::move(models);
  out.default_model = std::move(chosen_default);
  out.catalog = std::move(catalog);
  out.images = std::move(image_models);
  out.latex = latex;
  out.citation = citation;
  // The cast to 32 bits loses nothing, because "invitesLeft" was checked to be at most 4294967295.
  out.user = User{id, name, has_password->get<bool>(), std::move(code),
                  static_cast<std::uint32_t>(invites_left->get<std::uint64_t>())};
  return out;
}

// Taking the time as a parameter lets the caller decide which moment "expiresAt" is judged
// against; the shorter overload uses the system clock.
std::expected<Credential, error::EduError> parse(std::string_view document, const Url& gateway,
                                                 std::optional<std::string_view> username,
                                                 std::chrono::system_clock::time_point now) {
  auto read = parse_explained(document, gateway, username, now);
  if (!read) return std::unexpected(std::move(read).error().error);
  return std::move(*read);
}

std::expected<Credential, error::EduError> parse(std::string_view document, const Url& gateway,
                                                 std::optional<std::string_view> username) {
  return parse(document, gateway, username, std::chrono::system_clock::now());
}

}  // namespace edu_gateway::credential
