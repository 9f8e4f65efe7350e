// The strict JSON reader on arbitrary bytes, in both of its forms; a value it
// accepts must read back the same after being written out again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = support::json::parse_strict(text, {.max_bytes = 1 << 16, .max_depth = 32});
  (void)support::json::parse_strict_ordered(text, {.max_bytes = 1 << 16, .max_depth = 32});
  if (value) {
    auto again = support::json::parse_strict(value->dump(), {.max_bytes = 1 << 20, .max_depth = 32});
    if (!again || *again != *value) std::abort();
  }
  return 0;
}
