/*
 * Hashes and draws random bytes through OpenSSL, makes UUIDs with Boost, and converts to hex and
 * base64 by hand. Both base64 forms run through one encode and one decode, which take the alphabet
 * and the padding rule as parameters. Encoding cannot be refused, whereas decoding returns an
 * error for text that is not in the exact form encode would produce. The only state kept between
 * calls is the UUID generator, one per thread.
 */
#include "support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace support::crypto {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading each byte as unsigned keeps the shift within 0 to 15; a negative char would index
  // outside `digits`.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex_encode({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    return fail("The system random source is unavailable");
  return out;
}

std::string uuid_v4() {
  // The generator is not safe for concurrent use, so each thread keeps its own and needs no lock.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without the call, since their data() may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  const std::size_t groups = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  // One left-over byte needs two characters and two left-over bytes need three; padding brings
  // either up to four.
  const std::size_t size = groups * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    for (std::size_t g = 0; g < groups; ++g, in += 3) {
      const std::uint32_t v = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
      *o++ = alphabet[v >> 18];
      *o++ = alphabet[(v >> 12) & 63];
      *o++ = alphabet[(v >> 6) & 63];
      *o++ = alphabet[v & 63];
    }
    if (rest != 0) {
      // The missing low bytes count as zero. The single byte "M" (0x4D) gives v = 0x4D0000, whose
      // top two six-bit values are 19 and 16, so the text is "TQ", or "TQ==" with padding.
      const std::uint32_t v = (std::uint32_t(in[0]) << 16) | (rest == 2 ? std::uint32_t(in[1]) << 8 : 0);
      *o++ = alphabet[v >> 18];
      *o++ = alphabet[(v >> 12) & 63];
      if (rest == 2)
        *o++ = alphabet[(v >> 6) & 63];
      else if (pad)
        *o++ = '=';
      if (pad) *o++ = '=';
    }
    return size;
  });
  return out;
}

// Each character's value in an alphabet, -1 for a character outside it: one
// look-up per character of a text that may be tens of megabytes long.
struct Values {
  // One entry for each value of a byte, so a look-up by unsigned char needs no range check.
  std::int8_t of[256];
  constexpr explicit Values(const char* alphabet) : of{} {
    for (auto& v : of) v = -1;
    for (int i = 0; i < 64; ++i) of[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
};
constexpr Values kStandardValues(kStandard);
constexpr Values kUrlValues(kUrl);

Result<std::string> decode(std::string_view text, const Values& values, bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return fail("invalid base64 length");
    // At most two "=" are taken off. In "A===" the third stays in the data, where it is refused as
    // a character outside the alphabet.
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  } else if (text.size() % 4 == 1) {
    // A single left-over character carries six bits, too few for a byte.
    return fail("invalid base64 length");
  }
  // Whole groups of four characters make three bytes each; what is left (two
  // or three characters) makes one or two.
  const std::size_t groups = data_len / 4;
  // Never 1 here: the unpadded form has refused it, and the padded one takes at most two
  // characters off a multiple of four.
  const std::size_t rest = data_len % 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto value = [&](std::size_t i) { return std::uint32_t(values.of[in[i]]); };
  // A character outside the alphabet has the value -1: every bit of `seen` is
  // then set, which no valid value sets (they are at most six bits).
  std::uint32_t seen = 0;
  std::string out;
  out.resize_and_overwrite(groups * 3 + (rest == 0 ? 0 : rest - 1), [&](char* o, std::size_t size) {
    for (std::size_t g = 0; g < groups; ++g) {
      const std::uint32_t a = value(4 * g), b = value(4 * g + 1), c = value(4 * g + 2), d = value(4 * g + 3);
      // Bad characters are only gathered here and judged once after the loops, which keeps a
      // branch out of the path for long texts.
      seen |= a | b | c | d;
      const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
      *o++ = static_cast<char>(v >> 16);
      *o++ = static_cast<char>(v >> 8);
      *o++ = static_cast<char>(v);
    }
    return size;
  });
  std::uint32_t last = 0;
  for (std::size_t i = groups * 4; i < data_len; ++i) {
    seen |= value(i);
    last = (last << 6) | (value(i) & 63);
  }
  // This must come before `out` is returned, because the loops have already written bytes made
  // from any bad characters.
  if (seen > 63) return fail("invalid base64 character");
  if (rest == 2) {
    // Two characters hold 12 bits, of which 8 are data. "TQ" gives 19 * 64 + 16 = 1232, whose low
    // four bits are zero, and 1232 >> 4 is 77, "M". "TR" gives 1233 and is refused, so a byte
    // string has just one accepted text.
    if ((last & 0x0F) != 0) return fail("invalid base64 trailing bits");
    out[groups * 3] = static_cast<char>(last >> 4);
  } else if (rest == 3) {
    // Three characters hold 18 bits for two bytes, leaving two spare. "TWE" gives 79236, which
    // yields 77 and 97, "Ma".
    if ((last & 0x03) != 0) return fail("invalid base64 trailing bits");
    out[groups * 3] = static_cast<char>(last >> 10);
    out[groups * 3 + 1] = static_cast<char>(last >> 2);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
Result<std::string> base64_decode(std::string_view text) { return decode(text, kStandardValues, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }
Result<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlValues, false); }

}  // namespace support::crypto
