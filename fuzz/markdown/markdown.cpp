// The Markdown renderer and the raw HTML filter on arbitrary text.
#include <cstdint>
#include <string_view>

#include "src/shell/markdown.hpp"
#include "src/shell/raw_html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;  // rendering is linear; longer texts only slow the search
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)markdown::parse_markdown(text);
  (void)raw_html::filter(text);
  return 0;
}
