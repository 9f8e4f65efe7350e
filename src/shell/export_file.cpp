#include "src/shell/export_file.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/files.hpp"

namespace export_file {

namespace fs = std::filesystem;

bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080–U+009F are C2 80 … C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

support::Status replace(const fs::path& path, std::string_view bytes, mode_t new_mode) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::weakly_canonical(path, ec);
    if (ec) return support::fail(ec.message());
  }
  support::files::WriteOptions options;
  options.mode = new_mode;
  options.keep_existing_mode = true;
  options.private_file = false;  // the user chose this file; it need not be a private one
  return support::files::write_atomic(target, bytes, options);
}

mode_t default_new_file_mode() {
  // Read without changing it: umask(2) would set it for every thread meanwhile.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      try {
        const auto mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        return 0666 & ~mask;
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 0644;
}

}  // namespace export_file
