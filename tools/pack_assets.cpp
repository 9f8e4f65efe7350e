// Packs a front-end folder into the one asset blob that the executable embeds:
// every file Brotli-compressed (22-bit window), identical files stored once, the
// index sorted by path, the script hash list and the page hash map.
//
//   orvella_pack_assets <front-end folder> <output blob>
//
// Layout (little-endian 64-bit words): "OVASSET1", then the counts and offsets
// of the entry table (path offset, path length, stream offset, stream length),
// the script hash table (offset, length), the page table (path offset, path
// length, first page hash, page hash count) and the page hash table (kind,
// offset, length); then the data: each path followed by its stream when the
// stream is new, and the hash texts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

#include "support/ascii.hpp"
#include "support/command_line.hpp"

namespace {

// A file that cannot be opened leaves `in` failed without end-of-file, so this throws. An empty
// file sets the fail bit on `s` alone and comes back as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

// Returns the complete Brotli stream for `bytes`; throws if the encoder cannot be created or
// reports an error.
std::string compress(const std::string& bytes) {
  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (enc == nullptr) throw std::runtime_error("brotli encoder");
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, 11);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, 22);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(bytes.size()));
  std::string out;
  std::size_t avail_in = bytes.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::uint8_t buffer[65536];
  // All input is offered at once with the FINISH operation, and the encoder advances `next_in` and
  // `avail_in` itself. The loop drains output of unknown length through the fixed buffer: a
  // 150000-byte result needs at least three rounds, since one round yields at most 65536 bytes.
  for (;;) {
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    if (!BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, &next_out, nullptr))
      throw std::runtime_error("brotli compression failed");
    // `avail_out` now holds the unused space, so the difference is what this round produced; it
    // may be zero.
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    if (BrotliEncoderIsFinished(enc)) break;
  }
  BrotliEncoderDestroyInstance(enc);
  return out;
}

// Builds a Content-Security-Policy hash source, single quotes included. The 32 digest bytes become
// 44 Base64 characters plus a terminating NUL, which fit in `b64`; `n` excludes the NUL.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Only `hay` is lowered, so `needle` must already be lowercase or it can never match. Returns npos
// when fewer than `needle.size()` characters remain after `from`.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool eq = true;
    for (std::size_t j = 0; j < needle.size() && eq; ++j) eq = support::ascii::lower(hay[i + j]) == needle[j];
    if (eq) return i;
  }
  return std::string_view::npos;
}

// True when the attribute list of a start tag has an attribute named "src".
bool has_src(std::string_view attrs) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() &&
           (attrs[i] == ' ' || attrs[i] == '\t' || attrs[i] == '\n' || attrs[i] == '\r' || attrs[i] == '/'))
      ++i;
    const auto start = i;
    while (i < attrs.size() && attrs[i] != '=' && attrs[i] != ' ' && attrs[i] != '\t' && attrs[i] != '\n' &&
           attrs[i] != '>')
      ++i;
    // The whole name is compared, so `data-src` does not count, while `SRC` does.
    const std::string name = support::ascii::lowered(attrs.substr(start, i - start));
    if (name == "src") return true;
    // Values are stepped over so that their text is not taken for a name: in `title="a src b"` the
    // quoted `src` is ignored.
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        const char q = attrs[i++];
        while (i < attrs.size() && attrs[i] != q) ++i;
        // Steps past the closing quote. With an unclosed quote `i` ends one beyond the size, which
        // simply ends the outer loop.
        ++i;
      } else {
        while (i < attrs.size() && attrs[i] != ' ' && attrs[i] != '\t' && attrs[i] != '\n') ++i;
      }
    }
    // Guarantees progress when no name or value was consumed, as at a stray `>`; without it the
    // loop would not end.
    if (i == start) ++i;
  }
  return false;
}

// The digests of the page's inline scripts, in the order of their elements.
std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = find_ci(html, "<script", at)) != std::string_view::npos) {
    // 7 is the length of "<script". The character that follows must end the tag name, so an
    // element such as `<scripted>` is passed over.
    const auto after = at + 7;
    if (after < html.size() && html[after] != '>' && html[after] != ' ' && html[after] != '\t' && html[after] != '\n' &&
        html[after] != '\r' && html[after] != '/') {
      at = after;
      continue;
    }
    const auto gt = html.find('>', after);
    if (gt == std::string_view::npos) break;
    const auto close = find_ci(html, "</script", gt + 1);
    if (close == std::string_view::npos) break;
    // The digest covers the exact text between the tags, whitespace and line breaks included,
    // because a browser compares the hash with the script's own text. Scripts with `src` have no
    // inline text to allow.
    if (!has_src(html.substr(after, gt - after))) out.push_back(sha256_source(html.substr(gt + 1, close - gt - 1)));
    // Resumes after the 8 characters of "</script", so a "<script" inside the script's text is not
    // taken for another element.
    at = close + 8;
  }
  return out;
}

// Case-sensitive: `/A.HTML` does not end with `.html`.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Overwrites eight existing bytes, lowest first whatever the host's byte order: 0x0102 is stored
// as 02 01 and six zeros. `out` must already reach `at + 8`.
void put64(std::string& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Both offsets count from the start of `data`; pack() adds `data_at` when it writes the table.
// `stream_len` is the compressed length.
struct Entry {
  std::string path;
  std::uint64_t path_off = 0, stream_off = 0, stream_len = 0;
};

int pack(const fs::path& folder, const fs::path& output) {
  if (!fs::is_directory(folder)) throw std::runtime_error("front-end folder not found: " + folder.string());
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const auto rel = fs::relative(e.path(), folder).generic_string();
    // Paths are stored with a leading slash and forward slashes: `assets/app.js` in the folder
    // becomes `/assets/app.js`.
    files.emplace_back("/" + rel, e.path());
  }
  // Directory iteration has no specified order; sorting gives the index its path order and makes
  // the layout independent of the file system.
  std::sort(files.begin(), files.end());

  std::string data;  // paths, streams and hash texts
  std::vector<Entry> entries;
  // Keyed by the full uncompressed contents, so two files share a stream only when their bytes are
  // equal, and a duplicate is not compressed again.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> streams;  // bytes -> stream
  std::vector<std::pair<std::uint64_t, std::uint64_t>> script_hashes;
  struct Page {
    std::uint64_t path_off, path_len;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> hashes;
  };
  std::vector<Page> pages;
  // Appends to `data` and returns the offset and length of the added text, relative to `data`.
  auto add_text = [&](const std::string& s) {
    const auto off = data.size();
    data += s;
    return std::pair<std::uint64_t, std::uint64_t>(off, s.size());
  };
  for (const auto& [path, file] : files) {
    const auto bytes = read_file(file);
    Entry e;
    e.path = path;
    e.path_off = add_text(path).first;
    auto known = streams.find(bytes);
    if (known == streams.end()) {
      const auto packed = compress(bytes);
      known = streams.emplace(bytes, add_text(packed)).first;
    }
    e.stream_off = known->second.first;
    e.stream_len = known->second.second;
    // Hashes the original bytes, not the Brotli stream. Identical scripts at two paths share a
    // stream but still add two entries here.
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) script_hashes.push_back(add_text(sha256_source(bytes)));
    if (ends_with(path, ".html")) {
      Page page{e.path_off, path.size(), {}};
      for (const auto& h : inline_script_hashes(bytes)) page.hashes.push_back(add_text(h));
      pages.push_back(std::move(page));
    }
    // The move comes last because the page record above still reads `e`.
    entries.push_back(std::move(e));
  }

  // The hash table's size must be known before `data_at`, and every stored offset depends on that.
  std::size_t page_hash_total = 0;
  for (const auto& p : pages) page_hash_total += p.hashes.size();
  // The 8-byte mark and eight header words take 72 bytes. With two entries, one script and one
  // page holding one hash, the tables start at 72, 136, 152 and 184, and the data at 208.
  const std::size_t header = 8 + 8 * 8;
  const std::size_t entries_at = header;
  const std::size_t scripts_at = entries_at + entries.size() * 32;
  const std::size_t pages_at = scripts_at + script_hashes.size() * 16;
  const std::size_t page_hashes_at = pages_at + pages.size() * 32;
  const std::size_t data_at = page_hashes_at + page_hash_total * 24;
  // Reserves the header and tables as zeros, so put64 can fill them in place before the data is
  // appended.
  std::string blob(data_at, '\0');
  blob.replace(0, 8, "OVASSET1");
  const std::uint64_t head[] = {entries.size(), entries_at, script_hashes.size(), scripts_at,
                                pages.size(),   pages_at,   page_hash_total,      page_hashes_at};
  for (std::size_t i = 0; i < 8; ++i) put64(blob, 8 + 8 * i, head[i]);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto at = entries_at + 32 * i;
    put64(blob, at, data_at + e.path_off);
    put64(blob, at + 8, e.path.size());
    put64(blob, at + 16, data_at + e.stream_off);
    put64(blob, at + 24, e.stream_len);
  }
  for (std::size_t i = 0; i < script_hashes.size(); ++i) {
    put64(blob, scripts_at + 16 * i, data_at + script_hashes[i].first);
    put64(blob, scripts_at + 16 * i + 8, script_hashes[i].second);
  }
  // Runs across all pages, since they share one hash table: pages with 2 and 3 hashes get first
  // indexes 0 and 2. A page without hashes records the current index and a count of 0.
  std::size_t next_hash = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    const auto at = pages_at + 32 * i;
    put64(blob, at, data_at + p.path_off);
    put64(blob, at + 8, p.path_len);
    put64(blob, at + 16, next_hash);
    put64(blob, at + 24, p.hashes.size());
    for (const auto& h : p.hashes) {
      const auto hat = page_hashes_at + 24 * next_hash++;
      put64(blob, hat, 0);  // script
      put64(blob, hat + 8, data_at + h.first);
      put64(blob, hat + 16, h.second);
    }
  }
  blob += data;

  // The temporary file sits beside the output, so the rename stays within one directory and an
  // earlier blob remains in place until then.
  const auto tmp = output.string() + ".tmp";
  {
    // The enclosing block closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  fs::rename(tmp, output);
  std::cout << "packed " << entries.size() << " files (" << streams.size() << " distinct streams, "
            << script_hashes.size() << " scripts, " << pages.size() << " pages) into " << blob.size() << " bytes\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr support::command_line::Program program{
      "orvella_pack_assets",
      "FRONTEND-FOLDER OUTPUT-BLOB",
      "Packs the front-end folder into the one blob the application embeds: every file Brotli-\n"
      "compressed (identical files stored once), the index sorted by path, the script hash list\n"
      "and the page hash map. The build runs it; exit status 0, or 1 with a message.",
      {},
      2,
      2};
  auto line = support::command_line::parse_main(program, argc, argv);
  // No parsed line means there is nothing to pack; parse_main has already chosen the exit status.
  if (!line.parsed) return line.exit_code;
  try {
    // Failures in pack(), including file system errors, arrive as exceptions and end in the
    // handler below.
    return pack(line.parsed->arguments[0], line.parsed->arguments[1]);
  } catch (const std::exception& e) {
    std::cerr << "orvella_pack_assets: " << e.what() << "\n";
    return 1;
  }
}
