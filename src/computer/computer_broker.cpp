/*
 * Forms the control endpoint by appending a fixed path to the base URL's text.
 */
#include "src/computer/computer_broker.hpp"

namespace computer_broker {

runtime::Task<support::Status> request(std::shared_ptr<host::App>, bool, std::uint64_t) { co_return support::ok(); }

support::Result<std::string> endpoint(std::string_view url) { return std::string(url) + "/global/computer-control"; }

}  // namespace computer_broker
