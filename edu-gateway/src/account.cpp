/*
 * Turns typed account text into normalised values or a refusal, checks account tokens, reads
 * refused answers and writes JSON request bodies. The input rules are plain functions that return
 * the cleaned text, and Identity::parse picks between two of them. For a refused answer,
 * error_code and retry_after_seconds extract the two optional hints that map_status combines with
 * the status and the operation. The serialise overloads and the *_body functions each drive one
 * short-lived BodyWriter: open, members, close, then take the result. Nothing mutable is shared
 * between calls.
 */
#include "edu-gateway/src/account.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "edu-gateway/src/text.hpp"
#include "support/json.hpp"

namespace edu_gateway::account {
namespace {

std::unexpected<EduError> refuse(std::string_view code) { return std::unexpected(EduError::make(code)); }
EduError make(std::string_view code) { return EduError::make(code); }

// These three tests compare plain ASCII ranges, so no locale takes part, and a byte of a
// multi-byte UTF-8 character fails each of them whether char is signed or not.
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool visible_ascii(char c) { return c >= 0x21 && c <= 0x7E; }

// Leaves out I, O, 0 and 1. Being a string_view, it does not count the literal's terminating NUL,
// so a NUL byte in an invite is not found in it either.
constexpr std::string_view invite_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Counts scalar values rather than bytes: eight "é" are 16 bytes but satisfy a minimum of 8. Text
// that cannot be counted gets the same code as text of the wrong length.
EduResult<void> scalar_length(std::string_view text, std::size_t min, std::size_t max, const char* code) {
  const auto n = text::scalar_count(text);
  if (!n || *n < min || *n > max) return refuse(code);
  return {};
}

}  // namespace

EduResult<std::string> username(std::string_view input) {
  const auto trimmed = text::trim(input);
  if (!trimmed || trimmed->empty()) return refuse("EDU_INVALID_INPUT");
  std::string out(*trimmed);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The length is in bytes, which equals characters for any name that survives the loop below.
  // Checking it first also guarantees that out[0] exists.
  if (out.size() < 3 || out.size() > 24) return refuse("EDU_INVALID_INPUT");
  // The loop below allows "_" anywhere, so the first character needs this stricter test: "a_1"
  // passes and "_a1" does not.
  if (!ascii_lower(out[0]) && !ascii_digit(out[0])) return refuse("EDU_INVALID_INPUT");
  for (char c : out)
    if (!ascii_lower(c) && !ascii_digit(c) && c != '_') return refuse("EDU_INVALID_INPUT");
  return out;
}

EduResult<std::string> email(std::string_view input) {
  const auto trimmed = text::trim(input);
  if (!trimmed) return refuse("EDU_INVALID_INPUT");
  // Lower-casing comes before the size limit because a Unicode mapping can change the byte length;
  // the limit applies to the text that is sent.
  auto lowered = text::lower(*trimmed);
  if (!lowered || lowered->size() > 320) return refuse("EDU_INVALID_INPUT");
  const std::string& out = *lowered;
  if (!text::all_of(out, [](char32_t c) { return !text::is_white_space(c) && !text::is_control(c); }))
    return refuse("EDU_INVALID_INPUT");
  const auto at = out.find('@');
  if (at == std::string::npos || at == 0) return refuse("EDU_INVALID_INPUT");
  // When "@" is the last character, at + 1 equals the size, which substr accepts; the domain is
  // then empty and is refused for having no ".".
  const std::string_view domain = std::string_view(out).substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.find('@') != std::string_view::npos)
    return refuse("EDU_INVALID_INPUT");
  // `out` and `domain` both refer into this string, so it may be moved from only here, after the
  // last check.
  return std::move(*lowered);
}

EduResult<void> password(std::string_view text) { return scalar_length(text, 1, 128, "EDU_INVALID_INPUT"); }

EduResult<void> new_password(std::string_view text) {
  return scalar_length(text, 8, 128, "EDU_PASSWORD_REJECTED");
}

// The code stays text, so leading zeros survive: " 012345 " gives "012345".
EduResult<std::string> email_code(std::string_view input) {
  const auto trimmed = text::trim(input);
  if (!trimmed || trimmed->size() != 6) return refuse("EDU_EMAIL_CODE_INVALID");
  for (char c : *trimmed)
    if (!ascii_digit(c)) return refuse("EDU_EMAIL_CODE_INVALID");
  return std::string(*trimmed);
}

EduResult<std::string> invite_code(std::string_view input) {
  const auto trimmed = text::trim(input);
  if (!trimmed) return refuse("EDU_INVITE_INVALID");
  std::string out(*trimmed);
  // Only one dash goes, wherever it stands: "abcd-efgh" becomes "ABCDEFGH", while "ab-cd-ef" keeps
  // its second dash and fails the alphabet test. Removal precedes the length test so that the dash
  // is not counted.
  if (const auto dash = out.find('-'); dash != std::string::npos) out.erase(dash, 1);
  for (char& c : out)
    if (ascii_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  if (out.size() != 6 && out.size() != 8) return refuse("EDU_INVITE_INVALID");
  for (char c : out)
    if (invite_alphabet.find(c) == std::string_view::npos) return refuse("EDU_INVITE_INVALID");
  return out;
}

bool token_rule(std::string_view token) {
  if (token.empty() || token.size() > 4096) return false;
  for (char c : token)
    if (!visible_ascii(c)) return false;
  return true;
}

// The "@" alone decides the kind, and there is no fallback: "@ann" is refused as an address and
// not tried as a user name. A user name cannot contain "@", so the two kinds never overlap.
EduResult<Identity> Identity::parse(std::string_view input) {
  if (input.find('@') != std::string_view::npos) {
    auto address = email(input);
    if (!address) return std::unexpected(std::move(address).error());
    return Identity{Email{std::move(*address)}};
  }
  auto name = username(input);
  if (!name) return std::unexpected(std::move(name).error());
  return Identity{Username{std::move(*name)}};
}

// The lambda's explicit reference return type avoids a copy; the result refers into this Identity
// and must not outlive it.
const std::string& Identity::text() const {
  return std::visit([](const auto& kind) -> const std::string& { return kind.text; }, value);
}

// Takes the string by value so that it has its own copy to wipe. A caller that passes a named
// string without moving it still holds the original bytes.
EduResult<Bearer> Bearer::from_stored(std::string text) {
  const bool valid = token_rule(text);
  // The token is copied into the Secret before the wipe below, and the refusal waits until after
  // it, so the plain string is cleansed on both paths. An invalid token is never copied.
  Bearer bearer{support::Secret(valid ? std::string_view(text) : std::string_view())};
  OPENSSL_cleanse(text.data(), text.size());
  if (!valid) return refuse("EDU_INVALID_RESPONSE");
  return bearer;
}

// Applies the token rule itself, so a non-empty Bearer can only come from text that passed it,
// here or in from_stored.
std::optional<Bearer> Bearer::checked(support::Secret token) {
  if (!token_rule(token.expose())) return std::nullopt;
  return Bearer(std::move(token));
}

// A missing header and a token that breaks the rule give the same empty result, so a caller cannot
// tell them apart.
std::optional<Bearer> issued(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  // Header text is visible ASCII and tabs; the token rule is narrower still.
  return Bearer::checked(support::Secret(*value));
}

// ---------------------------------------------------------------------------

EduError map_status(Operation op, std::uint16_t status, std::optional<std::string_view> code,
                    std::optional<std::uint64_t> retry_after) {
  // False when the answer carried no code, so every case then falls through to its general result.
  const auto is = [&](std::string_view expected) { return code && *code == expected; };
  switch (status) {
    case 400:
      // Comes before any look at the code: a 400 during an exchange is an OAuth failure whatever
      // code came with it.
      if (op == Operation::Exchange) return make("EDU_OAUTH_FAILED");
      if (is("EMAIL_CODE_INVALID")) return make("EDU_EMAIL_CODE_INVALID");
      // These codes have their own meaning only while changing a password; for other operations
      // they end as invalid input.
      if (op == Operation::ChangePassword) {
        if (is("INVALID_PASSWORD")) return make("EDU_WRONG_PASSWORD");
        if (is("PASSWORD_TOO_SHORT") || is("PASSWORD_TOO_LONG")) return make("EDU_PASSWORD_REJECTED");
        if (is("CREDENTIAL_ACCOUNT_NOT_FOUND")) return make("EDU_NO_PASSWORD");
      }
      return make("EDU_INVALID_INPUT");
    case 401:
      // At sign-in a 401 means the typed credentials were wrong; for the other operations it means
      // the bearer is no longer accepted.
      return make(op == Operation::SignIn ? "EDU_INVALID_CREDENTIALS" : "EDU_SIGNED_OUT");
    case 403:
      if (is("BANNED_USER")) return make("EDU_ACCOUNT_DISABLED");
      if (is("NOT_ALLOWED")) return make("EDU_NOT_ALLOWED");
      if (is("TOS_REQUIRED")) return make("EDU_TERMS_REQUIRED");
      if (is("NOT_AUTHORISED")) return make("EDU_OAUTH_NOT_AUTHORISED");
      if (is("INVITE_INVALID")) return make("EDU_INVITE_INVALID");
      if (is("INVITE_REQUIRED")) return make("EDU_INVITE_REQUIRED");
      if (is("PENDING_REVIEW")) return make("EDU_PENDING_REVIEW");
      // A 403 without a known code still counts as a refusal when asking for a credential;
      // elsewhere it is treated as an answer that makes no sense.
      return make(op == Operation::Credential ? "EDU_NOT_ALLOWED" : "EDU_INVALID_RESPONSE");
    case 409:
      if (is("RETRY")) return EduError::try_again_after(std::nullopt);
      if (is("NO_MODELS")) return make("EDU_NO_MODELS");
      if (is("HAS_PASSWORD")) return make("EDU_HAS_PASSWORD");
      if (is("USERNAME_TAKEN")) return make("EDU_USERNAME_TAKEN");
      return make("EDU_INVALID_RESPONSE");
    case 422:
      return make("EDU_INVALID_INPUT");
    case 429:
      // The two sign-up codes must be tested before the next branch, which returns for every other
      // 429 of a sign-up.
      if (op == Operation::SignUp && is("SIGNUP_CLOSED")) return make("EDU_SIGNUP_CLOSED");
      if (op == Operation::SignUp && is("SIGNUP_FULL")) return make("EDU_SIGNUP_FULL");
      // Returns before "TOO_SOON" is looked at, so these three operations never yield a timed
      // retry, even when the answer names a wait.
      if (op == Operation::ChangePassword || op == Operation::SignUp || op == Operation::EmailCode)
        return make("EDU_TOO_MANY_ATTEMPTS");
      if (is("TOO_SOON")) {
        // Keeps the wait between 1 and 60 seconds: 0 becomes 1, 600 becomes 60 and a missing value
        // becomes 30. The bound also makes the cast to long lossless.
        const std::uint64_t wait = std::clamp<std::uint64_t>(retry_after.value_or(30), 1, 60);
        return EduError::try_again_after(std::chrono::seconds{static_cast<long>(wait)});
      }
      if (is("TOO_MANY_ATTEMPTS")) return make("EDU_TOO_MANY_ATTEMPTS");
      return make("EDU_RATE_LIMITED");
    case 500:
    case 502:
      return make("EDU_SERVICE_UNAVAILABLE");
    case 503:
      // Unlike "TOO_SOON", this and the 409 "RETRY" pass no wait, so the service's Retry-After
      // value is ignored for them.
      if (is("REVOCATION_PENDING")) return EduError::try_again_after(std::nullopt);
      if (is("EMAIL_UNAVAILABLE")) return make("EDU_EMAIL_UNAVAILABLE");
      return make("EDU_SERVICE_UNAVAILABLE");
    default:
      return make("EDU_INVALID_RESPONSE");
  }
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  // Rejects control and non-ASCII bytes anywhere in the value before trimming, so they are refused
  // even at the ends.
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  // One plus sign is accepted, so "+5" gives 5. "++5" fails at the digit test, and a lone "+" is
  // caught by the empty check that follows.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (!ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161 a next digit of 5 gives exactly the 64-bit maximum and passes; a 6 is
    // refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

namespace {

// Reads the top-level "code" of an error document without building it: only
// the syntax of the whole document and the one member matter.
class ErrorBodyReader {
 public:
  using json = nlohmann::json;
  bool null() { return value(std::nullopt, true); }
  bool boolean(bool) { return value(std::nullopt, false); }
  bool number_integer(json::number_integer_t) { return value(std::nullopt, false); }
  bool number_unsigned(json::number_unsigned_t) { return value(std::nullopt, false); }
  bool number_float(json::number_float_t, const std::string&) { return value(std::nullopt, false); }
  // Text and null are the only acceptable values for "code". Null stores an empty optional, so it
  // reads as no code without stopping the parse.
  bool string(std::string& s) { return value(std::move(s), true); }
  // Part of the handler interface nlohmann expects; JSON text has no binary values.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_object_ = true;
    // Drops the pending mark when the value is a container. Otherwise {"code":["A"]} would take
    // the inner "A" as the code. The document stays readable, but no code is stored.
    value_done();
    ++depth_;
    return true;
  }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) {
    value_done();
    ++depth_;
    return true;
  }
  bool end_array() { return --depth_, true; }
  bool key(std::string& k) {
    // Depth 1 inside a top-level object is the only place that counts, so {"error":{"code":"A"}}
    // yields nothing. The key arrives with its escapes already decoded, so an escaped spelling of
    // "code" matches too.
    pending_code_ = depth_ == 1 && top_object_ && k == "code";
    // Returning false stops the parser, so a repeated "code" makes the whole document count as
    // unreadable instead of letting the first or last one win.
    if (pending_code_ && ++code_seen_ > 1) return false;
    return true;
  }
  // Returning false makes sax_parse report failure through its result, so a malformed body raises
  // no exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Callable only on an expiring reader, because it moves the stored text out.
  std::optional<std::string> code() && { return code_seen_ == 1 ? std::move(code_) : std::nullopt; }

 private:
  bool value(std::optional<std::string> text, bool acceptable) {
    if (pending_code_) {
      pending_code_ = false;
      if (!acceptable) return false;  // "code" that is neither text nor null
      code_ = std::move(text);
    }
    return true;
  }
  void value_done() { pending_code_ = false; }

  int depth_ = 0;
  bool top_object_ = false;
  bool pending_code_ = false;
  int code_seen_ = 0;
  std::optional<std::string> code_;
};

}  // namespace

std::optional<std::string> error_code(std::string_view body) {
  ErrorBodyReader reader;
  // The final argument asks for strict parsing: anything but white space after the document is an
  // error. An empty body fails as well.
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, true))
    return std::nullopt;
  return std::move(reader).code();
}

// ---------------------------------------------------------------------------
// Body writing.

namespace {

// Compact JSON written into one buffer reserved up front, so secrets are never
// copied by a reallocation; the buffer is wiped when the writer dies.
class BodyWriter {
 public:
  explicit BodyWriter(std::size_t reserve) { out_.reserve(reserve); }
  // A copy would put the body in a second buffer; declaring this also leaves the class without an
  // implicit move.
  BodyWriter(const BodyWriter&) = delete;
  ~BodyWriter() { OPENSSL_cleanse(out_.data(), out_.capacity()); }

  void open() { out_ += '{'; }
  void close() { out_ += '}'; }
  void key(std::string_view name) {
    // open() has written exactly one character, so a longer buffer means a member is already there
    // and needs a comma. open() must therefore come first, once per writer.
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    // Only records the problem and goes on writing; secret() and plain() then refuse the body, so
    // callers need no check after each member.
    if (!text::valid_utf8(value)) ok_ = false;
    out_ += '"';
    for (char c : value) {
      // The unsigned value matters where char is signed: bytes above 0x7F would be negative, count
      // as control characters and index `hex` out of range. They are copied unescaped instead, as
      // JSON allows UTF-8.
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += c;
      } else if (u < 0x20) {
        static constexpr char hex[] = "0123456789abcdef";
        switch (c) {
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          default:
            out_ += "\\u00";
            out_ += hex[u >> 4];
            out_ += hex[u & 0xF];
        }
      } else {
        out_ += c;
      }
    }
    out_ += '"';
  }
  // An absent value leaves the member out entirely, unlike null(), which writes it with a null
  // value.
  void optional(std::string_view name, const std::optional<std::string>& value) {
    if (value) string(name, *value);
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void null(std::string_view name) {
    key(name);
    out_ += "null";
  }

  // Copies the text into the Secret; the writer's own buffer is wiped when the calling function
  // returns.
  EduResult<support::Secret> secret() const {
    if (!ok_) return refuse("EDU_INTERNAL");
    return support::Secret(out_);
  }
  EduResult<std::string> plain() const {
    if (!ok_) return refuse("EDU_INTERNAL");
    return std::string(out_);
  }

 private:
  std::string out_;
  bool ok_ = true;
};

// Room for every text escaped at its widest (\u00XX) plus the member names.
std::size_t room(std::initializer_list<std::size_t> sizes) {
  std::size_t n = 256;
  for (auto s : sizes) n += 6 * s;
  return n;
}

std::size_t size_of(const std::optional<std::string>& s) { return s ? s->size() : 0; }

}  // namespace

EduResult<support::Secret> serialise(const SignInBody& body) {
  BodyWriter w(room({body.username.size(), body.password.size()}));
  w.open();
  w.string("username", body.username);
  // The exposed view goes straight into the writer, so no ordinary string holds the password on
  // the way.
  w.string("password", body.password.expose());
  w.boolean("rememberMe", body.remember_me);
  w.close();
  return w.secret();
}

EduResult<support::Secret> serialise(const ExchangeBody& body) {
  BodyWriter w(room({body.code.size(), body.code_verifier.size()}));
  w.open();
  w.string("code", body.code.expose());
  w.string("codeVerifier", body.code_verifier.expose());
  w.close();
  return w.secret();
}

EduResult<support::Secret> serialise(const ChangePasswordBody& body) {
  BodyWriter w(room({body.current_password.size(), body.new_password.size()}));
  w.open();
  w.string("currentPassword", body.current_password.expose());
  w.string("newPassword", body.new_password.expose());
  w.close();
  return w.secret();
}

EduResult<support::Secret> serialise(const SignUpBody& body) {
  // All eight texts are counted, the optional ones as 0 when absent. A new text member must be
  // added here as well as below, or the buffer could grow and leave an unwiped copy behind.
  BodyWriter w(room({size_of(body.invite_code), body.email.size(), body.email_code.size(), body.password.size(),
                     size_of(body.name), size_of(body.affiliation), size_of(body.field), size_of(body.source)}));
  w.open();
  w.optional("inviteCode", body.invite_code);
  w.string("email", body.email);
  w.string("emailCode", body.email_code.expose());
  w.string("password", body.password.expose());
  w.boolean("rememberMe", body.remember_me);
  w.optional("name", body.name);
  w.optional("affiliation", body.affiliation);
  w.optional("field", body.field);
  w.optional("source", body.source);
  w.close();
  return w.secret();
}

// Holds no password or code, so the result is an ordinary string taken with plain().
EduResult<std::string> serialise(const RequestAccess& body) {
  BodyWriter w(room({body.email.size(), size_of(body.name), size_of(body.affiliation), size_of(body.field),
                     size_of(body.source)}));
  w.open();
  w.string("email", body.email);
  w.optional("name", body.name);
  w.optional("affiliation", body.affiliation);
  w.optional("field", body.field);
  w.optional("source", body.source);
  w.close();
  return w.plain();
}

EduResult<std::string> email_code_body(std::string_view address, const std::optional<std::string>& invite) {
  BodyWriter w(room({address.size(), size_of(invite)}));
  w.open();
  w.string("email", address);
  // The member is always present here, as text or as null, whereas the sign-up body omits
  // "inviteCode" when there is none.
  if (invite) w.string("inviteCode", *invite);
  else w.null("inviteCode");
  w.close();
  return w.plain();
}

// Writes the text as given; the length rule of new_password is not applied here, so a caller has
// to check it beforehand.
EduResult<support::Secret> set_password_body(std::string_view new_password) {
  BodyWriter w(room({new_password.size()}));
  w.open();
  w.string("password", new_password);
  w.close();
  return w.secret();
}

EduResult<std::string> accept_terms_body(std::string_view version) {
  BodyWriter w(room({version.size()}));
  w.open();
  w.string("version", version);
  w.close();
  return w.plain();
}

}  // namespace edu_gateway::account
