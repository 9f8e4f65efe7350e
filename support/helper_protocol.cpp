/*
 * Builds, checks and splits the JSON lines that pass between an application and its helper
 * process. A connection starts with a handshake on the control socket: greet_parent sends a
 * one-time challenge and answer_greeting echoes it, and this has to finish before request lines
 * flow there. Afterwards a request goes from request_line through HelperLines and check_request
 * into an Envelope, and an answer goes from success or failure through message_line, ClientLines
 * and interpret into a Reply or an Event. The two line readers keep unread bytes between calls, so
 * each channel needs its own instance. Sizes are checked on both the writing and the reading side,
 * and the limits are chosen to meet exactly.
 */
#include "support/helper_protocol.hpp"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace support::helper_protocol {

namespace {

constexpr std::size_t kClientReadChunk = 8 * 1024;
// Nesting deeper than this in a message ends the link (the application's side)
// or stops the helper; no message of the protocol comes near it.
constexpr std::size_t kMaxDepth = 64;

// 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving 3 more: the
// 43 of kChallengeText. With 14 characters of head and 3 of tail a challenge line is 60 bytes
// long, well inside kGreetingLimit.
constexpr std::size_t kChallengeBytes = 32;
constexpr std::string_view kChallengeHead = "{\"challenge\":\"";
constexpr std::string_view kChallengeTail = "\"}\n";
// 32 bytes in unpadded base64url.
constexpr std::size_t kChallengeText = 43;

// Milliseconds for poll, rounded up, at most `cap`.
int poll_milliseconds(std::chrono::nanoseconds left) {
  // A negative timeout would make poll wait without end, so time already past becomes 0. Rounding
  // up matters for the last fraction: 0.4 ms left waits 1 ms, where rounding down would give 0 and
  // make the caller's loop spin until the deadline. The cap also keeps the value within an int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(left, std::chrono::nanoseconds::zero()));
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 60'000));
}

// Sends every byte on a socket; a peer that has gone is an error, never SIGPIPE.
Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent <= 0) return fail(std::string("writing the greeting failed: ") + std::strerror(errno));
    // send may accept part of the bytes; the loop goes on with the rest. Empty input succeeds
    // without a call.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return ok();
}

// The bytes of an answer as they arrive; wiped when done.
struct AnswerBuffer {
  // A fixed array never reallocates, so growing the answer leaves no earlier copy behind that the
  // destructor would miss.
  char bytes[kGreetingLimit] = {};
  std::size_t size = 0;
  ~AnswerBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
  std::string_view view() const { return {bytes, size}; }
};

// One byte of the control socket and the process that sent it.
struct SentByte {
  char byte;
  pid_t sender;
};
// Takes one byte without blocking. An empty optional means that nothing was there to read after
// all, and the caller goes back to poll; a closed socket, a read error or a byte without a named
// sender is a failure. The socket needs SO_PASSCRED set beforehand, or no credentials arrive.
Result<std::optional<SentByte>> receive_byte(int fd) {
  SentByte received{0, 0};
  iovec part{&received.byte, 1};
  // Room for exactly one credentials record, aligned because the CMSG macros read it as cmsghdr.
  // Anything sent along with the byte, such as file descriptors, does not fit and shows up as
  // MSG_CTRUNC below.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::optional<SentByte>{};
  if (got < 0) return fail(std::string("reading the answer failed: ") + std::strerror(errno));
  if (got == 0) return fail("the control socket closed before the answer");
  if ((message.msg_flags & MSG_CTRUNC) != 0) return fail("the answer carried more than its sender");
  bool named = false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    // The exact length is checked before the memcpy, so the copy stays within a record of the
    // expected size.
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS ||
        header->cmsg_len != CMSG_LEN(sizeof(ucred)))
      continue;
    ucred sender{};
    std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
    received.sender = sender.pid;
    named = true;
  }
  if (!named) return fail("the kernel did not name the answer's sender");
  return std::optional<SentByte>(received);
}

}  // namespace

// ---- the start of a connection ----

Result<Secret> challenge_line() {
  // The challenge passes through three plain buffers on its way into the Secret: the raw bytes,
  // their encoding and the joined text. Each is wiped as soon as the next holder has been built
  // from it.
  auto random = crypto::random_bytes(kChallengeBytes);
  if (!random) return fail(random.error());
  std::string encoded = crypto::base64url_encode(*random);
  OPENSSL_cleanse(random->data(), random->size());
  std::string text;
  // Reserving the full length first keeps the appends from reallocating, which would free a
  // partial copy of the challenge unwiped.
  text.reserve(kChallengeHead.size() + encoded.size() + kChallengeTail.size());
  text.append(kChallengeHead).append(encoded).append(kChallengeTail);
  OPENSSL_cleanse(encoded.data(), encoded.size());
  Secret line(text);
  OPENSSL_cleanse(text.data(), text.size());
  return line;
}

bool is_challenge_line(std::string_view line) {
  // The exact size comes first: it guarantees that head and tail do not overlap and that the
  // substr below is in range. It also refuses a line with bytes behind its line feed.
  if (line.size() != kChallengeHead.size() + kChallengeText + kChallengeTail.size() ||
      !line.starts_with(kChallengeHead) || !line.ends_with(kChallengeTail))
    return false;
  const auto text = line.substr(kChallengeHead.size(), kChallengeText);
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Status greet_parent(int control_fd, pid_t parent, std::chrono::milliseconds limit) {
  // Must be on before the challenge goes out, so that the answer's bytes arrive with their
  // sender's credentials.
  const int on = 1;
  if (::setsockopt(control_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return fail("the control socket cannot name its senders");
  const auto challenge = TRY(challenge_line());
  TRY_STATUS(send_all(control_fd, challenge.expose()));
  // One deadline for the whole answer: a peer that sends a byte every second does not extend it.
  const auto until = std::chrono::steady_clock::now() + limit;
  AnswerBuffer answer;
  for (;;) {
    // Checked before each read, so the index used to store the byte stays below 128.
    if (answer.size == kGreetingLimit) return fail("the answer is longer than a greeting");
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return fail("no answer came in time");
    pollfd watch{control_fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, poll_milliseconds(left));
    if (ready < 0 && errno != EINTR) return fail(std::string("waiting for the answer failed: ") + std::strerror(errno));
    // Covers a timeout and an interrupted poll alike; the loop then works out the time left again.
    // A limit above the 60 second cap of one poll simply takes several rounds.
    if (ready <= 0) continue;
    const auto received = TRY(receive_byte(control_fd));
    if (!received) continue;
    // A byte from anyone but the parent refuses the start, whatever it says.
    if (received->sender != parent) return fail("a process other than the parent answered");
    answer.bytes[answer.size++] = received->byte;
    if (received->byte == '\n') break;
  }
  const int off = 0;
  (void)::setsockopt(control_fd, SOL_SOCKET, SO_PASSCRED, &off, sizeof off);
  // Compares the entire line, line feed included. A well-formed challenge with other random text
  // is refused.
  if (!challenge.equals(answer.view())) return fail("the answer is not the challenge");
  return ok();
}

Status answer_greeting(int control_fd, const Clock& clock, Clock::Monotonic deadline) {
  AnswerBuffer line;
  std::optional<std::string> broken;
  // The callback returns true when waiting is over, for good or ill, and false to be called again.
  // Hence `broken` is looked at first below: a failed read also ends the wait with true.
  const bool read = runtime::wait_on(clock, deadline, [&](std::chrono::nanoseconds left) {
    pollfd watch{control_fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, poll_milliseconds(left));
    if (ready < 0 && errno != EINTR) {
      broken = std::string("waiting for the helper's greeting failed: ") + std::strerror(errno);
      return true;
    }
    if (ready <= 0) return false;
    // The length asked for is never 0, because a full buffer has already ended the wait. A
    // zero-length recv would return 0 and look like a closed channel.
    const ssize_t got = ::recv(control_fd, line.bytes + line.size, kGreetingLimit - line.size, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (got < 0) {
      broken = std::string("reading the helper's greeting failed: ") + std::strerror(errno);
      return true;
    }
    if (got == 0) {
      broken = "the helper closed its control channel before its greeting";
      return true;
    }
    line.size += static_cast<std::size_t>(got);
    // The helper sends nothing after its challenge until it has the answer.
    return line.view().find('\n') != std::string_view::npos || line.size == kGreetingLimit;
  });
  if (broken) return fail(*broken);
  if (!read) return fail("the helper sent no greeting in time");
  // The form is checked before anything is echoed, so the application does not send back arbitrary
  // bytes. It covers all bytes received, so extra ones after the line feed fail too.
  if (!is_challenge_line(line.view())) return fail("the helper's greeting is not a challenge");
  return send_all(control_fd, line.view());
}

void to_json(Json& j, const InputAction& action) {
  // Assigning j replaces it whole, so the tag has to be added afterwards. The tag is picked by the
  // variant's index: an InputMove has index 1 and gets "move". Reordering the variant without
  // kInputActionTags would mislabel gestures.
  std::visit([&](const auto& gesture) { j = Json(gesture); }, action.value);
  j["type"] = kInputActionTags[action.value.index()];
}

void to_json(Json& j, const CaptureRequest& request) {
  // No tag is added here: both records carry their own "action" member, which tells them apart.
  std::visit([&](const auto& record) { j = Json(record); }, request.value);
}

std::optional<double> input_number(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::size_t line_limit(Channel channel) { return channel == Channel::control ? kControlLineLimit : kActionLineLimit; }

// False for a name without a row as well, so channel_of sends an unknown action to the action
// channel.
bool is_control_action(std::string_view action) {
  const auto* row = find_action(action);
  return row != nullptr && row->channel == Channel::control;
}

// ---- the application's side ----

Result<std::string> request_line(std::uint64_t id, std::string_view action, const Json& payload, std::uint64_t epoch) {
  // nlohmann::json keeps object keys in byte order, nested objects included.
  Json request = Json::object();
  request["action"] = std::string(action);
  request["epoch"] = epoch;
  request["id"] = id;
  request["payload"] = payload;
  auto text = json::dump(request);
  if (!text) return fail(std::string(kInvalidRequest));
  // At least, not more than: the line feed is added after this test. The longest text that passes
  // has 50,331,647 bytes and makes a line of 50,331,648, exactly kActionLineLimit.
  if (text->size() >= kRequestTextLimit) return fail(std::string(kTooLarge));
  text->push_back('\n');
  return text;
}

std::optional<std::uint64_t> written_unsigned(const Json& value) {
  // Unsigned values are tested first because nlohmann::json also reports them as integers. Read as
  // int64, 2^63 would come out negative and be refused. Unlike exact_unsigned, this takes no
  // floating-point number: 7.0 gives nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<HelperEvent> read_event(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto name = value.find("event");
  if (name == value.end() || !name->is_string()) return std::nullopt;
  const auto& text = name->get_ref<const std::string&>();
  const auto unsigned_member = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const auto found = value.find(key);
    if (found == value.end()) return std::nullopt;
    return written_unsigned(*found);
  };
  if (text == kSharingSelected.name) {
    const auto payload = value.find("payload");
    return SharingSelected{payload == value.end() ? Json(nullptr) : *payload};
  }
  if (text == kSharingStopped.name)
    return SharingStopped{unsigned_member("epoch").value_or(0), unsigned_member("controlEpoch")};
  if (text == kSharingInvalidated.name) return SharingInvalidated{unsigned_member("epoch").value_or(0)};
  return std::nullopt;
}

// An object with an unsigned "id" is a Reply; any other JSON value becomes an Event, even an
// object whose "id" is a string or negative. A Reply succeeds only when "ok" is the boolean true.
// Otherwise it holds the "error" text, or kRequestFailed when that is missing or not a string. A
// failed request is thus still a successful interpret.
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
    // A line feed counts only within the limit. On the control channel one at index 131,071 ends a
    // line of 131,072 bytes, which is allowed; one at index 131,072 is too late.
    const auto window = std::min(buffer_.size(), limit_);
    const auto feed = buffer_.find('\n', scanned_);
    if (feed != std::string::npos && feed < window) {
      std::string line = buffer_.substr(0, feed + 1);
      buffer_.erase(0, feed + 1);
      // The rest of the buffer may already hold further lines, so the search starts over at its
      // front.
      scanned_ = 0;
      return line;
    }
    if (buffer_.size() >= limit_) {
      buffer_.clear();
      return fail("the helper sent a line longer than " + std::to_string(limit_) + " bytes");
    }
    // No line feed was found in these bytes, so the next round searches just the new ones.
    scanned_ = buffer_.size();
    char chunk[kClientReadChunk];
    // Reads at most one byte past the limit. The buffer is shorter than the limit here, so at
    // least 2 bytes are asked for and a result of 0 can only mean the end of the stream.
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
  // Lines already taken are dropped here rather than in take, so taking many lines from one chunk
  // moves the remaining bytes once. It also means that the limit counts unread bytes alone.
  // scanned_ is never below start_, so the subtraction cannot wrap.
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
    // The range test above is what makes this cast defined. 7.0 gives 7 and -0.0 gives 0, while
    // 1.5, -1.0 and 2^64 give nothing.
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

Result<Envelope> check_request(std::string_view line, Channel channel) {
  // The JSON reader ends its input at a NUL byte; a line is one JSON text and
  // nothing after it, so a NUL anywhere (never part of JSON text) refuses it.
  if (line.find('\0') != std::string_view::npos) return fail("a request line holds a NUL byte");
  auto value = json::parse_strict(line, {.max_bytes = line_limit(channel), .max_depth = kMaxDepth});
  if (!value) return fail("a request line is not JSON: " + value.error());
  if (!value->is_object()) return fail("a request line is not a JSON object");
  // Returns a pointer into the parsed value, null when the key is absent; these pointers hold
  // until the payload is moved out at the end.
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
  // Integers below 2^53 are exact as doubles, so an epoch written as 7.0 loses nothing.
  if (!epoch_value || *epoch_value >= kEpochLimit) return fail("a request has no \"epoch\" below 2^53");
  auto* payload = member("payload");
  if (!payload || !payload->is_object()) return fail("a request has no object \"payload\"");
  auto name = action->get<std::string>();
  // The channels differ for an action without a row: here it is refused, while on the action
  // channel it passes and the caller has to deal with the name.
  if (channel == Channel::control && !is_control_action(name))
    return fail("\"" + name + "\" is not an action of the control channel");
  // Control is the control socket's alone: only the application holds its other end.
  if (channel == Channel::action && is_control_action(name))
    return fail("\"" + name + "\" is not an action of the action channel");
  return Envelope{*number, std::move(name), *epoch_value, std::move((*value)["payload"])};
}

Json success(std::uint64_t id, Json result) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return reply;
}

// The error goes out as a string because interpret replaces any other type with kRequestFailed.
Json failure(std::uint64_t id, std::string_view error) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = false;
  reply["error"] = std::string(error);
  return reply;
}

std::optional<std::string> message_line(const Json& message) {
  auto text = json::dump(message);
  // The limit leaves room for the line feed: text of 50,331,647 bytes becomes a line of
  // 50,331,648, the longest that ClientLines accepts on the action channel.
  if (!text || text->size() > kHelperMessageLimit) return std::nullopt;
  text->push_back('\n');
  return std::move(*text);
}

}  // namespace support::helper_protocol
