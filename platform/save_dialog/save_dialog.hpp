// The native save dialog: a title and a proposed name, no filters, no starting
// folder, no owner window. The caller (a blocking worker) waits for the user's
// answer without a time limit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace platform::save_dialog {

struct SaveRequest {
  std::string title;
  std::string proposed_name;  // shown ready to be edited
  bool operator==(const SaveRequest&) const = default;
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // The chosen file-system path, or none when the user cancelled. Fails when the
  // chosen location is not a file-system path (the host's text).
  virtual support::Result<std::optional<std::filesystem::path>> ask(const SaveRequest& request) = 0;
  // The folder chooser beside it, with a title only: the chosen folder's
  // location as the host gives it (a URL), or none when the user cancelled.
  virtual support::Result<std::optional<std::string>> ask_folder(const std::string& title) = 0;
};

}  // namespace platform::save_dialog
