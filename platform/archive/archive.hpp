// ZIP archives of a folder, for the diagnostics archive. `ZipArchiver`
// (archive_linux) writes them with libzip; `FakeArchiver` fails with a
// scripted reason, leaving a partial file, or hands the call to libzip.
#pragma once

#include <filesystem>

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

}  // namespace platform::archive
