/*
 * Parses a page's channel reference into a number and sends records to the page behind it. A
 * Channel holds its page weakly, together with the page load current when it was made; each send
 * hands that load on, so the web view can tell an earlier load's channel from the present page's.
 */
#include "host/channel.hpp"

#include <charconv>

#include <fmt/format.h>

#include "host/errors.hpp"

namespace host {

std::string channel_reference(std::uint32_t number) { return fmt::format("{}{}", channel_marker, number); }

std::optional<std::uint32_t> channel_number(std::string_view text) {
  if (!text.starts_with(channel_marker)) return std::nullopt;
  const auto digits = text.substr(channel_marker.size());
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Both tests count: "7x" parses as 7 but stops before the end, while 4294967296 reads to the end
  // but overflows 32 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

support::Result<Channel> Channel::from_reference(const std::shared_ptr<Webview>& page, std::string_view text) {
  const auto number = channel_number(text);
  if (!number) return support::fail(errors::invalid_channel_reference(text));
  if (!page) return support::fail("the calling web view has gone");
  return Channel(page, *number, page->page_load());
}

support::Status Channel::send(const support::json::Json& message) const {
  // A record that cannot travel as JSON text (invalid UTF-8) is refused here,
  // as the transport would refuse it.
  if (auto text = support::json::dump(message); !text) return std::unexpected(std::move(text).error());
  // The lock keeps the web view alive until delivery returns.
  const auto page = page_.lock();
  if (!page) return support::fail(fmt::format("channel {} is closed", number_));
  return page->deliver_channel_message(number_, page_load_, message);
}

}  // namespace host
