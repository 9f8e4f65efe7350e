#include "support/settings_file.hpp"

#include "support/crypto.hpp"
#include "support/files.hpp"

namespace support::settings_file {

std::expected<std::optional<std::string>, ReadFailure> read(const std::filesystem::path& path, std::size_t max_bytes) {
  // Never through a link, and never waiting at the open for the other end of
  // a pipe (or for a device) put in the file's place: only a regular file is read.
  auto read = files::read_small(path, max_bytes, files::Links::refuse);
  if (read) return std::optional<std::string>{std::move(read->bytes)};
  if (read.error().fault == files::SmallFault::missing) return std::optional<std::string>{};
  if (read.error().fault == files::SmallFault::too_large) return std::unexpected(ReadFailure::too_large);
  return std::unexpected(ReadFailure::unreadable);
}

std::expected<void, WriteFailure> write(const std::filesystem::path& path, std::string_view prefix,
                                        std::string_view bytes) {
  const auto folder = path.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) return std::unexpected(WriteFailure::folder);
  files::WriteOptions options;
  options.temporary_name = std::string(prefix) + support::crypto::uuid_v4() + ".tmp";
  if (!files::write_atomic(path, bytes, options)) return std::unexpected(WriteFailure::file);
  return {};
}

}  // namespace support::settings_file
