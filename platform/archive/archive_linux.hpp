// ZIP archives through libzip.
#pragma once

#include "platform/archive/archive.hpp"

namespace platform::archive {

class ZipArchiver final : public Archiver {
 public:
  support::Status zip_folder(const std::filesystem::path& folder, const std::filesystem::path& archive) override;
};

}  // namespace platform::archive
