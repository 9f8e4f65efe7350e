// The records the page exchanges with the education session: the phase, the
// notice and the status, the argument records of the sign-in and account
// commands (read from the page's JSON with the exact texts of a strict reader:
// object or array form, "missing field `x`", "invalid length n, expected ..."),
// and the reply records.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "support/json.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace edu::session {

// restoring, signingIn and signingOut mark a flow in progress. start() and resume() enter
// restoring, and forget() refuses with EDU_BUSY while the phase is signingIn or signingOut.
BOOST_DEFINE_ENUM_CLASS(EduPhase, signedOut, restoring, signingIn, termsRequired, signedIn, signingOut, expired)
BOOST_DEFINE_ENUM_CLASS(EduNotice, sessionExpired, signedOut, networkUnavailable, accountDisabled, passwordChanged)
BOOST_DEFINE_ENUM_CLASS(EduProvider, google, github)

// What the page reads of the session; the account token, the pending sign-in,
// the gateway and the catalogue never appear here.
struct EduStatus {
  EduPhase phase = EduPhase::signedOut;
  std::optional<std::string> username;
  // True while a stored session is meant to outlive this run: shutdown() then leaves the account
  // token signed in instead of signing it out.
  bool remembered = false;
  // Not part of the signed-in student's data, so Inner::signed_out() leaves it as it was, like
  // username and providers.
  bool remember_available = true;
  std::vector<std::string> models;
  std::optional<std::string> key_expires_at;
  std::optional<EduNotice> notice;
  std::vector<EduProvider> providers;
  bool has_password = false;
  std::optional<std::string> invite_code;
  std::uint32_t invites_left = 0;
  std::optional<std::string> terms_version;
  // Compares member by member, so a field added to the struct takes part without a change here.
  bool operator==(const EduStatus&) const = default;
};
// The member list is kept by hand. A field added to the struct but not named here stays invisible
// to code that walks the description.
BOOST_DESCRIBE_STRUCT(EduStatus, (),
                      (phase, username, remembered, remember_available, models, key_expires_at, notice, providers,
                       has_password, invite_code, invites_left, terms_version))

// Payload of the "edu-session-changed" event.
struct EduSessionChanged {
  EduStatus status;
};
BOOST_DESCRIBE_STRUCT(EduSessionChanged, (), (status))

// ---- argument records (under the key "input") ----

struct EduSignInInput {
  std::string username;
  support::Secret password;
  // The default doesn't make the key optional. An object without it is refused as a missing field,
  // because record() lets just std::optional members be absent.
  bool remember = false;
};
// The order of this list is also the order of the array form: user name, password, remember.
// Reordering it changes what an array from the page means.
BOOST_DESCRIBE_STRUCT(EduSignInInput, (), (username, password, remember))

struct EduOAuthInput {
  EduProvider provider = EduProvider::google;
  bool remember = false;
  std::optional<std::string> invite;
};
// In the array form even an optional member needs its place: ["google", true] fails with "invalid
// length 2, expected struct EduOAuthInput with 3 elements", while the object form may leave invite
// out.
BOOST_DESCRIBE_STRUCT(EduOAuthInput, (), (provider, remember, invite))

struct EduSignUpInput {
  // Required here, unlike the invite_code of EduEmailCodeInput, which may be absent.
  std::string invite_code;
  std::string email;
  support::Secret email_code;
  support::Secret password;
  bool remember = false;
  std::optional<std::string> name;
  std::optional<std::string> affiliation;
  std::optional<std::string> field;
  std::optional<std::string> source;
};
BOOST_DESCRIBE_STRUCT(EduSignUpInput, (),
                      (invite_code, email, email_code, password, remember, name, affiliation, field, source))

struct EduEmailCodeInput {
  std::string email;
  std::optional<std::string> invite_code;
};
BOOST_DESCRIBE_STRUCT(EduEmailCodeInput, (), (email, invite_code))

struct EduSetPasswordInput {
  support::Secret password;
};
// With a single member the length text takes the singular: an empty array gives "invalid length 0,
// expected struct EduSetPasswordInput with 1 element".
BOOST_DESCRIBE_STRUCT(EduSetPasswordInput, (), (password))

struct EduRequestAccessInput {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> affiliation;
  std::optional<std::string> field;
  std::optional<std::string> source;
};
BOOST_DESCRIBE_STRUCT(EduRequestAccessInput, (), (email, name, affiliation, field, source))

struct EduChangePasswordInput {
  support::Secret current_password;
  support::Secret new_password;
};
BOOST_DESCRIBE_STRUCT(EduChangePasswordInput, (), (current_password, new_password))

// ---- reply records ----

struct EduRegistered {
  std::string email;
  bool domain_listed = false;
  bool pending_review = false;
  bool signed_in = false;
};
BOOST_DESCRIBE_STRUCT(EduRegistered, (), (email, domain_listed, pending_review, signed_in))

struct EduInvitePerson {
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::string joined_at;
  bool disabled = false;
};
BOOST_DESCRIBE_STRUCT(EduInvitePerson, (), (username, email, joined_at, disabled))

struct EduInviteGraph {
  std::optional<EduInvitePerson> invited_by;
  std::vector<EduInvitePerson> invited;
};
BOOST_DESCRIBE_STRUCT(EduInviteGraph, (), (invited_by, invited))

// ---- reading the page's JSON ----

namespace page_json {

using Json = support::json::Json;

// How a strict reader names a value it did not expect: `string "x"`,
// `integer `5``, `boolean `true``, `null`, `sequence`, `map`.
std::string unexpected(const Json& value);
// record() calls this for a value that is neither object nor array, with `expected` being for
// example "struct EduSignInInput".
std::string invalid_type(const Json& value, std::string_view expected);

// One field's value.
support::Result<std::string> text(const Json& value);
// Like its neighbours it returns the error text itself; record() hands that text on unchanged,
// without adding the name of the field.
support::Result<support::Secret> secret(const Json& value);
support::Result<bool> boolean(const Json& value);
support::Result<std::optional<std::string>> optional_text(const Json& value);
support::Result<EduProvider> provider(const Json& value);

// The overloads of field() let record() pick the reader from the member's type alone. A failed
// read leaves through TRY before the assignment, so `out` keeps its old value. A record member of
// a new type needs its own overload here, or record() doesn't compile for it.
inline support::Status field(const Json& value, std::string& out) {
  out = TRY(text(value));
  return support::ok();
}
inline support::Status field(const Json& value, support::Secret& out) {
  out = TRY(secret(value));
  return support::ok();
}
inline support::Status field(const Json& value, bool& out) {
  out = TRY(boolean(value));
  return support::ok();
}
inline support::Status field(const Json& value, std::optional<std::string>& out) {
  out = TRY(optional_text(value));
  return support::ok();
}
inline support::Status field(const Json& value, EduProvider& out) {
  out = TRY(provider(value));
  return support::ok();
}

// Tells record() which members may be absent from the object form; the specialization below turns
// it true for std::optional.
template <class M>
constexpr bool is_optional_field = false;
template <class M>
constexpr bool is_optional_field<std::optional<M>> = true;

// An argument record from the object form or the array form; `name` is the
// record's name ("EduSignInInput").
template <class T>
support::Result<T> record(const Json& value, std::string_view name) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  // Taken from the description, not from the struct, so it sizes `seen` and sets the array length
  // the messages name.
  constexpr std::size_t count = boost::mp11::mp_size<Members>::value;
  const std::string expected = "struct " + std::string(name);
  // Starts from the member defaults; an optional member whose key is absent stays empty.
  T out{};
  // mp_for_each can't be left early, so the first error is stored here and the later steps of the
  // walk check it and do nothing.
  std::string error;
  if (value.is_object()) {
    // The keys in ascending byte order (the order the object keeps them in).
    std::array<bool, count> seen{};
    // A key that matches no member is passed over without an error. Wrong values are reported in
    // key order, before any missing field: if both password and username are wrong, the password
    // is named, since "p" sorts before "u".
    for (const auto& [key, member] : value.items()) {
      std::size_t index = 0;
      boost::mp11::mp_for_each<Members>([&](auto d) {
        if (error.empty() && support::json::key_of<T>(d.name) == key) {
          seen[index] = true;
          if (auto set = field(member, out.*d.pointer); !set) error = std::move(set).error();
        }
        // Advances for members that don't match as well, so that index stays the member's position
        // in the description and marks the right entry of `seen`.
        ++index;
      });
      if (!error.empty()) return support::fail(std::move(error));
    }
    std::size_t index = 0;
    // Runs after all present keys were read and walks in description order, so an empty object
    // given for EduSignInInput reports the user name, not the password.
    boost::mp11::mp_for_each<Members>([&](auto d) {
      using M = std::remove_cvref_t<decltype(out.*d.pointer)>;
      if (error.empty() && !seen[index] && !is_optional_field<M>)
        error = "missing field `" + support::json::key_of<T>(d.name) + "`";
      ++index;
    });
    if (!error.empty()) return support::fail(std::move(error));
    return out;
  }
  if (value.is_array()) {
    std::size_t index = 0;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      // Leaves just this step of the walk; the remaining members come here too and return at once.
      if (!error.empty()) return;
      // A short array is noticed when the walk reaches the first absent element, so a wrong value
      // in an earlier element is reported instead of the length.
      if (index >= value.size()) {
        error = "invalid length " + std::to_string(value.size()) + ", expected " + expected + " with " +
                std::to_string(count) + (count == 1 ? " element" : " elements");
        return;
      }
      if (auto set = field(value[index], out.*d.pointer); !set) error = std::move(set).error();
      ++index;
    });
    if (!error.empty()) return support::fail(std::move(error));
    // Checked after the elements were read, for the same precedence: four valid-looking entries
    // for a three-member record give "invalid length 4, expected fewer elements in array", but a
    // bad first entry is reported first.
    if (value.size() > count)
      return support::fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    return out;
  }
  return support::fail(invalid_type(value, expected));
}

// The JSON conversion of an argument record: reading only, with the texts
// above (a failure is thrown for the command registry to report).
template <class T, const char* Name>
struct Reader {
  template <class J>
  static void from_json(const J& value, T& out) {
    // The copy into Json also covers a caller's other JSON type, such as one that keeps insertion
    // order, so record() sees the key order its errors depend on.
    auto read = record<T>(Json(value), Name);
    if (!read) throw std::invalid_argument(read.error());
    // Reached just after a complete read; when the read fails, `out` is left untouched.
    out = std::move(*read);
  }
};

// These are named arrays because a string literal can't be a template argument, while an object
// with static storage can. Each must spell its struct's name, since the text ends up in the error
// messages.
inline constexpr char sign_in_name[] = "EduSignInInput";
inline constexpr char oauth_name[] = "EduOAuthInput";
inline constexpr char sign_up_name[] = "EduSignUpInput";
inline constexpr char email_code_name[] = "EduEmailCodeInput";
inline constexpr char set_password_name[] = "EduSetPasswordInput";
inline constexpr char request_access_name[] = "EduRequestAccessInput";
inline constexpr char change_password_name[] = "EduChangePasswordInput";

}  // namespace page_json

}  // namespace edu::session

namespace nlohmann {

// The specialization replaces the library's default serializer and inherits from_json alone. An
// argument record, with the password it may hold, therefore has no conversion back to JSON.
template <>
struct adl_serializer<edu::session::EduSignInInput>
    : edu::session::page_json::Reader<edu::session::EduSignInInput, edu::session::page_json::sign_in_name> {};
template <>
struct adl_serializer<edu::session::EduOAuthInput>
    : edu::session::page_json::Reader<edu::session::EduOAuthInput, edu::session::page_json::oauth_name> {};
template <>
struct adl_serializer<edu::session::EduSignUpInput>
    : edu::session::page_json::Reader<edu::session::EduSignUpInput, edu::session::page_json::sign_up_name> {};
template <>
struct adl_serializer<edu::session::EduEmailCodeInput>
    : edu::session::page_json::Reader<edu::session::EduEmailCodeInput, edu::session::page_json::email_code_name> {};
template <>
struct adl_serializer<edu::session::EduSetPasswordInput>
    : edu::session::page_json::Reader<edu::session::EduSetPasswordInput,
                                      edu::session::page_json::set_password_name> {};
template <>
struct adl_serializer<edu::session::EduRequestAccessInput>
    : edu::session::page_json::Reader<edu::session::EduRequestAccessInput,
                                      edu::session::page_json::request_access_name> {};
template <>
struct adl_serializer<edu::session::EduChangePasswordInput>
    : edu::session::page_json::Reader<edu::session::EduChangePasswordInput,
                                      edu::session::page_json::change_password_name> {};

// The provider is read from its exact lower-case string, or from a one-entry
// object {"github": null}.
template <>
struct adl_serializer<edu::session::EduProvider> {
  template <class J>
  static void to_json(J& j, edu::session::EduProvider value) {
    // Writes the enumerator's name, so renaming a provider changes the text the page receives.
    j = std::string(support::json::enum_name(value));
  }
  template <class J>
  static void from_json(const J& j, edu::session::EduProvider& out) {
    auto read = edu::session::page_json::provider(support::json::Json(j));
    if (!read) throw std::invalid_argument(read.error());
    out = *read;
  }
};

}  // namespace nlohmann
