// The local service's output lines: the readiness announcement and the rest of
// a database-migration line, on arbitrary text. A port that is read must be one
// a server can bind; a percentage must be what the digits say.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/service/cli_relay.hpp"
#include "src/service/server_ready.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto ready = server_ready::parse(line);
  if (const auto* port = std::get_if<server_ready::Port>(&ready)) {
    if (port->value == 0 || !line.starts_with(server_ready::kPrefix)) {
      std::fprintf(stderr, "port %u read from a line that announces none\n", port->value);
      std::abort();
    }
  } else if (const auto* invalid = std::get_if<server_ready::Invalid>(&ready)) {
    if (invalid->text != server_ready::kInvalid && invalid->text != server_ready::kZeroPort) std::abort();
  }
  const auto migration = cli::sqlite_migration::parse(line);
  if (const auto* percent = std::get_if<cli::sqlite_migration::Percent>(&migration)) {
    // At most a sign and three digits between the blanks, and they spell the value.
    if (line.find(std::to_string(percent->value)) == std::string_view::npos) {
      std::fprintf(stderr, "percent %u not in the line\n", percent->value);
      std::abort();
    }
  }
  return 0;
}
