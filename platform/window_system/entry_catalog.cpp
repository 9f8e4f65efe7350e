/*
 * Turns the "applications" folders below a list of data folders into desktop entries, and keeps
 * the result until a folder's modification time says otherwise. A search first gathers file IDs
 * and paths folder by folder, then hands them to a reader, so the order of the data folders
 * decides which file an ID stands for. It also reports the folders it visited, and the catalog
 * stores their times to judge the next call. The catalog's state is shared between callers and
 * used under one lock, which is held through a whole search.
 */
#include "platform/window_system/entry_catalog.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include <glib.h>

#include "support/files.hpp"

namespace platform::window_system {

namespace {

constexpr std::size_t entry_file_bytes_limit = 256 * 1024;

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// None stands for a folder whose time cannot be read, such as an absent one. Two such answers
// compare equal, so a folder that stays absent does not count as a change.
std::optional<std::filesystem::file_time_type> entry_folder_modified(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(folder, ec);
  if (ec) return std::nullopt;
  return time;
}

using EntryFiles = std::vector<std::pair<std::string, std::filesystem::path>>;

// Collects desktop entry files below `folder`, noting every folder it lists.
void collect_entries(const std::filesystem::path& folder, const std::filesystem::path& base, int depth,
                     EntryFiles& found, std::vector<std::filesystem::path>& listed) {
  if (depth == entry_depth_limit || found.size() >= entry_count_limit) return;
  // Noted before it is opened, so a folder that cannot be listed is still watched by the catalog.
  listed.push_back(folder);
  std::error_code ec;
  std::filesystem::directory_iterator listing(folder, ec);
  if (ec) return;
  for (std::filesystem::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) return;
    if (found.size() >= entry_count_limit) return;
    const auto& path = listing->path();
    if (path.extension() == ".desktop") {
      // The ID is the path below the base with slashes turned into dashes:
      // applications/kde/foo.desktop becomes "kde-foo.desktop".
      auto relative = path.lexically_relative(base).string();
      std::replace(relative.begin(), relative.end(), '/', '-');
      found.emplace_back(std::move(relative), path);
      continue;
    }
    std::error_code type_ec;
    // is_directory follows links, so the second test is what keeps linked folders out, and with
    // them cycles and repeated trees.
    if (listing->is_directory(type_ec) && !listing->is_symlink(type_ec))
      collect_entries(path, base, depth + 1, found, listed);
  }
}

std::vector<DesktopEntry> search_entries(const std::vector<std::filesystem::path>& folders,
                                         const EntryCatalog::Reader& reader,
                                         std::vector<std::filesystem::path>& listed) {
  EntryFiles found;
  for (const auto& folder : folders) {
    if (found.size() >= entry_count_limit) break;
    const auto applications = folder / "applications";
    collect_entries(applications, applications, 0, found, listed);
  }
  std::vector<DesktopEntry> out;
  std::set<std::string> seen;
  for (const auto& [id, path] : found) {
    // The ID is claimed before the file is read, so a hidden or unreadable entry in an earlier
    // folder still masks a later folder's entry of that ID.
    if (!seen.insert(id).second) continue;  // an earlier folder's entry of the same ID wins
    if (id == own_entry) continue;
    if (auto entry = reader(id, path)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

std::optional<DesktopEntry> read_entry(const std::string& id, const std::filesystem::path& path) {
  // Read once, through a descriptor checked to be a regular file, and handed to GLib as data.
  const auto bytes = support::files::read_small(path, entry_file_bytes_limit, support::files::Links::follow);
  if (!bytes) return std::nullopt;
  GKeyFile* file = g_key_file_new();
  std::optional<DesktopEntry> out;
  if (g_key_file_load_from_data(file, bytes->bytes.data(), bytes->bytes.size(), G_KEY_FILE_NONE, nullptr)) {
    constexpr const char* group = "Desktop Entry";
    gchar* type = g_key_file_get_string(file, group, "Type", nullptr);
    const bool application = type != nullptr && std::string_view(type) == "Application";
    g_free(type);
    // A missing or malformed value reads as FALSE here, so only a clear true hides the entry.
    const bool hidden = g_key_file_get_boolean(file, group, "Hidden", nullptr) != FALSE;
    const bool no_display = g_key_file_get_boolean(file, group, "NoDisplay", nullptr) != FALSE;
    if (application && !hidden && !no_display) {
      DesktopEntry entry;
      entry.id = id;
      entry.path = path.string();
      if (gchar* name = g_key_file_get_locale_string(file, group, "Name", nullptr, nullptr)) {
        entry.name = name;
        g_free(name);
      } else {
        // Counts on an ID that ends in ".desktop", as the search makes them: "kde-foo.desktop"
        // gives "kde-foo".
        entry.name = id.substr(0, id.size() - std::string_view(".desktop").size());
      }
      for (auto [key, field] : {std::pair{"TryExec", &entry.try_exec}, std::pair{"Exec", &entry.exec}})
        if (gchar* value = g_key_file_get_string(file, group, key, nullptr)) {
          *field = value;
          g_free(value);
        }
      out = std::move(entry);
    }
  }
  g_key_file_free(file);
  return out;
}

std::vector<std::filesystem::path> xdg_data_folders() {
  std::vector<std::filesystem::path> out;
  // A relative XDG_DATA_HOME is passed over like an unset one, and HOME is tried instead.
  if (auto home = environment_value("XDG_DATA_HOME"); home && home->starts_with('/'))
    out.emplace_back(*home);
  else if (auto user = environment_value("HOME"))
    out.emplace_back(std::filesystem::path(*user) / ".local/share");
  const auto dirs = environment_value("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  // With "/a::b:/c" the pieces are "/a", "", "b" and "/c", and the first and last are kept.
  // Clamping the end to the size makes the last step land past it, which ends the loop; npos + 1
  // would wrap to 0.
  for (std::size_t at = 0; at <= dirs.size();) {
    const auto end = std::min(dirs.find(':', at), dirs.size());
    const auto dir = dirs.substr(at, end - at);
    if (dir.starts_with('/')) out.emplace_back(dir);  // relative folders are ignored, as the desktop does
    at = end + 1;
  }
  return out;
}

std::vector<DesktopEntry> find_entries(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::filesystem::path> listed;
  return search_entries(folders, read_entry, listed);
}

EntryCatalog::EntryCatalog(Reader reader) : reader_(std::move(reader)) {}

// The caller must hold the lock. The folder lists are compared in order, since another order can
// change which entry wins.
bool EntryCatalog::unchanged(const std::vector<std::filesystem::path>& folders) const {
  if (!read_ || recent_ || folders != data_folders_) return false;
  for (const auto& folder : folders_)
    if (entry_folder_modified(folder.path) != folder.modified) return false;
  return true;
}

std::vector<DesktopEntry> EntryCatalog::entries(const std::vector<std::filesystem::path>& folders) {
  std::lock_guard hold(lock_);
  if (unchanged(folders)) return entries_;
  // Taken before the search, so that a change made while it runs counts as recent.
  const auto started = std::filesystem::file_time_type::clock::now();
  std::vector<std::filesystem::path> listed;
  auto found = search_entries(folders, reader_, listed);
  // Every folder listed, and each data folder's "applications" folder even
  // when it is absent, so that one that appears is seen. A folder that
  // changes during the search has a time close to its start, and is read
  // again on the next look.
  std::vector<Folder> noted;
  // Also covers the data folders the search never reached because the entry count limit stopped
  // it; the loop below drops the repeats.
  for (const auto& folder : folders) listed.push_back(folder / "applications");
  for (const auto& path : listed) {
    if (std::any_of(noted.begin(), noted.end(), [&](const Folder& seen) { return seen.path == path; })) continue;
    noted.push_back({path, entry_folder_modified(path)});
  }
  recent_ = std::any_of(noted.begin(), noted.end(), [&](const Folder& folder) {
    // For a search started at 12:00:10, a folder changed at 12:00:09 is recent and one changed at
    // 12:00:08 is not. An absent folder has no time and never counts.
    return folder.modified && *folder.modified > started - kRecentChange;
  });
  read_ = true;
  data_folders_ = folders;
  folders_ = std::move(noted);
  entries_ = std::move(found);
  return entries_;
}

}  // namespace platform::window_system
