// The line protocol between the application and its Computer Use helper: one
// JSON object per line on two channels, the action channel (the helper's
// standard input and output) and the control channel (a socket). Both programs
// compile this one source: the application writes requests and reads replies
// and events, the helper reads requests and writes replies and events.
//
//   auto line = TRY(helper_protocol::request_line(1, "control.sync", {{"paused", true}}, 0));
//   helper_protocol::ClientLines lines(fd, helper_protocol::Channel::control);
//   auto message = TRY(helper_protocol::interpret(TRY(lines.next())));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace support::helper_protocol {

using Json = nlohmann::json;

enum class Channel { action, control };

// A request whose JSON text is this long or longer is not sent.
inline constexpr std::size_t kRequestTextLimit = 50'331'648;
// The application reads lines of at most this many bytes, line feed included;
// the helper stops when more bytes than this wait unread.
inline constexpr std::size_t kActionLineLimit = 50'331'648;
inline constexpr std::size_t kControlLineLimit = 131'072;
// The helper drops a message whose JSON text is longer.
inline constexpr std::size_t kHelperMessageLimit = 50'331'647;
// The helper reads in chunks of at most this size.
inline constexpr std::size_t kHelperReadChunk = 65'536;
// An envelope's epoch lies below 2^53.
inline constexpr std::uint64_t kEpochLimit = std::uint64_t{1} << 53;

inline constexpr std::string_view kTooLarge = "Computer Use request is too large";
inline constexpr std::string_view kInvalidRequest = "Invalid Computer Use request";
inline constexpr std::string_view kRequestFailed = "Computer Use request failed";
inline constexpr std::string_view kUnknownOperation = "Unknown Computer Use operation";

std::size_t line_limit(Channel channel);

// "control.sync", "preview.scope" and "shutdown" travel on the control channel,
// every other action on the action channel.
bool is_control_action(std::string_view action);
inline Channel channel_of(std::string_view action) {
  return is_control_action(action) ? Channel::control : Channel::action;
}

// ---- the application's side ----

// The request as one line: compact JSON with every object's keys in byte
// order, then a line feed. Fails with kInvalidRequest when it cannot be
// encoded and with kTooLarge when its JSON text reaches kRequestTextLimit.
Result<std::string> request_line(std::uint64_t id, std::string_view action, const Json& payload,
                                 std::uint64_t epoch);

// A JSON number written as an integer, not negative: an unsigned integer as
// the application reads one.
std::optional<std::uint64_t> written_unsigned(const Json& value);

struct Reply {
  std::uint64_t id;
  Result<Json> outcome;  // the result (null when absent), or the error text
};
struct Event {
  Json value;  // anything that is not a reply, routed by its "event" name
};
using Incoming = std::variant<Reply, Event>;

// One line read from the helper, line feed included. Fails when it is not one
// JSON value (an empty line included); the link then ends.
Result<Incoming> interpret(std::string_view line);

// Lines from one of the helper's channels through an 8 KiB buffer: each up to
// and including its line feed, at most the channel's limit. The end of the
// stream, a read error, a longer line and a last line cut off by the end are
// errors; after one the reader is spent.
class ClientLines {
 public:
  ClientLines(int fd, Channel channel);
  Result<std::string> next();

 private:
  int fd_;
  std::size_t limit_;
  std::string buffer_;  // bytes read and not yet handed out
  std::size_t scanned_ = 0;
};

// ---- the helper's side ----

// Bytes read from one channel and not yet consumed as lines. Append a chunk,
// then take the complete lines; more than the channel's limit waiting unread
// stops the helper, even when the chunk completes a line.
class HelperLines {
 public:
  explicit HelperLines(Channel channel);
  // Fails when more than the limit is now buffered.
  Status append(std::string_view chunk);
  // The next complete line without its line feed, or nothing.
  std::optional<std::string> take();

 private:
  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;    // the first byte not yet taken
  std::size_t scanned_ = 0;  // bytes before this hold no line feed after start_
};

// A request as the helper accepts it.
struct Envelope {
  std::uint64_t id;
  std::string action;
  std::uint64_t epoch;
  Json payload;  // an object
};

// A number that converts exactly to an unsigned 64-bit integer (7 and 7.0),
// as the helper reads one.
std::optional<std::uint64_t> exact_unsigned(const Json& value);

// Checks one line (without its line feed) received on `channel`: one JSON
// object with an unsigned "id", a string "action", an unsigned "epoch" below
// 2^53 and an object "payload"; on the control channel only the three control
// actions. Any failure stops the helper without a reply; the text says why.
Result<Envelope> check_request(std::string_view line, Channel channel);

// The helper's replies.
Json success(std::uint64_t id, Json result);
Json failure(std::uint64_t id, std::string_view error);

// A message as the line the helper writes (JSON text and line feed), or
// nothing when it cannot be encoded or is longer than kHelperMessageLimit.
std::optional<std::string> message_line(const Json& message);

}  // namespace support::helper_protocol
