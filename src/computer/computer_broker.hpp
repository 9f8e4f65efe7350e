// Tells the application's own local service the Computer Use control decision
// (POST "/global/computer-control" on its loopback address) and checks that
// the service adopted it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace computer_broker {

// Sends the decision (paused, epoch) to the owned local service and checks its
// acknowledgement. Succeeds without a request when there is no local service
// or the application did not start the one it uses.
runtime::Task<support::Status> request(std::shared_ptr<host::App> app, bool paused, std::uint64_t epoch);

// "/global/computer-control" on the service's base URL, which must be plain
// http on 127.0.0.1 without user information or fragment.
support::Result<std::string> endpoint(std::string_view url);

}  // namespace computer_broker
