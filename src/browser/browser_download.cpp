#include "src/browser/browser_download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "edu-gateway/src/origin.hpp"
#include "host/paths.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace browser_panel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameLength = 180;
constexpr int kMaxCopyNumber = 999;
// The engine's file in a download's staging folder; its intermediate files
// take names beside it.
constexpr const char* kEngineFile = "download";
constexpr std::size_t kCopyChunk = 64 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL's last path segment, still percent-encoded; empty for a URL without
// a hierarchical path.
std::string last_segment(std::string_view text) {
  const auto url = edu_gateway::Url::parse(text);
  if (!url || !url->path().starts_with('/')) return {};
  const auto& path = url->path();
  return path.substr(path.rfind('/') + 1);
}

// Counts Unicode scalar values: the first `limit` of them.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    const auto length = support::utf8::sequence_length(text, at);
    at += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, at));
}

// The characters that show nothing, in order: the format characters (Unicode's
// category Cf, the bidirectional controls among them) and the other default
// ignorable ones (variation selectors, fillers, the combining grapheme joiner,
// the code points kept for more of them).
struct Invisible {
  char32_t first;
  char32_t last;
};
constexpr Invisible kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool invisible(char32_t c) {
  const auto after = std::upper_bound(std::begin(kInvisible), std::end(kInvisible), c,
                                      [](char32_t value, const Invisible& range) { return value < range.first; });
  return after != std::begin(kInvisible) && c <= std::prev(after)->last;
}

// Characters a file name never keeps: the end of a C string, the two folder
// separators, and the characters that show nothing, among them the controls
// that reorder how text is shown.
bool dropped_from_name(char32_t c) { return c == U'\0' || c == U'/' || c == U'\\' || invisible(c); }

// The n-th name unique_path tries for `name`: the name itself for 1, else
// "stem (n).ext".
std::string numbered_name(const std::string& name, int n) {
  if (n == 1) return name;
  const auto dot = name.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  const auto stem = split ? name.substr(0, dot) : name;
  const auto extension = split ? "." + name.substr(dot + 1) : std::string();
  return fmt::format("{} ({}){}", stem, n, extension);
}

struct Reservation {
  fs::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

std::optional<Reservation> reserve_name(const fs::path& folder, std::string_view name) {
  const std::string plain(name);
  for (int n = 1; n <= kMaxCopyNumber; ++n) {
    auto path = folder / numbered_name(plain, n);
    support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      ::unlink(path.c_str());
      continue;
    }
    return Reservation{std::move(path), st.st_dev, st.st_ino};
  }
  return std::nullopt;
}

// Removes the reservation `name` in the folder `folder` while it is still the
// empty file made for it: anything put in its place stays.
void give_up(int folder, const std::string& name, dev_t device, ino_t inode) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode || st.st_size != 0) return;
  (void)::unlinkat(folder, name.c_str(), 0);
}

// Empties a staging folder (the engine makes files only, beside its own) and
// removes it.
void remove_staging(const fs::path& staging) {
  support::UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int listed = fd ? ::dup(fd.get()) : -1;
  DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (entries == nullptr && listed >= 0) ::close(listed);
  if (entries != nullptr) {
    while (const dirent* entry = ::readdir(entries)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (::unlinkat(fd.get(), entry->d_name, 0) != 0 && errno == EISDIR) {
        (void)::unlinkat(fd.get(), entry->d_name, AT_REMOVEDIR);
      }
    }
    ::closedir(entries);
  }
  (void)::rmdir(staging.c_str());
}

support::Status copy_all(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) != 0) return support::fail(support::files::os_error(errno));
  std::array<char, kCopyChunk> buffer{};
  while (true) {
    const auto got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return support::fail(support::files::os_error(errno));
    if (got == 0) break;
    TRY_STATUS(support::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got))));
  }
  if (::fsync(to) != 0) return support::fail(support::files::os_error(errno));
  return {};
}

// $XDG_RUNTIME_DIR when it is an absolute path to a folder (not a link) of
// this user's that nobody else may enter: nobody else can make a name in it.
std::optional<fs::path> private_runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || *value != '/') return std::nullopt;
  struct stat st {};
  if (::lstat(value, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) {
    return std::nullopt;
  }
  return fs::path(value);
}

// The folder made in the temporary folder `temporary` with a name nobody could
// foresee ("orvella-downloads-<uid>-XXXXXX", mkdtemp, 0700), made once per
// temporary folder and kept while it is still this user's folder: a name that
// someone else made first can neither take the downloads nor stop them.
support::Result<fs::path> made_folder(const fs::path& temporary) {
  static std::mutex mutex;
  static std::map<fs::path, fs::path> made;
  std::lock_guard lock(mutex);
  if (const auto kept = made.find(temporary); kept != made.end()) {
    if (support::files::open_private_dir(kept->second)) return kept->second;
    made.erase(kept);
  }
  std::string name = (temporary / fmt::format("orvella-downloads-{}-XXXXXX", ::geteuid())).string();
  if (::mkdtemp(name.data()) == nullptr) {
    return support::fail(fmt::format("{}: {}", temporary.string(), support::files::os_error(errno)));
  }
  auto folder = fs::path(name);
  if (auto opened = support::files::open_private_dir(folder); !opened) return support::fail(opened.error());
  made.emplace(temporary, folder);
  return folder;
}

}  // namespace

std::string download_name(std::string_view url) {
  const auto segment = std::string(support::utf8::trim(last_segment(url)));
  std::string bytes;
  for (std::size_t at = 0; at < segment.size(); ++at) {
    if (segment[at] == '%' && at + 2 < segment.size()) {
      const int high = hex_value(segment[at + 1]);
      const int low = hex_value(segment[at + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        at += 2;
        continue;
      }
    }
    bytes.push_back(segment[at]);
  }
  const auto text = support::utf8::lossy(bytes);
  std::string name;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const auto c = support::utf8::decode(text, at, length);
    if (!c || length == 0) {  // not after lossy(); one byte at a time all the same
      name.push_back(text[at++]);
      continue;
    }
    if (!dropped_from_name(*c)) name.append(text, at, length);
    at += length;
  }
  const auto dots = name.find_first_not_of('.');
  const auto trimmed = std::string(
      support::utf8::trim(dots == std::string::npos ? std::string_view() : std::string_view(name).substr(dots)));
  if (trimmed.empty()) return "download";
  return first_characters(trimmed, kMaxNameLength);
}

std::optional<fs::path> unique_path(const fs::path& folder, std::string_view name) {
  auto reserved = reserve_name(folder, name);
  if (!reserved) return std::nullopt;
  return std::move(reserved->path);
}

support::Result<fs::path> downloads_folder(const fs::path& home) {
  if (auto configured = paths::user_dir("XDG_DOWNLOAD_DIR", home)) return std::move(*configured);
  std::error_code error;
  if (!home.empty() && fs::is_directory(home / "Downloads", error)) return home / "Downloads";
  // A folder of this user's own, where a download is readable by nobody else
  // and nobody else can plant names in its way.
  if (auto runtime = private_runtime_dir()) {
    auto folder = *runtime / "orvella-downloads";
    if (support::files::open_private_dir(folder)) return folder;
  }
  const auto temporary = fs::temp_directory_path(error);
  if (error) return support::fail(error.message());
  return made_folder(temporary);
}

Downloads::Downloads(fs::path staging_root) : root_(std::move(staging_root)) {}

support::Result<Downloads::Started> Downloads::start(const fs::path& folder, std::string_view name) {
  auto reserved = reserve_name(folder, name);
  if (!reserved) return support::fail(fmt::format("no free name for {} in {}", name, folder.string()));
  auto abandon = [&](std::string message) -> support::Result<Started> {
    support::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) give_up(dir.get(), reserved->path.filename().string(), reserved->device, reserved->inode);
    return support::fail(std::move(message));
  };
  std::error_code error;
  if (root_.empty()) return abandon("no staging folder for downloads");
  fs::create_directories(root_.parent_path(), error);
  if (error) return abandon(error.message());
  if (auto root = support::files::open_private_dir(root_); !root) return abandon(root.error());
  std::string staging = (root_ / "XXXXXX").string();
  if (::mkdtemp(staging.data()) == nullptr) return abandon(support::files::os_error(errno));
  Pending pending{folder,           std::string(name), reserved->path.filename().string(),
                  reserved->device, reserved->inode,   staging};
  Started started{reserved->path, fs::path(staging) / kEngineFile};
  std::lock_guard lock(mutex_);
  pending_.emplace(started.engine_file.string(), std::move(pending));
  return started;
}

bool Downloads::owns(const std::string& engine_file) const {
  std::lock_guard lock(mutex_);
  return pending_.contains(engine_file);
}

Downloads::Finished Downloads::finish(const std::string& engine_file, bool success) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(engine_file);
    if (found == pending_.end()) return {fs::path(engine_file), success};
    pending = std::move(found->second);
    pending_.erase(found);
  }
  Finished finished{pending.folder / pending.reserved, false};
  if (success) {
    if (auto placed = place(pending)) finished = {std::move(*placed), true};
  }
  if (!finished.success) {
    support::UniqueFd dir(::open(pending.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) give_up(dir.get(), pending.reserved, pending.device, pending.inode);
  }
  remove_staging(pending.staging);
  return finished;
}

// Moves the engine's file into the downloads folder: renamed without replacing
// anything (renameat2 with RENAME_NOREPLACE), to the reserved name once its
// reservation is given up, else to the first free numbered name. Where the two
// folders lie on different file systems, or the system cannot rename without
// replacing, the bytes are copied into a file created exclusively instead.
support::Result<fs::path> Downloads::place(const Pending& pending) const {
  using support::files::os_error;
  support::UniqueFd folder(::open(pending.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return support::fail(os_error(errno));
  support::UniqueFd staging(::open(pending.staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging) return support::fail(os_error(errno));
  support::UniqueFd file(::openat(staging.get(), kEngineFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return support::fail(os_error(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return support::fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return support::fail("the download is not a regular file");
  if (::fchmod(file.get(), 0600) != 0) return support::fail(os_error(errno));

  give_up(folder.get(), pending.reserved, pending.device, pending.inode);
  bool copying = false;
  for (int n = 0; n <= kMaxCopyNumber; ++n) {
    const auto candidate = n == 0 ? pending.reserved : numbered_name(pending.name, n);
    if (!copying) {
      if (::renameat2(staging.get(), kEngineFile, folder.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
        return pending.folder / candidate;
      }
      if (errno == EEXIST) continue;
      if (errno != EXDEV && errno != EINVAL) return support::fail(os_error(errno));
      copying = true;
    }
    support::UniqueFd out(
        ::openat(folder.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
      if (errno == EEXIST) continue;
      return support::fail(os_error(errno));
    }
    if (auto copied = copy_all(file.get(), out.get()); !copied) {
      (void)::unlinkat(folder.get(), candidate.c_str(), 0);
      return support::fail(copied.error());
    }
    return pending.folder / candidate;
  }
  return support::fail(fmt::format("no free name for {} in {}", pending.name, pending.folder.string()));
}

}  // namespace browser_panel
