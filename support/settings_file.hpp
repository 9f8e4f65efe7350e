// Small settings files: read whole with a size limit, written whole through a
// temporary file of their own in the same folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace support::settings_file {

enum class ReadFailure { unreadable, too_large };

// The file's bytes, none when it does not exist, or why they cannot be had:
// too_large as soon as more than `max_bytes` bytes arrive (no more is read);
// unreadable for anything but a regular file, a symbolic link included (never
// followed). The call never waits for a pipe or a device put in the file's place.
std::expected<std::optional<std::string>, ReadFailure> read(const std::filesystem::path& path, std::size_t max_bytes);

enum class WriteFailure { folder, file };

// Writes `bytes` to `path`: its folder made with the missing ones above it,
// then "<prefix><uuid>.tmp" created there (owner-only, never an existing one),
// written, flushed and renamed over `path`, and the folder flushed
// (`files::write_atomic`: a link, another user's file or anything but a regular
// file at `path` is refused). A failed write leaves no temporary.
std::expected<void, WriteFailure> write(const std::filesystem::path& path, std::string_view prefix,
                                        std::string_view bytes);

}  // namespace support::settings_file
