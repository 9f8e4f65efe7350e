// The rest of a "sqlite-migration:" line, read on its own so that the line
// format can be checked without the relay around it.
#include "src/service/cli_relay.hpp"
#include "support/ascii.hpp"

namespace cli::sqlite_migration {

std::variant<Percent, Finished, Ignored> parse(std::string_view rest) {
  rest = support::ascii::trim(rest);
  if (rest.empty()) return Ignored{};
  if (rest == "done") return Finished{};
  auto digits = rest.starts_with('+') ? rest.substr(1) : rest;
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return Ignored{};
  unsigned value = 0;
  for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 255) return Ignored{};
  return Percent{static_cast<std::uint8_t>(value)};
}

}  // namespace cli::sqlite_migration
