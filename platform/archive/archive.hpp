// ZIP archives of a folder, for the diagnostics archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace platform::archive {

class Archiver {
 public:
  virtual ~Archiver() = default;
  // Writes a new ZIP archive at `archive` (which must not exist yet) holding the
  // contents of `folder` at its top level: its files and folders, folders as
  // entries of their own so that an empty one survives. Symbolic links are not
  // followed. Fails with the reason; a partly written archive may remain.
  virtual support::Status zip_folder(const std::filesystem::path& folder, const std::filesystem::path& archive) = 0;
};

// libzip.
class ZipArchiver final : public Archiver {
 public:
  support::Status zip_folder(const std::filesystem::path& folder, const std::filesystem::path& archive) override;
};

// For tests: fails with the scripted reason, or hands the call to libzip.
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
