/*
 * Turns request data into compact JSON for the account service. A serialiser adds up the sizes of
 * its texts with room, gives the sum to a BodyWriter, opens the object, writes the members in
 * order, closes it and asks for the result. Bodies with a password, e-mail code, exchange code or
 * verifier come out as a support::Secret, the others as a plain string. Ill-formed text is not
 * reported while writing: the writer remembers it, and the final secret or plain call refuses the
 * whole body.
 */
#include "edu-gateway/src/account/account_bodies.hpp"

#include <openssl/crypto.h>

#include <initializer_list>

#include "edu-gateway/src/text.hpp"

namespace edu_gateway::account {

using error::refuse;

namespace {

// Compact JSON written into one buffer reserved up front, so secrets are never
// copied by a reallocation; the buffer is wiped when the writer dies.
class BodyWriter {
 public:
  explicit BodyWriter(std::size_t reserve) { out_.reserve(reserve); }
  BodyWriter(const BodyWriter&) = delete;
  // Clears the whole reserved capacity, not just the written size, with a call the optimiser may
  // not drop.
  ~BodyWriter() { OPENSSL_cleanse(out_.data(), out_.capacity()); }

  void open() { out_ += '{'; }
  void close() { out_ += '}'; }
  void key(std::string_view name) {
    // After open the size is exactly 1, so the first member gets no comma and later ones do; this
    // relies on open having run first.
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    // Names go in unescaped, so they must be literals that need no escaping.
    out_ += name;
    out_ += "\":";
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    // Writing carries on after ill-formed text; the flag stays false until the result is asked
    // for, so callers need not check each member.
    if (!text::valid_utf8(value)) ok_ = false;
    out_ += '"';
    for (char c : value) {
      // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be taken for
      // control characters.
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += c;
      } else if (u < 0x20) {
        static constexpr char hex[] = "0123456789abcdef";
        switch (c) {
          case '\n':
            out_ += "\\n";
            break;
          case '\r':
            out_ += "\\r";
            break;
          case '\t':
            out_ += "\\t";
            break;
          case '\b':
            out_ += "\\b";
            break;
          case '\f':
            out_ += "\\f";
            break;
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
  // An absent value leaves the member out altogether; it is not sent as null.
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
  // Texts of 10 and 20 bytes reserve 256 + 60 + 120 = 436. The 256 must hold the braces, names,
  // quotes, commas and booleans of the longest body.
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
  // The sizes here must cover each text written below; one added without its size could outgrow
  // the reservation and make the buffer move.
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

EduResult<std::string> serialise(const RequestAccess& body) {
  BodyWriter w(room(
      {body.email.size(), size_of(body.name), size_of(body.affiliation), size_of(body.field), size_of(body.source)}));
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
  // Unlike in the sign-up body, a missing invite is sent as an explicit null, so the member is
  // present either way.
  if (invite)
    w.string("inviteCode", *invite);
  else
    w.null("inviteCode");
  w.close();
  return w.plain();
}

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
