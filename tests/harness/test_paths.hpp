// Where the tests find the built programs and the source tree.
#pragma once

#include <filesystem>

namespace test_support {
inline std::filesystem::path bin_dir() { return ORVELLA_BIN_DIR; }
inline std::filesystem::path source_dir() { return ORVELLA_SOURCE_DIR; }
}  // namespace test_support
