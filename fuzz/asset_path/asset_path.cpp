// Asset-scheme addresses on the embedded front end: the request path, the key
// and the look-up with its four candidates, as the page's requests reach it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/config/assets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto store = assets::Store::embedded();
  if (!store) std::abort();
  static const csp::SecuritySettings security = [] {
    csp::SecuritySettings s;
    s.csp = "default-src 'self'; script-src 'self'";
    return s;
  }();
  static const csp::RandomSource random = [](std::size_t n) -> support::Result<std::string> {
    return std::string(n, 'r');
  };

  const std::string_view url(reinterpret_cast<const char*>(data), size);
  (void)assets::key_of(assets::request_path(url));
  const auto response = assets::serve(*store, security, url, random);
  if (response.status != 200 && response.status != 500) std::abort();
  return 0;
}
