// The desktop entries (*.desktop) of the "applications" folders of a list of
// XDG data folders (see window_system_linux.hpp for the rules of the search),
// and a catalog that keeps them: read once, and read again only when one of
// the folders they were found in changed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_system/window_system.hpp"

namespace platform::window_system {

// The entry of the desktop file at `path` with the file ID `id` when it shows
// an application, else none.
std::optional<DesktopEntry> read_entry(const std::string& id, const std::filesystem::path& path);

// The desktop entries below `folders`' "applications" folders, each file read now.
std::vector<DesktopEntry> find_entries(const std::vector<std::filesystem::path>& folders);

// The XDG data folders of this process's environment, in lookup order.
std::vector<std::filesystem::path> xdg_data_folders();

// Keeps what find_entries finds. A folder changes when an entry is added,
// removed or replaced in it (as installers and editors that save to a new
// file and rename it do), or a folder of the search appears, goes or is
// replaced: the catalog then reads every entry again. A folder changed so
// recently that a later change could still give it the same modification
// time is read again on the next look too. Safe to use from several threads.
class EntryCatalog {
 public:
  // Reads one entry file (read_entry; tests count the reads through it).
  using Reader = std::function<std::optional<DesktopEntry>(const std::string& id, const std::filesystem::path& path)>;

  explicit EntryCatalog(Reader reader = read_entry);

  std::vector<DesktopEntry> entries(const std::vector<std::filesystem::path>& folders);

  // How close to the moment of a read a folder's modification time may lie
  // before the folder is read again on the next look.
  static constexpr std::chrono::seconds kRecentChange{2};

 private:
  struct Folder {
    std::filesystem::path path;
    std::optional<std::filesystem::file_time_type> modified;  // none: absent
  };
  bool unchanged(const std::vector<std::filesystem::path>& folders) const;

  Reader reader_;
  std::mutex lock_;
  bool read_ = false;
  bool recent_ = false;  // a folder had changed just before the last read
  std::vector<std::filesystem::path> data_folders_;
  std::vector<Folder> folders_;
  std::vector<DesktopEntry> entries_;
};

}  // namespace platform::window_system
