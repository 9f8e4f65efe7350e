// What image and conversation export share: the proposed-name check, and writing
// the user's chosen file without ever leaving it half written.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "support/result.hpp"

namespace export_file {

// A name, not a path: not empty, no "/" or "\", no control character
// (U+0000–U+001F, U+007F–U+009F). `name` is UTF-8.
bool is_plain_name(std::string_view name);

// Replaces the file at `path` with `bytes`: written to a temporary file in the same
// folder, flushed, and renamed into place, so that a failure leaves any existing
// file as it was. An existing file keeps its permission bits; a new one gets
// `new_mode`. A symbolic link at `path` is followed, and its target replaced.
// Fails with the system's description.
support::Status replace(const std::filesystem::path& path, std::string_view bytes, mode_t new_mode);

// The permissions a newly created file gets from this process: 0666 less the
// file-creation mask.
mode_t default_new_file_mode();

}  // namespace export_file
