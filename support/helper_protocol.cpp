#include "support/helper_protocol.hpp"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include "support/json.hpp"

namespace support::helper_protocol {

namespace {

constexpr std::size_t kClientReadChunk = 8 * 1024;
// Nesting deeper than this in a message ends the link (the application's side)
// or stops the helper; no message of the protocol comes near it.
constexpr std::size_t kMaxDepth = 64;

constexpr std::string_view kControlActions[] = {"control.sync", "preview.scope", "shutdown"};

}  // namespace

std::size_t line_limit(Channel channel) {
  return channel == Channel::control ? kControlLineLimit : kActionLineLimit;
}

bool is_control_action(std::string_view action) {
  for (const auto name : kControlActions)
    if (action == name) return true;
  return false;
}

// ---- the application's side ----

Result<std::string> request_line(std::uint64_t id, std::string_view action, const Json& payload,
                                 std::uint64_t epoch) {
  // nlohmann::json keeps object keys in byte order, nested objects included.
  Json request = Json::object();
  request["action"] = std::string(action);
  request["epoch"] = epoch;
  request["id"] = id;
  request["payload"] = payload;
  auto text = json::dump(request);
  if (!text) return fail(std::string(kInvalidRequest));
  if (text->size() >= kRequestTextLimit) return fail(std::string(kTooLarge));
  text->push_back('\n');
  return text;
}

std::optional<std::uint64_t> written_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

Result<Incoming> interpret(std::string_view line) {
  auto value = json::parse_strict(line, {.max_bytes = kActionLineLimit, .max_depth = kMaxDepth});
  if (!value) return fail("the helper sent a line that is not JSON: " + value.error());
  if (value->is_object()) {
    const auto id = value->find("id");
    if (id != value->end()) {
      if (const auto number = written_unsigned(*id)) {
        const auto ok = value->find("ok");
        if (ok != value->end() && ok->is_boolean() && ok->get<bool>()) {
          const auto result = value->find("result");
          return Reply{*number, result == value->end() ? Json(nullptr) : std::move(*result)};
        }
        const auto error = value->find("error");
        return Reply{*number, fail(error != value->end() && error->is_string() ? error->get<std::string>()
                                                                                : std::string(kRequestFailed))};
      }
    }
  }
  return Event{std::move(*value)};
}

ClientLines::ClientLines(int fd, Channel channel) : fd_(fd), limit_(line_limit(channel)) {}

Result<std::string> ClientLines::next() {
  for (;;) {
    const auto window = std::min(buffer_.size(), limit_);
    const auto feed = buffer_.find('\n', scanned_);
    if (feed != std::string::npos && feed < window) {
      std::string line = buffer_.substr(0, feed + 1);
      buffer_.erase(0, feed + 1);
      scanned_ = 0;
      return line;
    }
    if (buffer_.size() >= limit_) {
      buffer_.clear();
      return fail("the helper sent a line longer than " + std::to_string(limit_) + " bytes");
    }
    scanned_ = buffer_.size();
    char chunk[kClientReadChunk];
    const auto want = std::min(kClientReadChunk, limit_ + 1 - buffer_.size());
    const auto got = ::read(fd_, chunk, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("reading from the helper failed: ") + std::strerror(errno));
    }
    if (got == 0) {
      if (buffer_.empty()) return fail("the helper closed its channel");
      buffer_.clear();
      return fail("the helper's last line was cut off");
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

// ---- the helper's side ----

HelperLines::HelperLines(Channel channel) : limit_(line_limit(channel)) {}

Status HelperLines::append(std::string_view chunk) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(chunk);
  if (buffer_.size() > limit_) return fail("more than " + std::to_string(limit_) + " bytes wait unread");
  return ok();
}

std::optional<std::string> HelperLines::take() {
  // A long line arrives in many chunks: each byte is searched once.
  const auto feed = buffer_.find('\n', std::max(start_, scanned_));
  if (feed == std::string::npos) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::string line = buffer_.substr(start_, feed - start_);
  start_ = feed + 1;
  scanned_ = start_;
  return line;
}

std::optional<std::uint64_t> exact_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^64 is the first double above every 64-bit unsigned value.
    if (!std::isfinite(number) || number < 0 || number >= 18446744073709551616.0 || std::trunc(number) != number)
      return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

Result<Envelope> check_request(std::string_view line, Channel channel) {
  auto value = json::parse_strict(line, {.max_bytes = line_limit(channel), .max_depth = kMaxDepth});
  if (!value) return fail("a request line is not JSON: " + value.error());
  if (!value->is_object()) return fail("a request line is not a JSON object");
  const auto member = [&](std::string_view key) -> const Json* {
    const auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
  };
  const auto* id = member("id");
  const auto number = id ? exact_unsigned(*id) : std::nullopt;
  if (!number) return fail("a request has no unsigned \"id\"");
  const auto* action = member("action");
  if (!action || !action->is_string()) return fail("a request has no string \"action\"");
  const auto* epoch = member("epoch");
  const auto epoch_value = epoch ? exact_unsigned(*epoch) : std::nullopt;
  if (!epoch_value || *epoch_value >= kEpochLimit) return fail("a request has no \"epoch\" below 2^53");
  auto* payload = member("payload");
  if (!payload || !payload->is_object()) return fail("a request has no object \"payload\"");
  auto name = action->get<std::string>();
  if (channel == Channel::control && !is_control_action(name))
    return fail("\"" + name + "\" is not an action of the control channel");
  return Envelope{*number, std::move(name), *epoch_value, std::move((*value)["payload"])};
}

Json success(std::uint64_t id, Json result) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return reply;
}

Json failure(std::uint64_t id, std::string_view error) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = false;
  reply["error"] = std::string(error);
  return reply;
}

std::optional<std::string> message_line(const Json& message) {
  auto text = json::dump(message);
  if (!text || text->size() > kHelperMessageLimit) return std::nullopt;
  text->push_back('\n');
  return std::move(*text);
}

}  // namespace support::helper_protocol
