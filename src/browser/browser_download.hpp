// Downloads of panel pages: the file name a download is saved under, the
// folder it lands in, the name reserved for it there, and the staging that
// keeps the engine's writes away from that folder until the file is whole.
//
// The engine writes a download (and whatever intermediate files it makes
// beside it) into a folder of its own, 0700 and made afresh, inside the
// application's staging folder, so that no link planted at a name it writes
// through can take its bytes anywhere. The name the download ends under in the
// downloads folder is reserved meanwhile as an empty file; once the download
// succeeds, the file (0600) is moved there without replacing anything. Failed
// or cancelled, its reservation is given up. Either way its staging folder is
// removed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace browser_panel {

// The file name a download from `url` is saved under: never empty, at most
// 180 characters, without NUL, "/", "\" or characters that show nothing: the
// format characters (Unicode's category Cf: the bidirectional controls, which
// would show the name in another order than it has, the zero-width space,
// joiners and byte order mark, tags) and the other default ignorable ones
// (variation selectors, the Hangul fillers), which would hide a difference
// between two names that look alike.
std::string download_name(std::string_view url);

// Reserves a free path in `folder` for `name`: the name itself, else
// "stem (n).ext" for n = 2 to 999, each created exclusively as an empty 0600
// file, so two downloads never share a path and nothing is replaced. None when
// every name is taken or the folder refuses.
std::optional<std::filesystem::path> unique_path(const std::filesystem::path& folder, std::string_view name);

// The user's Downloads folder: $XDG_DOWNLOAD_DIR or the desktop's
// user-dirs.dirs entry of that name, else `home`/Downloads when it is a folder,
// else a folder of this user's that nobody else may enter or make first:
// "orvella-downloads" (made 0700 when missing) in $XDG_RUNTIME_DIR when that
// is a folder of this user's with mode 0700, else "orvella-downloads-<uid>-"
// and six random characters in the system temporary folder, made afresh
// (mkdtemp) once per process and temporary folder and kept while it stays this
// user's. Errors: the temporary folder is unknown or no folder can be made in
// it.
support::Result<std::filesystem::path> downloads_folder(const std::filesystem::path& home);

// The downloads under way of one panel, staged in `staging_root` (made 0700
// when missing; its parent is made when missing).
class Downloads {
 public:
  explicit Downloads(std::filesystem::path staging_root);

  struct Started {
    std::filesystem::path destination;  // the name reserved in the downloads folder
    std::filesystem::path engine_file;  // where the engine writes the download
  };
  // Reserves a name for `name` in `folder` (unique_path) and makes the
  // download's staging folder. Errors: no free name, or no staging folder (the
  // reservation is then given up).
  support::Result<Started> start(const std::filesystem::path& folder, std::string_view name);

  // Whether `engine_file` is a download of these that has not finished.
  bool owns(const std::string& engine_file) const;

  struct Finished {
    std::filesystem::path path;  // where the file is; for a failure, the name it was to take
    bool success = false;
  };
  // The engine is done with `engine_file` (owns() holds). Successful, the file
  // is made 0600 and moved to its reserved name, or to the first free name of
  // unique_path's when that one was taken meanwhile; a file that cannot be
  // placed is a failure. A failure gives the reservation up. The staging folder
  // is removed in every case. File work: not for the main thread.
  Finished finish(const std::string& engine_file, bool success);

 private:
  struct Pending {
    std::filesystem::path folder;
    std::string name;      // the download's file name
    std::string reserved;  // the name reserved for it in `folder`
    dev_t device = 0;      // the reservation's file, to know it again
    ino_t inode = 0;
    std::filesystem::path staging;
  };
  support::Result<std::filesystem::path> place(const Pending& pending) const;

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::string, Pending> pending_;  // by engine file
};

}  // namespace browser_panel
