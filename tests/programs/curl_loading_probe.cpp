// Says whether libcurl is mapped into this process before it makes an HTTP
// client, after, and after the client's first request (to a port where
// nothing listens), one line each: "before a client: no". The program links
// the support library as every program does; libcurl must come only with the
// first request.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/command_line.hpp"
#include "support/net/http_client.hpp"

namespace {

bool curl_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libcurl.so") != std::string::npos) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr support::command_line::Program program{
      "curl_loading_probe",
      "",
      "Says whether libcurl is loaded in this process before and after it makes an HTTP client, and after\n"
      "the client's first request.",
      {},
      0,
      0};
  if (auto line = support::command_line::parse_main(program, argc, argv); !line.parsed) return line.exit_code;
  std::printf("before a client: %s\n", curl_mapped() ? "yes" : "no");
  auto client = support::http::Client::create({});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  std::printf("after a client: %s\n", curl_mapped() ? "yes" : "no");
  support::http::Request request;
  request.url = "https://127.0.0.1:1/";
  request.no_proxy = true;
  request.total_limit = std::chrono::seconds(10);
  boost::asio::io_context io;
  std::optional<bool> failed;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { failed = !(co_await (*client)->fetch(request)).has_value(); },
      boost::asio::detached);
  io.run();
  std::printf("after a request: %s%s\n", curl_mapped() ? "yes" : "no",
              failed == std::optional(true) ? "" : " (the request did not fail as it should)");
  return 0;
}
