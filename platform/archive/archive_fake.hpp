// An archiver for tests: fails with the scripted reason, or hands the call to
// libzip, and records every folder asked for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/archive/archive_linux.hpp"

namespace platform::archive {

class FakeArchiver final : public Archiver {
 public:
  std::optional<std::string> failure;
  // Leaves a file at the archive path before failing, as a half-made archive would.
  bool leave_partial = true;
  std::vector<std::filesystem::path> folders;  // every folder asked for
  support::Status zip_folder(const std::filesystem::path& folder, const std::filesystem::path& archive) override;

 private:
  ZipArchiver real_;
};

}  // namespace platform::archive
