/*
 * Finds a newer release, fetches its archive, checks the signature and stages the file.
 * settings_from and running_environment supply the input for check, which completes each endpoint
 * template and returns a release or nothing. download takes that release and passes the body
 * through verify before handing it on. install only writes the bytes it is given, so it has to
 * come after a successful download. No state is kept between the calls; the release and settings
 * carry everything.
 */
#include "src/config/updater.hpp"

#include <sys/utsname.h>

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "src/config/context.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace updater {

namespace {

constexpr std::string_view log_target = "ridavavoviz_lib::updater";

// Continues after the inserted text, so a replacement that contains the searched text is not
// expanded again. from must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// Any failure, from a key of the wrong length to an OpenSSL error, counts as not verified. The
// digest argument is null because Ed25519 does its own hashing, and only a result of exactly 1 is
// success, as OpenSSL may also return negative values.
bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Returns the 64 raw bytes, not hex text, because verify feeds them to the signature check as the
// message. It fails when the OpenSSL in use does not provide the digest.
support::Result<std::string> blake2b512(std::string_view data) {
  unsigned char digest[64];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return support::fail("BLAKE2b-512 is not available");
  return std::string(reinterpret_cast<char*>(digest), len);
}

// The lines of a small text file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. A final line end adds no empty line:
  // "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return out;
}

bool is_https(std::string_view url) { return url.starts_with("https://"); }

}  // namespace

// An empty endpoint list passes here; check refuses it later.
support::Result<Settings> settings_from(const support::json::Json& entry) {
  if (!entry.is_object() || !entry.contains("endpoints") || !entry.contains("pubkey"))
    return support::fail("the updater has no endpoints or no public key");
  Settings s;
  for (const auto& e : entry.at("endpoints")) {
    if (!e.is_string()) return support::fail("an updater endpoint is not a text");
    s.endpoints.push_back(e.get<std::string>());
  }
  if (!entry.at("pubkey").is_string()) return support::fail("the updater's public key is not a text");
  s.pubkey = entry.at("pubkey").get<std::string>();
  return s;
}

std::string encode_value(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and give a
  // wrong index into hex. "+" is 0x2B and becomes "%2B", since servers commonly read a bare plus
  // in a query as a space.
  for (const unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '+' || c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// If uname fails, the architecture becomes "unknown" and the check can still go on.
Environment running_environment(std::string current_version) {
  utsname u{};
  std::string arch = uname(&u) == 0 ? u.machine : "unknown";
  return Environment{"linux", std::move(arch), std::move(current_version)};
}

support::Result<std::string> endpoint_url(std::string_view endpoint_template, const Environment& env) {
  std::string url(endpoint_template);
  replace_all(url, "{{target}}", encode_value(env.target));
  replace_all(url, "{{arch}}", encode_value(env.arch));
  replace_all(url, "{{current_version}}", encode_value(env.current_version));
  if (!is_https(url)) return support::fail("the update endpoint must use https: " + url);
  return url;
}

// The arguments are references held across suspensions, so client, settings and env must live
// until the coroutine has finished.
boost::asio::awaitable<support::Result<std::optional<Release>>> check(support::http::Client& client,
                                                                      const Settings& settings,
                                                                      const Environment& env) {
  if (settings.endpoints.empty()) co_return support::fail("no update endpoint is configured");
  // Parsed before any request goes out, so an unreadable running version fails without network
  // traffic.
  const auto running = context::parse_semver(env.current_version);
  if (!running) co_return support::fail(running.error());
  std::string last_error;
  // A bad template, a failed request, a status outside 2xx or an unusable description is noted in
  // last_error and leads to the next endpoint. A 204 or a decoded description ends the search,
  // even when its version is then refused.
  for (const auto& tmpl : settings.endpoints) {
    auto url = endpoint_url(tmpl, env);
    if (!url) {
      last_error = url.error();
      continue;
    }
    support::http::Request request;
    request.url = *url;
    request.headers.emplace_back("Accept", "application/json");
    // Set on each request, so every endpoint gets its own 30 seconds.
    request.total_limit = std::chrono::seconds{30};
    auto answer = co_await client.fetch(std::move(request));
    if (!answer) {
      last_error = "the update check failed: " + answer.error().message;
      continue;
    }
    const int status = answer->head.status;
    // Has to come before the range test, which 204 would pass, only for its body to be parsed as
    // JSON.
    if (status == 204) co_return std::optional<Release>{};
    if (status < 200 || status > 299) {
      last_error = "the update check failed with status " + std::to_string(status);
      continue;
    }
    auto json = support::json::parse_strict(answer->body);
    if (!json) {
      last_error = "the release description is not valid JSON: " + json.error();
      continue;
    }
    auto release = support::json::decode<Release>(*json);
    if (!release) {
      last_error = "the release description is incomplete: " + release.error();
      continue;
    }
    const auto offered = context::parse_semver(release->version);
    if (!offered) co_return support::fail("the release description has an invalid version: " + release->version);
    // Equal versions are refused as well: an offered "3.4.0" against a running "3.4.0" is an
    // error, not an empty result.
    if (context::compare(*offered, *running) <= 0)
      co_return support::fail("update " + release->version + " is not newer than the running version " +
                              env.current_version);
    co_return std::optional<Release>(std::move(*release));
  }
  // last_error is set by now: the list is not empty, and each path that continues the loop fills
  // it.
  co_return support::fail(last_error);
}

// Each input is base64 of a whole file whose inner lines are base64 again, hence the two rounds of
// decoding. Lengths are tested before the fixed offsets are used. Success needs two valid
// signatures: one over the data and one over the trusted comment.
support::Status verify(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64) {
  const auto key_file = support::crypto::base64_decode(pubkey_b64);
  if (!key_file) return support::fail("the update public key is not valid base64");
  const auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2) return support::fail("the update public key is malformed");
  const auto key = support::crypto::base64_decode(key_lines[1]);
  // The 42 bytes are the two letters "Ed", an 8-byte key id and the 32-byte public key.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed")
    return support::fail("the update public key is malformed");

  const auto sig_file = support::crypto::base64_decode(signature_b64);
  if (!sig_file) return support::fail("the signature is not valid base64");
  const auto lines = lines_of(*sig_file);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (lines.size() < 4 || !lines[2].starts_with(trusted_prefix)) return support::fail("the signature is malformed");
  const auto sig = support::crypto::base64_decode(lines[1]);
  const auto global = support::crypto::base64_decode(lines[3]);
  // The signature's 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature
  // itself; the second signature stands alone with 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return support::fail("the signature is malformed");
  const auto algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return support::fail("the signature uses an unknown algorithm");
  // Comparing the key ids first gives a mismatched key its own message instead of a general
  // verification failure.
  if (sig->substr(2, 8) != key->substr(2, 8))
    return support::fail("the archive was signed with another key than the configured one");
  // The views are taken over the decoded strings themselves; calling substr on the string would
  // create a temporary and leave the view dangling.
  const auto public_key = std::string_view(*key).substr(10, 32);
  const auto signature = std::string_view(*sig).substr(10, 64);
  bool ok = false;
  // "ED" signs the 64-byte digest of the archive, "Ed" the archive itself.
  if (algorithm == "ED") {
    const auto digest = blake2b512(data);
    if (!digest) return support::fail(digest.error());
    ok = ed25519_verify(public_key, signature, *digest);
  } else {
    ok = ed25519_verify(public_key, signature, data);
  }
  if (!ok) return support::fail("the archive's signature does not verify");
  // The second signature covers the 64 signature bytes followed by the comment without its prefix,
  // which ties the comment to this one signature. Leaving the prefix in would make the check fail.
  const auto trusted = lines[2].substr(trusted_prefix.size());
  if (!ed25519_verify(public_key, *global, std::string(signature) + std::string(trusted)))
    return support::fail("the signature's trusted comment does not verify");
  return support::ok();
}

// As in check, the referenced arguments must outlive the coroutine. The whole archive is held in
// memory, because verify needs it in one piece.
boost::asio::awaitable<support::Result<std::string>> download(support::http::Client& client, const Release& release,
                                                              const Settings& settings, std::size_t max_bytes) {
  if (!is_https(release.url)) co_return support::fail("the update archive must be fetched over https: " + release.url);
  support::http::Request request;
  request.url = release.url;
  request.max_body = max_bytes;
  auto answer = co_await client.fetch(std::move(request));
  if (!answer) co_return support::fail("the update download failed: " + answer.error().message);
  if (answer->head.status < 200 || answer->head.status > 299)
    co_return support::fail("the update download failed with status " + std::to_string(answer->head.status));
  // Runs before the body is moved out, so a refused archive never reaches the caller; the reason
  // is both logged and returned.
  if (auto verified = verify(answer->body, release.signature, settings.pubkey); !verified) {
    support::log::warn(log_target, "update archive refused",
                       {{"version", release.version}, {"reason", verified.error()}});
    co_return support::fail(verified.error());
  }
  co_return std::move(answer->body);
}

support::Result<std::filesystem::path> install(std::string_view archive, const Release& release,
                                               const std::filesystem::path& staging_dir) {
  // The version becomes part of a file name, so the characters are limited before anything is
  // created on disk. "3.4.0-rc.1+5" passes, while a "/" is refused and cannot lead out of
  // staging_dir.
  for (const char c : release.version)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '+'))
      return support::fail("the update version has unexpected characters");
  TRY_STATUS(support::files::create_private_dir(staging_dir));
  // The name depends on the version alone, so staging the same version again uses the same path.
  const auto target = staging_dir / ("OrvellaEdu-" + release.version + ".update");
  TRY_STATUS(support::files::write_atomic(target, archive));
  support::log::info(log_target, "update archive staged", {{"version", release.version}, {"path", target.string()}});
  return target;
}

}  // namespace updater
