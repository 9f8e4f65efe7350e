#include "src/pet/companion_assets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/facilities.hpp"
#include "platform/save_dialog/save_dialog_linux.hpp"
#include "src/pet/companion_window.hpp"
#include "src/pet/companion_png.hpp"
#include "src/pet/companion_rules.hpp"
#include "support/crypto.hpp"
#include "support/png.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace companion_assets {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kManifestLimit = 16'384;
constexpr std::size_t kSheetLimit = 262'144;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kPngUrlPrefix = "data:image/png;base64,";

constexpr std::string_view kNotRegular =
    "The folder must contain regular pet.json and spritesheet.png files, without symbolic links.";
constexpr std::string_view kBadFile =
    "Use a pet.json up to 16 KiB and a PNG up to 256 KiB; linked and special files are not supported.";
constexpr std::string_view kChangedWhileReading = "A pet asset changed while reading. Import it again.";
constexpr std::string_view kFolderChanged = "The pet folder changed. Choose it again.";
constexpr std::string_view kBadManifest = "Use a version 1 pet.json with a name of up to 40 characters.";
constexpr std::string_view kDamaged = "The pet PNG is damaged.";

support::Status asset_fail(std::string_view message) { return support::fail(std::string(message)); }

// Device, inode, size and both change times.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// No character from U+0000 to U+001F or U+007F to U+009F (valid UTF-8 given).
bool asset_no_controls(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const auto c = support::utf8::decode(text, at, length);
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
    at += length;
  }
  return true;
}

bool manifest_acceptable(const support::json::Json& manifest) {
  for (const auto& [key, _] : manifest.items()) {
    if (key != "version" && key != "name" && key != "sprite" && key != "description") return false;
  }
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) return false;
  const auto name = manifest.find("name");
  return name != manifest.end() && name->is_string() &&
         companion_rules::text(name->get<std::string>(), 40);
}

}  // namespace

// ---- the sheet ----

support::Result<std::string> clean_png(std::string_view bytes) {
  if (bytes.size() < 57 || bytes.size() > kSheetLimit || !bytes.starts_with(kPngSignature))
    return support::fail("spritesheet.png must be a PNG smaller than 256 KiB.");
  std::string out(kPngSignature);
  bool first = true;
  for (std::size_t at = kPngSignature.size(); at != bytes.size();) {
    const auto chunk = support::png::chunk_at(bytes, at);
    if (!chunk) return support::fail(std::string(kDamaged));
    const auto type = chunk->type;
    const auto length = chunk->data.size();
    const auto whole = chunk->whole.size();
    if (first) {
      if (length != 13 || type != "IHDR") return support::fail("The pet PNG has no valid image header.");
      first = false;
    } else if (type == "acTL" || type == "fcTL" || type == "fdAT") {
      return support::fail("Use a static PNG sprite sheet, not an animated PNG file.");
    } else if (type == "IEND" && (length != 0 || at + whole != bytes.size())) {
      return support::fail("The pet PNG has trailing data or an invalid end marker.");
    }
    static constexpr std::array<std::string_view, 5> kKept = {"IHDR", "PLTE", "IDAT", "tRNS", "IEND"};
    if (std::find(kKept.begin(), kKept.end(), type) != kKept.end()) out.append(chunk->whole);
    at += whole;
  }
  if (auto checked = companion_png::png(std::string(kPngUrlPrefix) + support::crypto::base64_encode(out));
      !checked)
    return support::fail(std::move(checked.error()));
  return out;
}

// ---- the folder ----

namespace local {

support::Result<Directory> Directory::open(const fs::path& path) {
  if (!path.is_absolute()) return support::fail("Choose an absolute local pet folder.");
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return support::fail("The selected pet folder is unavailable.");
  if (!S_ISDIR(seen.st_mode)) return support::fail("Choose a real pet folder, not a symbolic link.");
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return support::fail("The selected pet folder could not be opened safely.");
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return support::fail("The pet folder could not be verified.");
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return support::fail(std::string(kFolderChanged));
  return Directory(path, seen, std::move(fd));
}

support::Status Directory::verify() const {
  struct stat now {};
  if (::lstat(path_.c_str(), &now) != 0) return asset_fail("The pet folder moved. Choose it again.");
  if (!S_ISDIR(now.st_mode) || now.st_dev != info_.st_dev || now.st_ino != info_.st_ino)
    return asset_fail(kFolderChanged);
  return {};
}

support::Result<std::string> Directory::read(const std::string& name, std::size_t limit) const {
  if (auto ok = verify(); !ok) return support::fail(std::move(ok.error()));
  support::UniqueFd file(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return support::fail(std::string(kNotRegular));
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) return support::fail("A pet asset could not be verified.");
  if (!S_ISREG(before.st_mode) || before.st_nlink != 1 || before.st_size < 1 ||
      std::uint64_t(before.st_size) > limit)
    return support::fail(std::string(kBadFile));
  std::string bytes;
  bytes.reserve(std::size_t(before.st_size));
  std::array<char, 16'384> chunk{};
  while (bytes.size() <= limit) {
    const auto want = std::min(chunk.size(), limit + 1 - bytes.size());
    const auto n = ::read(file.get(), chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::fail("A pet asset could not be read.");
    if (n == 0) break;
    bytes.append(chunk.data(), std::size_t(n));
  }
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) return support::fail("A pet asset changed while reading.");
  if (bytes.size() > limit || bytes.size() != std::size_t(before.st_size) || !same_file(before, after))
    return support::fail(std::string(kChangedWhileReading));
  if (!support::utf8::valid(name)) return support::fail("Invalid asset name");
  struct stat entry {};
  if (::lstat((path_ / name).c_str(), &entry) != 0) return support::fail("A pet asset moved while reading.");
  if (!S_ISREG(entry.st_mode) || !same_file(before, entry))
    return support::fail("A pet asset was replaced. Import it again.");
  if (auto ok = verify(); !ok) return support::fail(std::move(ok.error()));
  return bytes;
}

support::Result<CompanionAssetBundle> Directory::bundle() const {
  auto manifest = read("pet.json", kManifestLimit);
  if (!manifest) return support::fail(std::move(manifest.error()));
  if (!support::utf8::valid(*manifest)) return support::fail("pet.json must contain UTF-8 JSON.");
  auto parsed = support::json::parse_strict(*manifest);
  if (!parsed) return support::fail("pet.json is not valid JSON.");
  if (!parsed->is_object()) return support::fail("pet.json must contain an object.");
  if (!manifest_acceptable(*parsed)) return support::fail(std::string(kBadManifest));
  auto sheet = read("spritesheet.png", kSheetLimit);
  if (!sheet) return support::fail(std::move(sheet.error()));
  auto cleaned = clean_png(*sheet);
  if (!cleaned) return support::fail(std::move(cleaned.error()));
  auto image = std::string(kPngUrlPrefix) + support::crypto::base64_encode(*cleaned);
  if (auto ok = verify(); !ok) return support::fail(std::move(ok.error()));
  const auto& directory = path_.native();
  if (!support::utf8::valid(directory)) return support::fail("The pet folder path must use valid Unicode.");
  if (directory.size() > 4096 || !asset_no_controls(directory))
    return support::fail("The pet folder path is too long or contains control characters.");
  return CompanionAssetBundle{directory, std::move(*manifest), std::move(image)};
}

}  // namespace local

// ---- the command ----

runtime::Task<support::Result<std::optional<CompanionAssetBundle>>> companion_pick_assets(
    host::App& app, std::shared_ptr<host::Webview> webview) {
  using Answer = std::optional<CompanionAssetBundle>;
  const auto facilities = app.try_state<platform::Facilities>();
  if (!facilities || !facilities->save_dialog) co_return support::fail("The pet folder picker closed unexpectedly.");
  auto dialog = facilities->save_dialog;
  std::optional<support::Result<std::optional<std::string>>> chosen;
  try {
    // Lambdas that capture only references: g++ 12 may destroy a co_await temporary twice.
    chosen.emplace(co_await runtime::blocking([&dialog] { return dialog->ask_folder(std::string(kPickerTitle)); }));
  } catch (...) {
  }
  if (!chosen || !*chosen) co_return support::fail("The pet folder picker closed unexpectedly.");
  if (!**chosen) co_return Answer{};
  if (auto checked = commands::check(companion_window::kMainPage, *webview); !checked)
    co_return support::fail(std::move(checked.error()));
  const auto path = platform::save_dialog::location_path(***chosen);
  if (!path) co_return support::fail("Choose a local pet folder.");
  std::optional<support::Result<CompanionAssetBundle>> read;
  try {
    const fs::path& folder = *path;
    read.emplace(co_await runtime::blocking([&folder]() -> support::Result<CompanionAssetBundle> {
      auto directory = local::Directory::open(folder);
      if (!directory) return support::fail(std::move(directory.error()));
      return directory->bundle();
    }));
  } catch (...) {
  }
  if (!read) co_return support::fail("The pet import ended unexpectedly.");
  if (!*read) co_return support::fail(std::move(read->error()));
  if (auto checked = commands::check(companion_window::kMainPage, *webview); !checked)
    co_return support::fail(std::move(checked.error()));
  co_return Answer(std::move(**read));
}

}  // namespace companion_assets
