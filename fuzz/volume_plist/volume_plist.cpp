// The disk-image tool's property-list answers (the attached-image list and the
// encryption answer) on arbitrary bytes: XML, binary or anything else.
#include <cstdint>
#include <string_view>

#include "platform/volume/volume_hdiutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  (void)platform::volume::parse_images(answer);
  (void)platform::volume::parse_isencrypted(answer);
  return 0;
}
