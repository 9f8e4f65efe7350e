// One account's dictation files under the dictation root: a folder named by the
// SHA-256 of the account identifier (64 lower-case hexadecimal digits) holding
// "preferences.json", the index "recordings.json" (newest first, at most 20)
// and one "<id>.wav" per saved recording, with ".pending-<token>.wav" for a
// take being recorded. Folders are 0700 and files 0600; no path that is a
// symbolic link is followed or written through; every read is bounded; files
// are replaced atomically (flushed before the rename, the folder after). The
// store caches nothing: every operation reads or writes its files. Main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/dictation/dictation_engine_records.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

namespace dictation_engine {

namespace fs = std::filesystem;

inline constexpr std::string_view kDirectoryUnavailable = "The private dictation directory is unavailable.";
inline constexpr std::string_view kFileInvalid = "A saved dictation file is invalid.";
inline constexpr std::string_view kFileTooLarge = "A saved dictation file is too large.";
inline constexpr std::string_view kCouldNotSave = "Could not save private dictation data.";
inline constexpr std::string_view kCouldNotFinish = "Could not finish saving dictation data.";
inline constexpr std::string_view kSettingsChanged = "Dictation settings changed. Refresh before saving again.";
inline constexpr std::string_view kIndexInvalid = "The recent dictation index is invalid. Clear it to start again.";
inline constexpr std::string_view kInvalidTake = "Invalid dictation take.";
inline constexpr std::string_view kCouldNotPrepare = "Could not prepare a private recording.";
inline constexpr std::string_view kUnsafeDiscard =
    "An interrupted recording could not be safely removed. Clear recordings to retry.";
inline constexpr std::string_view kDiscardFailed =
    "An interrupted recording could not be removed. Clear recordings to retry.";
inline constexpr std::string_view kInvalidWav = "This recording could not be saved as a valid WAV file.";
inline constexpr std::string_view kOlderNotRemoved =
    "The new recording was saved, but an older recording could not be removed. Clear recordings before recording "
    "again.";
inline constexpr std::string_view kRecordingGone = "This recording is no longer available.";

class DictationStore {
 public:
  // The largest WAV recording kept, in bytes.
  static constexpr std::size_t maximumClip = 16'777'216;
  static constexpr std::size_t maximumPreferences = 24'000;
  static constexpr std::size_t maximumIndex = 2'097'152;
  static constexpr std::size_t maximumRecords = 20;

  // The store of `account` under `root`: the account is checked
  // (dictationAccount) and the folders verified; nothing is created.
  static support::Result<DictationStore> open(fs::path root, std::string_view account,
                                              std::shared_ptr<support::Clock> clock);

  const fs::path& base() const { return base_; }
  const fs::path& root() const { return root_; }

  // The saved preferences (validated), or the defaults while none are saved.
  support::Result<DictationPreferences> preferences() const;
  // The SHA-256 (hexadecimal) of the preferences' compact sorted JSON.
  static std::string revision(const DictationPreferences& preferences);
  // Saves `preferences` when `revision` is that of the saved ones (of the
  // defaults while none are saved) and they pass `validated`.
  support::Status save(const DictationPreferences& preferences, std::string_view revision) const;
  // The index, newest first; an index that breaks a rule is kIndexInvalid.
  support::Result<std::vector<DictationRecord>> records() const;
  // A new empty pending recording for the take `token` (a UUID).
  support::Result<fs::path> temporary(std::string_view token) const;
  // Removes a pending recording; the message when it cannot, else nothing.
  std::optional<std::string> discard(const std::optional<fs::path>& location) const;
  // Removes temporaries and WAV files that the index does not list.
  support::Status cleanup() const;
  // Saves the pending recording at `url` as the newest record; its id.
  support::Result<std::string> append(const fs::path& url, std::string_view token, std::string_view text,
                                      double duration, const DictationPreferences& preferences) const;
  // The WAV bytes of the recording `id`: kFileInvalid for a file that has a
  // second name (a hard link) or does not begin with a RIFF/WAVE header.
  support::Result<std::string> audio(std::string_view id) const;
  // Removes the recording `id`, or every recording without an id.
  support::Status remove(const std::optional<std::string>& id) const;

  // Whether `name` is one of the store's temporary names (".pending-<UUID>.wav",
  // ".write-<UUID>").
  static bool temporaryName(std::string_view name);

 private:
  DictationStore(fs::path base, fs::path root, std::shared_ptr<support::Clock> clock)
      : base_(std::move(base)), root_(std::move(root)), clock_(std::move(clock)) {}

  support::Status verify() const;
  support::Status directory() const;
  // The bytes of the regular file at `location` (none when nothing is there),
  // at most `maximum`; with `one_link`, a file with a second name is invalid.
  support::Result<std::optional<std::string>> read(const fs::path& location, std::size_t maximum,
                                                   bool one_link = false) const;
  support::Status write(std::string_view bytes, const fs::path& to) const;
  support::Result<std::vector<std::string>> listing() const;

  fs::path base_;
  fs::path root_;
  std::shared_ptr<support::Clock> clock_;
};

// The compact JSON, keys sorted, that the store writes and digests.
std::string store_json(const Json& value);

}  // namespace dictation_engine
