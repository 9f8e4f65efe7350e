/*
 * Rewrites the proxy bypass variables of this process so that they also name the listed hosts.
 * apply_to_environment treats each variable by itself: its value is split into trimmed pieces,
 * missing entries are added at the end, and the joined text is written back. Entries the user had
 * set come first and keep their spelling.
 */
#include "src/shell/proxy_bypass.hpp"

#include <cstdlib>
#include <vector>

#include "src/config/service_origins.hpp"
#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace proxy_bypass {

namespace {

// The code points of a text, or nullopt when it is not valid UTF-8; each with
// its byte offset so pieces can be cut out of the original bytes.
struct CodePoint {
  // White space is tested on the decoded value, while offset and length are in bytes and serve to
  // cut the original text.
  char32_t value;
  std::size_t offset;
  std::size_t length;
};
std::optional<std::vector<CodePoint>> code_points(std::string_view text) {
  std::vector<CodePoint> points;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const auto cp = support::utf8::decode(text, at, length);
    if (!cp) return std::nullopt;
    points.push_back({*cp, at, length});
    at += length;
  }
  return points;
}

// The old value is read and merged before setenv runs, since setenv may invalidate the pointer
// from getenv.
void merge_into(const char* name) {
  const char* value = std::getenv(name);
  const std::string merged = merge(value ? std::optional<std::string_view>(value) : std::nullopt);
  ::setenv(name, merged.c_str(), 1);
}

}  // namespace

const std::array<std::string_view, 7>& entries() {
  static constexpr std::array<std::string_view, 7> list = {
      "127.0.0.1",
      "localhost",
      "::1",
      service_origins::account_service_host,
      service_origins::model_gateway_host,
      service_origins::model_catalogue_host,
      service_origins::model_catalogue_domain,
  };
  return list;
}

std::string merge(std::optional<std::string_view> previous) {
  std::vector<std::string> current;
  const auto points = code_points(previous.value_or(std::string_view{}));
  if (points) {
    const std::string_view text = *previous;
    // Split at ',' (always a single byte in UTF-8), trim, drop empty pieces.
    std::size_t piece_start = 0;  // index into points
    // Runs one step past the last point, so that the final piece is closed without a comma. For "a
    // , ,b" (six points), i = 2 gives "a", i = 4 gives an empty piece, which is dropped, and i = 6
    // gives "b".
    for (std::size_t i = 0; i <= points->size(); ++i) {
      if (i < points->size() && (*points)[i].value != U',') continue;
      std::size_t first = piece_start;
      std::size_t last = i;  // one past
      while (first < last && support::utf8::is_white_space((*points)[first].value)) ++first;
      while (last > first && support::utf8::is_white_space((*points)[last - 1].value)) --last;
      if (first < last) {
        const std::size_t from = (*points)[first].offset;
        const std::size_t to = (*points)[last - 1].offset + (*points)[last - 1].length;
        current.emplace_back(text.substr(from, to - from));
      }
      piece_start = i + 1;
    }
  }
  for (const std::string_view entry : entries()) {
    bool present = false;
    // Whole pieces are compared: "LOCALHOST" counts as "localhost", but ".localhost" or "*" does
    // not.
    for (const auto& existing : current) present = present || support::ascii::iequals(existing, entry);
    if (!present) current.emplace_back(entry);
  }
  std::string joined;
  for (const auto& entry : current) {
    if (!joined.empty()) joined += ',';
    joined += entry;
  }
  return joined;
}

// The two spellings are not merged with each other: a host set only in NO_PROXY is not copied to
// no_proxy.
void apply_to_environment() {
  merge_into("NO_PROXY");
  merge_into("no_proxy");
}

}  // namespace proxy_bypass
