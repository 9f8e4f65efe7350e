// The helper program from a private copy of the built bundle with the fake
// facilities, serving a scripted desktop (its "fake world"), its action
// channel on its standard input and output and its control channel on a
// socket (all sockets, its challenge answered): a test speaks to it line by
// line, as the application's link would.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/helper_info.hpp"
#include "support/process.hpp"
#include "tests/harness/waits.hpp"

namespace test_support {

struct FakeHelper {
  support::process::Child child;
  support::UniqueFd in;
  support::UniqueFd out;
  support::UniqueFd control;
  std::string out_pending;
  std::string control_pending;
  std::uint64_t next_id = 1;
  // The bound on every wait for a line; none is a timing goal.
  std::chrono::milliseconds wait = waits::bound();
  // The envelope epoch of a request that names none.
  std::uint64_t epoch = 0;

  // One request on the action channel; its identifier.
  std::uint64_t send(std::string_view action, const nlohmann::json& payload, std::optional<std::uint64_t> at = {});
  // The next line of the action channel (null when none came in time).
  nlohmann::json reply();
  nlohmann::json ask(std::string_view action, const nlohmann::json& payload, std::optional<std::uint64_t> at = {});
  // One request on the control channel and the channel's next line.
  nlohmann::json control_ask(std::string_view action, const nlohmann::json& payload,
                             std::optional<std::uint64_t> at = {});
  nlohmann::json control_line();
};

// Starts the helper of the built bundle from a copy under `scratch`, taking
// this test program as its parent, with `world` in its bundle.
FakeHelper start_fake_helper(const std::filesystem::path& scratch, const nlohmann::json& world,
                             const support::helper_info::FakePermissions& permissions);

}  // namespace test_support
