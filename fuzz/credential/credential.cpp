// The gateway credential's strict reader on arbitrary documents, with and
// without an expected student.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "edu-gateway/src/account/credential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto gateway = *edu_gateway::Url::parse("https://gateway.example.edu");
  static const auto now = std::chrono::system_clock::time_point{std::chrono::seconds{1'800'000'000}};
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  (void)edu_gateway::credential::parse(document, gateway, std::nullopt, now);
  (void)edu_gateway::credential::parse(document, gateway, std::string_view("ada"), now);
  return 0;
}
