// The Computer Use helper protocol's line handling on arbitrary bytes, both
// sides: the application's line reader and its reading of replies and events,
// the helper's buffered lines and envelope check, and the request and reply
// writers read back by the other side. A line handed out must end with its
// line feed within the limit; an accepted envelope must hold what the check
// promises; whatever one side writes the other must read as it was meant.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <variant>

#include "support/helper_protocol.hpp"

namespace {

namespace protocol = support::helper_protocol;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void client_side(std::string_view bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  // libFuzzer's inputs stay far below a pipe's buffer.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  protocol::ClientLines lines(fds[0], protocol::Channel::control);
  for (;;) {
    auto line = lines.next();
    if (!line) break;
    if (line->empty() || line->back() != '\n' || line->size() > protocol::kControlLineLimit)
      broken("a line handed out without its line feed or over the limit");
    auto message = protocol::interpret(*line);
    if (!message) continue;
    if (const auto* reply = std::get_if<protocol::Reply>(&*message)) {
      if (reply->outcome && reply->outcome->is_discarded()) broken("a reply with a discarded result");
    }
  }
  ::close(fds[0]);
}

void helper_side(std::string_view bytes, protocol::Channel channel) {
  protocol::HelperLines lines(channel);
  // The first byte cuts the rest into chunks of that many bytes (at least one).
  const std::size_t chunk = bytes.empty() ? 1 : static_cast<unsigned char>(bytes[0]) % 64 + 1;
  if (!bytes.empty()) bytes.remove_prefix(1);
  while (!bytes.empty()) {
    const auto piece = bytes.substr(0, chunk);
    bytes.remove_prefix(piece.size());
    if (!lines.append(piece)) return;
    while (auto line = lines.take()) {
      if (line->find('\n') != std::string::npos) broken("a helper line holds a line feed");
      auto envelope = protocol::check_request(*line, channel);
      if (!envelope) continue;
      if (envelope->epoch >= protocol::kEpochLimit) broken("an epoch at or above 2^53 accepted");
      if (!envelope->payload.is_object()) broken("a payload that is not an object accepted");
      if (channel == protocol::Channel::control && !protocol::is_control_action(envelope->action))
        broken("an action channel request accepted on the control channel");
      // The helper's reply must read back as the reply to that id.
      const auto reply = protocol::message_line(protocol::success(envelope->id, envelope->payload));
      if (!reply) continue;
      auto read = protocol::interpret(*reply);
      const auto* back = read ? std::get_if<protocol::Reply>(&*read) : nullptr;
      if (back == nullptr || back->id != envelope->id || !back->outcome || !back->outcome->is_object())
        broken("a reply that does not read back");
      // The application's request for the same action must pass the helper's check.
      const auto request = protocol::request_line(envelope->id, envelope->action, envelope->payload, envelope->epoch);
      if (!request) continue;
      auto again = protocol::check_request(std::string_view(*request).substr(0, request->size() - 1),
                                           protocol::channel_of(envelope->action));
      if (!again || again->id != envelope->id || again->action != envelope->action || again->epoch != envelope->epoch ||
          !again->payload.is_object())
        broken("a request line that the helper reads differently");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  client_side(bytes);
  helper_side(bytes, protocol::Channel::control);
  helper_side(bytes, protocol::Channel::action);
  return 0;
}
