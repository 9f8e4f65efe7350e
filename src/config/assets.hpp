// The embedded front end: one read-only blob in the executable holding every
// file Brotli-packed under its asset path, with the script hash list and the page
// hash map that complete each page's content-security policy; and the asset
// scheme's resolution of a request address to one asset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/config/csp.hpp"
#include "support/result.hpp"

namespace assets {

// The key of a path: a path not starting with "/" is placed under "/"; nothing
// else changes (no case folding, decoding or removal of "." parts).
std::string key_of(std::string_view path);

class Store {
 public:
  // The store embedded in this executable; fails only for a damaged blob.
  static support::Result<Store> embedded();
  // A store over a blob in the packer's layout; checks every offset once.
  static support::Result<Store> from_blob(std::span<const std::byte> blob);

  struct Entry {
    std::string_view path;
    std::string_view stream;  // still packed
  };

  std::size_t size() const { return count_; }
  // Every entry in table order, lent from the blob; nothing is decoded.
  std::vector<Entry> enumerate() const;
  // Look-ups take a path and make its key (see key_of).
  // The packed stream of a key, or nothing when absent.
  std::optional<std::string_view> stream(std::string_view path) const;
  // The unpacked bytes of a key: nothing when absent; an error when its stream
  // does not decode (a damaged store is a fault, not a missing file).
  support::Result<std::optional<std::string>> get(std::string_view key) const;
  // The script hash list, then the page's own entries (if the page map holds the key).
  std::vector<csp::PolicyHash> policy_hashes(std::string_view path) const;

 private:
  Entry entry(std::size_t i) const;
  std::span<const std::byte> blob_;
  std::size_t count_ = 0, entries_at_ = 0, scripts_ = 0, scripts_at_ = 0, pages_ = 0, pages_at_ = 0, page_hashes_ = 0,
              page_hashes_at_ = 0;
};

// Decodes one complete Brotli stream through 4096-byte buffers.
support::Result<std::string> unpack(std::string_view stream);

// The request path of an asset-scheme address: cut at "?" or "#", without the
// scheme and host, one trailing "/" removed, percent-decoded (invalid UTF-8 as
// U+FFFD), an empty path as "index.html", else without its leading "/".
std::string request_path(std::string_view url);

// The content type of a served asset, from its key's extension, else from its bytes.
std::string content_type(std::string_view key, std::string_view bytes);

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string served_key;  // empty when nothing was served
};

// Answers one request of the asset scheme: the first of the four candidates
// (the path, path + ".html", path + "/index.html", "index.html") that the store
// holds; HTML pages carry the completed "Content-Security-Policy" header. A
// missing asset, a stream that does not decode or a nonce that cannot be drawn
// is answered with status 500 and a plain-text body.
Response serve(const Store& store, const csp::SecuritySettings& security, std::string_view url,
               const csp::RandomSource& random);

}  // namespace assets
