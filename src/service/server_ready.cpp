#include "src/service/server_ready.hpp"

#include "support/json.hpp"

namespace server_ready {

Parsed parse(std::string_view line) {
  if (!line.starts_with(kPrefix)) return NotReadiness{};
  const auto rest = line.substr(kPrefix.size());
  const auto first = rest.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos || rest[first] != '{') return Invalid{std::string(kInvalid)};
  const auto json = support::json::parse_strict(rest);
  if (!json || !json->is_object() || json->size() != 1 || !json->contains("port"))
    return Invalid{std::string(kInvalid)};
  const auto& port = json->at("port");
  if (!port.is_number_unsigned() || port.get<std::uint64_t>() > 65535) return Invalid{std::string(kInvalid)};
  if (port.get<std::uint64_t>() == 0) return Invalid{std::string(kZeroPort)};
  return Port{static_cast<std::uint16_t>(port.get<std::uint64_t>())};
}

runtime::Task<support::Result<std::uint16_t>> wait(PortReceiver receiver, std::shared_ptr<support::Clock> clock,
                                                   support::Clock::Monotonic deadline) {
  const auto left = std::max(deadline - clock->now(), support::Clock::Monotonic::duration::zero());
  auto announced = receiver.recv();
  auto raced = runtime::with_timeout(clock, left, std::move(announced));
  auto outcome = co_await std::move(raced);
  if (!outcome) co_return support::fail(std::string(kDeadline));
  if (!*outcome) co_return support::fail(std::string(kOutputEnded));  // the relay dropped its end
  co_return std::move(**outcome);
}

}  // namespace server_ready
