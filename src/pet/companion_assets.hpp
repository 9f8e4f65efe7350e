// Custom pet assets chosen by the user: a folder holding "pet.json" and
// "spritesheet.png", read defensively (the folder opened once without
// following a final link, both files opened relative to it, and every
// identity compared before and after each read) into one bundle whose image is
// a static PNG data URL that the pet's image check accepts.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "host/app.hpp"
#include "host/window.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace companion_assets {

struct CompanionAssetBundle {
  std::string directory;  // the folder's absolute path
  std::string manifest;   // "pet.json" exactly as read
  std::string image;      // "data:image/png;base64," and the cleaned sheet
  bool operator==(const CompanionAssetBundle&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompanionAssetBundle, (), (directory, manifest, image))

// The sheet with only its IHDR, PLTE, IDAT, tRNS and IEND chunks, or the refusal.
support::Result<std::string> clean_png(std::string_view bytes);

namespace local {

// One open pet folder, for one import on one thread.
class Directory {
 public:
  static support::Result<Directory> open(const std::filesystem::path& path);
  // The path still names the folder that was opened.
  support::Status verify() const;
  // The whole regular, singly linked file `name` of the folder, 1 to `limit` bytes.
  support::Result<std::string> read(const std::string& name, std::size_t limit) const;
  support::Result<CompanionAssetBundle> bundle() const;

 private:
  Directory(std::filesystem::path path, struct stat info, support::UniqueFd fd)
      : path_(std::move(path)), info_(info), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  struct stat info_ {};
  support::UniqueFd fd_;
};

}  // namespace local

inline constexpr std::string_view kPickerTitle = "Choose a pet folder containing pet.json and spritesheet.png";

// Shows the folder chooser to the main page and reads the chosen folder; none
// when the user cancelled.
runtime::Task<support::Result<std::optional<CompanionAssetBundle>>> companion_pick_assets(
    host::App& app, std::shared_ptr<host::Webview> webview);

}  // namespace companion_assets
