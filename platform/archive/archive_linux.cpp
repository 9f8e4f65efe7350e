#include <zip.h>

#include <algorithm>
#include <vector>

#include "platform/archive/archive_linux.hpp"

namespace platform::archive {

namespace fs = std::filesystem;

namespace {

std::string zip_error_text(zip_t* zip) {
  const char* text = zip_strerror(zip);
  return text ? text : "unknown archive error";
}

}  // namespace

support::Status ZipArchiver::zip_folder(const fs::path& folder, const fs::path& archive) {
  std::error_code ec;
  // Entries in a fixed order (by path) so that the archive does not depend on the
  // order the directory happens to list them in.
  std::vector<fs::directory_entry> entries;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    entries.push_back(*it);
  if (ec) return support::fail(ec.message());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });

  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return support::fail(text);
  }
  auto abandon = [&](std::string text) {
    zip_discard(zip);
    return support::fail(std::move(text));
  };
  for (const auto& entry : entries) {
    const auto name = entry.path().lexically_relative(folder).generic_string();
    const auto status = entry.symlink_status(ec);
    if (ec) return abandon(ec.message());
    if (fs::is_directory(status)) {
      if (zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return abandon(zip_error_text(zip));
    } else if (fs::is_regular_file(status)) {
      zip_source_t* source = zip_source_file(zip, entry.path().c_str(), 0, -1);
      if (!source) return abandon(zip_error_text(zip));
      if (zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
        zip_source_free(source);
        return abandon(zip_error_text(zip));
      }
    }
  }
  if (zip_close(zip) != 0) return abandon(zip_error_text(zip));
  return support::ok();
}

}  // namespace platform::archive
