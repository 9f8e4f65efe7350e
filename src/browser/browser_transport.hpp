// The panel pages' result channel: every page, whatever its origin, can write
// its document title, and the core sees each change. A title that begins with
// "__OV_BROWSER_RESULT__:" is a result marker whose body is one JSON object:
// an inline completion record, the header of a chunked result, or one chunk of
// it (base64 slices that the core pulls one at a time). This module reads
// marker bodies and joins chunks; browser_eval uses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace browser_transport {

inline constexpr std::string_view kPrefix = "__OV_BROWSER_RESULT__:";
// Bounds of one chunked result: the page announces its chunk count, the core
// makes one slot per chunk.
inline constexpr std::uint64_t kMaxChunks = 32'768;
inline constexpr std::size_t kMaxChunkedBytes = std::size_t{24} << 20;
inline constexpr std::string_view kTooLarge = "chunked result too large";

// The completion record of one evaluation.
struct EvalPayload {
  std::string id;
  bool ok = false;
  std::optional<support::json::Json> result;  // present: the value (null included)
  std::optional<std::string> error;
  std::optional<std::string> title;
};

struct Header {
  std::string id;
  std::uint64_t chunks = 0;
};
struct Chunk {
  std::string id;
  std::uint64_t seq = 0;
  std::string b64;
};
using Marker = std::variant<EvalPayload, Header, Chunk>;

// Reads a marker body (the title after the prefix).
support::Result<Marker> parse_marker(std::string_view body);
// Reads a completion record from a JSON object: `ok` a boolean and required;
// `id` text; `error` and `title` text or null; a key given twice or of the
// wrong type rejects it; other keys are ignored.
support::Result<EvalPayload> read_payload(std::string_view text);

// One chunked result being pulled: one slot per announced chunk.
class ChunkTransfer {
 public:
  explicit ChunkTransfer(std::uint64_t count) : slots_(count) {}
  std::size_t size() const { return slots_.size(); }
  // Stores chunk `seq` when it is in range and its slot still empty; false
  // (nothing changes) otherwise.
  bool store(std::uint64_t seq, std::string text);
  // The lowest empty slot, none when all are full.
  std::optional<std::size_t> next_missing() const;
  // The slots' texts joined, decoded from base64 and checked as UTF-8: the
  // reassembled marker text, or the message that ends the evaluation.
  support::Result<std::string> assemble() const;
  std::size_t bytes() const { return bytes_; }

 private:
  std::vector<std::optional<std::string>> slots_;
  std::size_t bytes_ = 0;
};

}  // namespace browser_transport
