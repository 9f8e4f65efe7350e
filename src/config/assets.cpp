/*
 * Serves the front-end files from a blob linked into the program. The blob's header, tables and
 * offsets are checked once when a store is made, and later reads rely on that and check nothing
 * again. A store and the views it gives out point into the blob, which must outlive them. A
 * request's address becomes a path, a few candidate keys are looked up by binary search, and the
 * match is decompressed. HTML pages also pass through the content security policy step, together
 * with the hashes the blob lists for them.
 */
#include "src/config/assets.hpp"

#include "support/ascii.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <cstring>

#include <brotli/decode.h>

#include "support/log.hpp"
#include "support/percent.hpp"

// The blob that the build packs from the front-end folder (assembled with .incbin).
extern "C" const std::byte orvella_assets_blob[];
extern "C" const std::byte orvella_assets_blob_end[];

namespace assets {

namespace {

constexpr std::string_view log_target = "ridavavoviz_lib::assets";
constexpr std::string_view magic = "OVASSET1";

// Reads eight bytes as a little-endian number, starting from the highest: 2C 01 followed by six
// zeros gives 300. The caller must have made sure that `at + 8` lies within the blob.
std::uint64_t word(std::span<const std::byte> blob, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(blob[at + static_cast<std::size_t>(i)]);
  return v;
}

// A view, not a copy, and without a range check: offsets must have passed `in_range` first.
std::string_view text(std::span<const std::byte> blob, std::uint64_t off, std::uint64_t len) {
  return {reinterpret_cast<const char*>(blob.data()) + off, static_cast<std::size_t>(len)};
}

bool in_range(std::span<const std::byte> blob, std::uint64_t off, std::uint64_t len) {
  // Subtracting avoids `off + len`, which could wrap around. In a blob of 100 bytes, offset 90
  // with length 10 fits and length 11 does not; offset 100 with length 0 fits.
  return off <= blob.size() && len <= blob.size() - off;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Keys in the blob are looked up with a leading slash; an empty path becomes "/".
std::string key_of(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "/" + std::string(path);
}

support::Result<Store> Store::from_blob(std::span<const std::byte> blob) {
  // 72 bytes are the 8 of the magic and eight words of 8 each. The size is tested first, so the
  // words below can be read.
  if (blob.size() < 72 || text(blob, 0, 8) != magic) return support::fail("the asset blob is damaged: bad header");
  Store s;
  s.blob_ = blob;
  s.count_ = word(blob, 8);
  s.entries_at_ = word(blob, 16);
  s.scripts_ = word(blob, 24);
  s.scripts_at_ = word(blob, 32);
  s.pages_ = word(blob, 40);
  s.pages_at_ = word(blob, 48);
  s.page_hashes_ = word(blob, 56);
  s.page_hashes_at_ = word(blob, 64);
  const auto table_ok = [&](std::size_t at, std::size_t n, std::size_t width) {
    // The division comes first because `n * width` could overflow: 2^59 records of 32 bytes would
    // multiply to 0 and seem to fit.
    return n <= blob.size() / width && in_range(blob, at, n * width);
  };
  if (!table_ok(s.entries_at_, s.count_, 32) || !table_ok(s.scripts_at_, s.scripts_, 16) ||
      !table_ok(s.pages_at_, s.pages_, 32) || !table_ok(s.page_hashes_at_, s.page_hashes_, 24))
    return support::fail("the asset blob is damaged: tables out of range");
  for (std::size_t i = 0; i < s.count_; ++i) {
    const auto at = s.entries_at_ + 32 * i;
    // Both ranges are checked before the comparison below, which reads the path of this entry; the
    // previous one was checked a round earlier.
    if (!in_range(blob, word(blob, at), word(blob, at + 8)) ||
        !in_range(blob, word(blob, at + 16), word(blob, at + 24)))
      return support::fail("the asset blob is damaged: entry out of range");
    // The binary search in `stream` needs rising paths. The strict comparison also refuses
    // duplicates.
    if (i > 0 && !(s.entry(i - 1).path < s.entry(i).path))
      return support::fail("the asset blob is damaged: entries out of order");
  }
  for (std::size_t i = 0; i < s.scripts_; ++i)
    if (!in_range(blob, word(blob, s.scripts_at_ + 16 * i), word(blob, s.scripts_at_ + 16 * i + 8)))
      return support::fail("the asset blob is damaged: hash out of range");
  for (std::size_t i = 0; i < s.pages_; ++i) {
    const auto at = s.pages_at_ + 32 * i;
    const auto first = word(blob, at + 16), n = word(blob, at + 24);
    // A page names a run of the page hash table by first index and count. With 10 hashes, first 8
    // and count 2 pass, while count 3 is refused.
    if (!in_range(blob, word(blob, at), word(blob, at + 8)) || first > s.page_hashes_ || n > s.page_hashes_ - first)
      return support::fail("the asset blob is damaged: page out of range");
  }
  for (std::size_t i = 0; i < s.page_hashes_; ++i) {
    const auto at = s.page_hashes_at_ + 24 * i;
    if (!in_range(blob, word(blob, at + 8), word(blob, at + 16)))
      return support::fail("the asset blob is damaged: page hash out of range");
  }
  return s;
}

support::Result<Store> Store::embedded() {
  // The length is the distance between the two symbols that enclose the blob.
  const std::span<const std::byte> blob(orvella_assets_blob,
                                        static_cast<std::size_t>(orvella_assets_blob_end - orvella_assets_blob));
  return from_blob(blob);
}

// A record is four words: offset and length of the path, then offset and length of the compressed
// bytes. `i` must be below `count_`.
Store::Entry Store::entry(std::size_t i) const {
  const auto at = entries_at_ + 32 * i;
  return {text(blob_, word(blob_, at), word(blob_, at + 8)), text(blob_, word(blob_, at + 16), word(blob_, at + 24))};
}

// Gives the entries in path order, with their contents still compressed.
std::vector<Store::Entry> Store::enumerate() const {
  std::vector<Entry> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(entry(i));
  return out;
}

std::optional<std::string_view> Store::stream(std::string_view path) const {
  std::string placed;
  // A string is built only when the slash is missing. `key` may point into it, so `placed` has to
  // live until the search ends.
  if (path.empty() || path.front() != '/') placed = key_of(path);
  const std::string_view key = placed.empty() ? path : std::string_view(placed);
  // The key, if present, lies in the half-open range from `lo` to `hi`. With four entries and the
  // key in the last, `mid` is 2, then `lo` becomes 3 and the next look finds it.
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    const auto mid = lo + (hi - lo) / 2;
    const auto e = entry(mid);
    if (e.path == key) return e.stream;
    if (e.path < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

// Three outcomes: an empty optional for an unknown key, the decompressed bytes, or a failure when
// the stored bytes do not decode. `serve` tries its next candidate only after the first.
support::Result<std::optional<std::string>> Store::get(std::string_view key) const {
  const auto packed = stream(key);
  if (!packed) return std::optional<std::string>{};
  auto bytes = unpack(*packed);
  if (!bytes) return support::fail("asset " + std::string(key) + " does not decode: " + bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// The blob's general script hashes go to every path; a page listed in the blob adds its own. The
// hashes are views into the blob.
std::vector<csp::PolicyHash> Store::policy_hashes(std::string_view path) const {
  const auto key = key_of(path);
  std::vector<csp::PolicyHash> out;
  out.reserve(scripts_ + 1);
  for (std::size_t i = 0; i < scripts_; ++i)
    out.push_back(
        {csp::HashKind::script, text(blob_, word(blob_, scripts_at_ + 16 * i), word(blob_, scripts_at_ + 16 * i + 8))});
  for (std::size_t i = 0; i < pages_; ++i) {
    const auto at = pages_at_ + 32 * i;
    if (text(blob_, word(blob_, at), word(blob_, at + 8)) != key) continue;
    const auto first = word(blob_, at + 16), n = word(blob_, at + 24);
    for (auto h = first; h < first + n; ++h) {
      const auto hat = page_hashes_at_ + 24 * h;
      // Kind 0 marks a script hash; any other number counts as a style hash.
      const auto kind = word(blob_, hat) == 0 ? csp::HashKind::script : csp::HashKind::style;
      out.push_back({kind, text(blob_, word(blob_, hat + 8), word(blob_, hat + 16))});
    }
    break;
  }
  return out;
}

// Expects exactly one complete Brotli stream and builds the whole result in memory.
support::Result<std::string> unpack(std::string_view stream) {
  BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (dec == nullptr) return support::fail("out of memory");
  std::string out;
  out.reserve(stream.size());
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t remaining = stream.size();
  std::uint8_t in_buf[4096], out_buf[4096];
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  std::size_t avail_in = 0;
  const std::uint8_t* in_ptr = in_buf;
  for (;;) {
    // Refilled only when the decoder asks, as it has then used up the buffer. When it wants more
    // room for output instead, the loop goes round with the input left as it is.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // Input ran out before the stream ended, so `r` still asks for more and the result below is
      // a failure. An empty stream ends here at once.
      if (remaining == 0) break;
      const auto n = std::min(remaining, sizeof in_buf);
      std::memcpy(in_buf, next_in, n);
      next_in += n;
      remaining -= n;
      avail_in = n;
      in_ptr = in_buf;
    }
    std::size_t avail_out = sizeof out_buf;
    std::uint8_t* out_ptr = out_buf;
    r = BrotliDecoderDecompressStream(dec, &avail_in, &in_ptr, &avail_out, &out_ptr, nullptr);
    // Only the part that was filled is added: with 1096 bytes still free, 3000 of the 4096 are
    // taken.
    out.append(reinterpret_cast<char*>(out_buf), sizeof out_buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  // Success alone is not enough: bytes left in the buffer or in the stream mean that something
  // follows the compressed data.
  const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0 && remaining == 0;
  // The error text is fetched while the decoder still exists; it is destroyed right after.
  const std::string reason = r == BROTLI_DECODER_RESULT_ERROR ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec))
                                                              : "truncated or trailing data";
  BrotliDecoderDestroyInstance(dec);
  if (!ok) return support::fail(reason);
  return out;
}

std::string request_path(std::string_view url) {
  // Cut first, so that a "://" inside a query is not taken for the end of the scheme.
  url = url.substr(0, url.find_first_of("?#"));
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    const auto slash = url.find('/', sep + 3);
    url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  }
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Decoded after the cuts, so an escaped "?" or "#" belongs to the file name instead of ending
  // the path.
  auto path = support::utf8::lossy(support::percent::decode(url));
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::string content_type(std::string_view key, std::string_view bytes) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},
      {".aac", "audio/aac"},
      {".m4a", "audio/mp4"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".txt", "text/plain"},
      {".pdf", "application/pdf"},
  };
  // Looks only behind the last slash, so the dot in "/v1.2/readme" is not mistaken for an
  // extension.
  const auto name = key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
    // Lowercased, so ".PNG" finds the same type as ".png". An extension missing from the table
    // falls through to the look at the contents.
    const std::string ext = support::ascii::lowered(name.substr(dot));
    for (const auto& [suffix, type] : types)
      if (ext == suffix) return std::string(type);
  }
  const auto head = support::ascii::trim_start(bytes.substr(0, 64), support::ascii::line_blanks);
  if (support::ascii::istarts_with(head, "<!doctype html") || support::ascii::istarts_with(head, "<html"))
    return "text/html";
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("\0asm")) return "application/wasm";
  return "application/octet-stream";
}

Response serve(const Store& store, const csp::SecuritySettings& security, std::string_view url,
               const csp::RandomSource& random) {
  const auto path = request_path(url);
  // For "course" the keys are /course, /course.html, /course/index.html and /index.html. The last
  // one gives the start page for an address that no file answers.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  auto failure = [&](std::string body) {
    support::log::error(log_target, "asset request failed", {{"path", path}, {"reason", body}});
    return Response{500, "text/plain", std::move(body), {}, {}};
  };
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const auto key = key_of(candidates[i]);
    auto bytes = store.get(key);
    // A file that exists but cannot be read ends the request with a 500 instead of letting a later
    // candidate hide the damage.
    if (!bytes) return failure("asset " + key + " could not be read for " + path);
    if (!*bytes) {
      if (i + 1 < std::size(candidates))
        support::log::debug(log_target, "asset not found, trying the next candidate", {{"key", key}});
      continue;
    }
    Response r;
    // Names the file that was found, which may differ from the one asked for.
    r.served_key = key;
    r.content_type = content_type(key, **bytes);
    if (ends_with(key, ".html")) {
      // The hashes are looked up by the key that matched, not by the requested path, so a page
      // reached through a fallback gets its own.
      auto page = csp::serve_page(support::utf8::lossy(**bytes), security, store.policy_hashes(key), random);
      if (!page) return failure("page " + key + " could not be served: " + page.error());
      r.body = std::move(page->body);
      if (page->header) r.headers.emplace_back("Content-Security-Policy", std::move(*page->header));
    } else {
      r.body = std::move(**bytes);
    }
    return r;
  }
  // Reached only when /index.html is missing as well, so it is reported as a 500.
  return failure("asset not found: " + path);
}

}  // namespace assets
