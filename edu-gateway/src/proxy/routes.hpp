// The gateway's routes as one table (its rows: route_rows.hpp), and serving a
// request by the row that takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "edu-gateway/src/proxy/answers.hpp"
#include "edu-gateway/src/proxy/exchange.hpp"
#include "edu-gateway/src/proxy/route_rows.hpp"

namespace edu_gateway::proxy {

// The route table, in the order rows are tried.
std::span<const Route> routes();

// Routes one request whose head is read and answers it.
boost::asio::awaitable<Served> serve(Exchange& x);

}  // namespace edu_gateway::proxy
