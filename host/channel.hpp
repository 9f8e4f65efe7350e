// Page channels: a page opens a channel, passes its text reference (a fixed
// marker followed by the channel's number) as a call argument, and the core
// sends JSON records down it to that page. A channel ends with the page that
// opened it (a navigation, a reload or the web view's close).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/window.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace host {

inline constexpr std::string_view channel_marker = "__orvella_channel__:";

std::string channel_reference(std::uint32_t number);
// The number `text` refers to, when it is a channel reference.
std::optional<std::uint32_t> channel_number(std::string_view text);

class Channel {
 public:
  // The channel of `page` named by `text`; the error is
  // errors::invalid_channel_reference(text) when text is no channel reference.
  static support::Result<Channel> from_reference(const std::shared_ptr<Webview>& page, std::string_view text);

  // Delivers one record; fails when the page has gone or the channel was never
  // opened by the current page, or when the record cannot be serialised.
  support::Status send(const support::json::Json& message) const;
  std::uint32_t number() const { return number_; }

 private:
  Channel(std::weak_ptr<Webview> page, std::uint32_t number, std::uint64_t page_load)
      : page_(std::move(page)), number_(number), page_load_(page_load) {}
  std::weak_ptr<Webview> page_;
  std::uint32_t number_;
  std::uint64_t page_load_;
};

// A channel of T records, sent as T's JSON form.
template <class T>
class TypedChannel {
 public:
  explicit TypedChannel(Channel channel) : channel_(std::move(channel)) {}
  static support::Result<TypedChannel> from_reference(const std::shared_ptr<Webview>& page, std::string_view text) {
    auto channel = Channel::from_reference(page, text);
    if (!channel) return std::unexpected(std::move(channel).error());
    return TypedChannel(std::move(*channel));
  }
  support::Status send(const T& record) const {
    try {
      return channel_.send(support::json::Json(record));
    } catch (const std::exception& e) {
      return support::fail(e.what());
    }
  }
  const Channel& channel() const { return channel_; }

 private:
  Channel channel_;
};

}  // namespace host
