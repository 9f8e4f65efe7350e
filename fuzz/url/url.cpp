// The web URL reader on arbitrary text. What it accepts must serialise to a text
// that reads back as the same URL (same host, same serialisation).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "edu-gateway/src/origin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = edu_gateway::Url::parse(text);
  if (!url) return 0;
  (void)url->origin();
  (void)edu_gateway::origin(*url);
  const auto serialised = url->serialize();
  auto again = edu_gateway::Url::parse(serialised);
  if (!again || again->host() != url->host() || again->serialize() != serialised) {
    std::fprintf(stderr, "serialised: [%s]\nread back: [%s] host [%s] (first host [%s])\n", serialised.c_str(),
                 again ? again->serialize().c_str() : "(not a URL)", again ? again->host().c_str() : "",
                 url->host().c_str());
    std::abort();
  }
  return 0;
}
