/*
 * Runs tables of raw user input through the account input rules and checks either the normalised
 * text or the refusal code. The text rules share one table runner, check, while passwords,
 * identities and tokens have their own loops because they compare other things. Inputs sit on both
 * sides of each limit, so a change to a length, a permitted character or the trimming shows up as
 * a named row. The tests share nothing but constant strings and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "edu-gateway/src/account/account_rules.hpp"

namespace {
using namespace edu_gateway::account;

// One row: the input, and either the normalised text or the refusal code.
struct Row {
  std::string input;
  std::optional<std::string> gives;  // none: refused
};

// Works for a rule that takes a string and returns an expected-like result, with a value or an
// error carrying a code. One refusal code serves the whole table, so a rule with several codes
// would need several calls. A failed ASSERT leaves this function and skips the remaining rows, but
// the calling test carries on.
template <class Rule>
void check(const char* rule_name, Rule rule, const char* refusal, std::initializer_list<Row> rows) {
  for (const auto& row : rows) {
    const auto got = rule(row.input);
    if (row.gives) {
      // Must be an ASSERT, because the next line dereferences got. The streamed error() is
      // evaluated only when the assertion fails, which is when an error exists.
      ASSERT_TRUE(got.has_value()) << rule_name << " refused \"" << row.input << "\": " << got.error().code;
      EXPECT_EQ(*got, *row.gives) << rule_name << " \"" << row.input << "\"";
    } else {
      ASSERT_FALSE(got.has_value()) << rule_name << " accepted \"" << row.input << "\"";
      EXPECT_EQ(got.error().code, refusal) << rule_name << " \"" << row.input << "\"";
    }
  }
}

// Builds inputs from multi-byte pieces, which the std::string fill constructor cannot do as it
// repeats a single char. With n of 0 the result is empty.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::string nbsp = "\xC2\xA0";             // U+00A0, White_Space
const std::string ideographic = "\xE3\x80\x80";  // U+3000, White_Space
const std::string line_sep = "\xE2\x80\xA8";     // U+2028, White_Space

// Trimming comes before the length check: "  ab  " is six bytes long but is refused as two
// characters. The rows pin a length of 3 to 24, and a digit may lead where an underscore may not.
TEST(InputRules, UserName) {
  check("username", username, "EDU_INVALID_INPUT",
        {
            {"  Ada_Lovelace42 ", "ada_lovelace42"},
            {ideographic + "Bob" + nbsp, "bob"},
            {"abc", "abc"},
            {"9lives", "9lives"},
            {std::string(24, 'a'), std::string(24, 'a')},
            {std::string(25, 'a'), std::nullopt},
            {"ab", std::nullopt},
            {"  ab  ", std::nullopt},
            {"_ada", std::nullopt},
            {"ad\xC3\xA9le", std::nullopt},  // accented letter
            {"ada lovelace", std::nullopt},
            {"ada-lovelace", std::nullopt},
            {"", std::nullopt},
            {" \t ", std::nullopt},
            {"ab\xFF", std::nullopt},  // ill-formed UTF-8
        });
}

// The domain needs a dot but not text around it, so "a@." passes and "ada@example" does not. White
// space is trimmed at the ends, Unicode kinds included, but refused inside. Literals are split
// after \x89 and \xA9 where the next letter is a hex digit, since the escape would otherwise
// swallow it.
TEST(InputRules, Email) {
  const std::string local300 = std::string(300, 'a');
  check("email", email, "EDU_INVALID_INPUT",
        {
            {"  Ada.Lovelace@Example.ORG ", "ada.lovelace@example.org"},
            {nbsp + "ADA@EXAMPLE.ORG" + line_sep, "ada@example.org"},
            {"\xC3\x89MILE@\xC3\x89"
             "COLE.FR",
             "\xC3\xA9mile@\xC3\xA9"
             "cole.fr"},  // Unicode lower case
            {"a@.", "a@."},
            {"a@b.", "a@b."},
            {"we!rd+tag@x.y", "we!rd+tag@x.y"},
            {std::string(316, 'a') + "@b.c", std::string(316, 'a') + "@b.c"},  // 320 bytes
            {std::string(317, 'a') + "@b.c", std::nullopt},                    // 321 bytes
            {"A" + local300.substr(0, 315) + "@B.C", "a" + local300.substr(0, 315) + "@b.c"},
            {"ada@example", std::nullopt},
            {"@example.org", std::nullopt},
            {"ada@exa@mple.org", std::nullopt},
            {"ada love@example.org", std::nullopt},
            {"ada" + nbsp + "x@example.org", std::nullopt},
            {"ada\x01@example.org", std::nullopt},
            {"ada\xC2\x85@example.org", std::nullopt},  // C1 control
            {"ada.example.org", std::nullopt},
            {"", std::nullopt},
        });
}

// Both rules stop at 128 characters, but signing in needs just one while a new password needs
// eight, so a short existing password can still be used. The four-byte rows show that characters
// are counted, not bytes: 128 of them make 512 bytes and pass.
TEST(InputRules, PasswordsCountScalarValues) {
  struct Case {
    std::string text;
    bool sign_in_ok;
    bool new_ok;
  };
  const Case cases[] = {
      {"", false, false},
      {"x", true, false},
      {"  seven", true, false},  // 7 characters, spaces counted and kept
      {" eight  ", true, true},
      {std::string(128, 'p'), true, true},
      {std::string(129, 'p'), false, false},
      {repeat("\xF0\x9F\x94\x91", 128), true, true},  // 128 four-byte characters
      {repeat("\xF0\x9F\x94\x91", 129), false, false},
      {"bad\xFFutf8", false, false},
  };
  for (const auto& c : cases) {
    const auto signin = password(c.text);
    // Prints the size in bytes, so the 129-character multi-byte row reports 516.
    EXPECT_EQ(signin.has_value(), c.sign_in_ok) << c.text.size();
    if (!signin) {
      EXPECT_EQ(signin.error().code, "EDU_INVALID_INPUT");
    }
    // Takes the same text as the sign-in rule, but its refusals carry a different code.
    const auto fresh = new_password(c.text);
    EXPECT_EQ(fresh.has_value(), c.new_ok) << c.text.size();
    if (!fresh) {
      EXPECT_EQ(fresh.error().code, "EDU_PASSWORD_REJECTED");
    }
  }
}

// Exactly six ASCII digits remain after trimming. The result stays text, so the leading zero of
// "012345" survives.
TEST(InputRules, EmailCode) {
  check("email_code", email_code, "EDU_EMAIL_CODE_INVALID",
        {
            {" 012345\t", "012345"},
            {"01234", std::nullopt},
            {"01234a", std::nullopt},
            {"0123456", std::nullopt},
            {"012 345", std::nullopt},
            {"\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95", std::nullopt},  // full-width
            {"", std::nullopt},
        });
}

// After trimming, upper-casing and removal of one dash, 6 or 8 characters must remain; 7 and 9 are
// refused. "AB-CD-EF" becomes "ABCD-EF", where the second dash is not a permitted character. I, O,
// 0 and 1 are refused as well.
TEST(InputRules, InviteCode) {
  check("invite_code", invite_code, "EDU_INVITE_INVALID",
        {
            {"abcd-efgh", "ABCDEFGH"},
            {" ABC-DEF ", "ABCDEF"},
            {"-ABCDEF", "ABCDEF"},
            {"23456789", "23456789"},
            {"AB-CD-EF", std::nullopt},  // only the first dash goes
            {"ABCD EFGH", std::nullopt},
            {"ABCDEFGI", std::nullopt},
            {"ABCDEFGO", std::nullopt},
            {"ABCDEFG0", std::nullopt},
            {"ABCDEFG1", std::nullopt},
            {"ABCDEFG", std::nullopt},
            {"ABCDEFGHJ", std::nullopt},
            {"ABCD\xC3\x89"
             "F",
             std::nullopt},
            {"", std::nullopt},
            {"   ", std::nullopt},
        });
}

// The variant alternative records which rule was applied, and text() gives that rule's normalised
// output. "a" has no at sign, so it fails as a user name that is too short.
TEST(InputRules, IdentityFollowsTheAtSign) {
  const auto name = Identity::parse(" Ada_99 ");
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(std::holds_alternative<Identity::Username>(name->value));
  EXPECT_EQ(name->text(), "ada_99");

  const auto address = Identity::parse("Ada@Example.org ");
  ASSERT_TRUE(address.has_value());
  EXPECT_TRUE(std::holds_alternative<Identity::Email>(address->value));
  EXPECT_EQ(address->text(), "ada@example.org");

  // An "@" makes it an address even when the address rule then refuses it
  // (as a user name it would be refused too, but for another reason).
  const auto refused = Identity::parse("ada@localhost");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "EDU_INVALID_INPUT");
  EXPECT_FALSE(Identity::parse("a").has_value());
}

// Unlike the typed fields above, a token is never trimmed or altered: a space or tab anywhere
// refuses it, and expose() returns the same bytes. A missing header is refused just like an empty
// one.
TEST(InputRules, Token) {
  struct Case {
    std::optional<std::string> header;
    bool issued;
  };
  const Case cases[] = {
      {std::string(4096, 't'), true},
      {std::string(4097, 't'), false},
      {"abc.DEF-123_~!", true},
      {"abc def", false},
      {"abc\tdef", false},
      {"", false},
      {"t\xC3\xA9", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = issued(c.header);
    EXPECT_EQ(got.has_value(), c.issued) << (c.header ? c.header->size() : 0);
    if (got) {
      EXPECT_EQ(got->expose(), *c.header);
    }
  }

  // A token read back from storage is checked again, and a bad one is reported as
  // EDU_INVALID_RESPONSE rather than as bad input.
  const auto stored = Bearer::from_stored("stored-token");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->expose(), "stored-token");
  for (const char* bad : {"with\x01control", "", "with space"}) {
    const auto refused = Bearer::from_stored(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().code, "EDU_INVALID_RESPONSE");
  }
}

}  // namespace
