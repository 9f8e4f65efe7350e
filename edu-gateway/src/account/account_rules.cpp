/*
 * Checks and normalises what a person types, and checks account tokens. Rules that return text
 * trim it first and apply their limits to the normalised form, while the password rules only count
 * and leave the text alone. Identity::parse picks the e-mail or the user name rule and records
 * which one applied. Both ways of building a Bearer from a token, stored or freshly issued, go
 * through token_rule.
 */
#include "edu-gateway/src/account/account_rules.hpp"

#include <openssl/crypto.h>

#include "edu-gateway/src/text.hpp"
#include "support/ascii.hpp"

namespace edu_gateway::account {

using error::refuse;

namespace {

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool visible_ascii(char c) { return c >= 0x21 && c <= 0x7E; }

constexpr std::string_view invite_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

EduResult<void> scalar_length(std::string_view text, std::size_t min, std::size_t max, const char* code) {
  // Text that cannot be counted is refused like a wrong length. Eight letters of two bytes each
  // count as 8, not 16.
  const auto n = text::scalar_count(text);
  if (!n || *n < min || *n > max) return refuse(code);
  return {};
}

}  // namespace

EduResult<std::string> username(std::string_view input) {
  const auto trimmed = text::trim(input);
  if (!trimmed || trimmed->empty()) return refuse("EDU_INVALID_INPUT");
  std::string out = support::ascii::lowered(*trimmed);
  if (out.size() < 3 || out.size() > 24) return refuse("EDU_INVALID_INPUT");
  // Only the first place is closed to the underscore: "a_1" passes, "_a1" does not. The length
  // check above makes out[0] exist.
  if (!ascii_lower(out[0]) && !ascii_digit(out[0])) return refuse("EDU_INVALID_INPUT");
  for (char c : out)
    if (!ascii_lower(c) && !ascii_digit(c) && c != '_') return refuse("EDU_INVALID_INPUT");
  return out;
}

EduResult<std::string> email(std::string_view input) {
  const auto trimmed = text::trim(input);
  if (!trimmed) return refuse("EDU_INVALID_INPUT");
  // Lower-casing can change the number of bytes, so the limit is tested on the lowered text.
  auto lowered = text::lower(*trimmed);
  if (!lowered || lowered->size() > 320) return refuse("EDU_INVALID_INPUT");
  const std::string& out = *lowered;
  if (!text::all_of(out, [](char32_t c) { return !text::is_white_space(c) && !text::is_control(c); }))
    return refuse("EDU_INVALID_INPUT");
  // Splitting at the first "@" leaves a second one in the domain part, where the check below finds
  // it.
  const auto at = out.find('@');
  if (at == std::string::npos || at == 0) return refuse("EDU_INVALID_INPUT");
  const std::string_view domain = std::string_view(out).substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.find('@') != std::string_view::npos)
    return refuse("EDU_INVALID_INPUT");
  // out refers into lowered, so the move has to wait until the last check on out is done.
  return std::move(*lowered);
}

EduResult<void> password(std::string_view text) { return scalar_length(text, 1, 128, "EDU_INVALID_INPUT"); }

EduResult<void> new_password(std::string_view text) { return scalar_length(text, 8, 128, "EDU_PASSWORD_REJECTED"); }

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
  // The dash goes before the length test: "abcd-efgh" becomes the 8 characters "ABCDEFGH". A
  // second dash stays and fails the alphabet.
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

EduResult<Identity> Identity::parse(std::string_view input) {
  // The "@" alone decides, so a mistyped address is refused as an e-mail and is not tried as a
  // user name.
  if (input.find('@') != std::string_view::npos) {
    auto address = email(input);
    if (!address) return std::unexpected(std::move(address).error());
    return Identity{Email{std::move(*address)}};
  }
  auto name = username(input);
  if (!name) return std::unexpected(std::move(name).error());
  return Identity{Username{std::move(*name)}};
}

const std::string& Identity::text() const {
  // The spelled-out return type yields a reference into the variant instead of a copy; it is valid
  // only while this Identity lives and its value is unchanged.
  return std::visit([](const auto& kind) -> const std::string& { return kind.text; }, value);
}

EduResult<Bearer> Bearer::from_stored(std::string text) {
  const bool valid = token_rule(text);
  // The Secret is built before text is wiped, and the wipe comes before the refusal, so both
  // outcomes clear text. A bad token yields only an empty Bearer, which is dropped.
  Bearer bearer{support::Secret(valid ? std::string_view(text) : std::string_view())};
  OPENSSL_cleanse(text.data(), text.size());
  if (!valid) return refuse("EDU_INVALID_RESPONSE");
  return bearer;
}

std::optional<Bearer> Bearer::checked(support::Secret token) {
  if (!token_rule(token.expose())) return std::nullopt;
  return Bearer(std::move(token));
}

std::optional<Bearer> issued(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  // Header text is visible ASCII and tabs; the token rule is narrower still.
  return Bearer::checked(support::Secret(*value));
}

}  // namespace edu_gateway::account
