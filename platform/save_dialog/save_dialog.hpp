// The native save dialog: a title and a proposed name, no filters, no starting
// folder, no owner window. The host backend presents it on the main thread; the
// caller (a blocking worker) waits for the user's answer without a time limit.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace host {
class App;
}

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
};

// The application's own dialog: the host presents it (App::ask_save_location) and
// the chosen location, a file URL, becomes the path. A location that names no
// file on disk fails with the host's text. Ask from a worker thread.
class HostSaveDialog final : public SaveDialog {
 public:
  explicit HostSaveDialog(std::weak_ptr<host::App> app) : app_(std::move(app)) {}
  support::Result<std::optional<std::filesystem::path>> ask(const SaveRequest& request) override;

 private:
  std::weak_ptr<host::App> app_;
};

// A chosen location as a path: a local "file:" URL, percent-decoded; anything else fails.
support::Result<std::filesystem::path> location_path(const std::string& location);

// Answers what the test scripted, in order, and records every request. With no
// answer scripted it answers "cancelled".
class FakeSaveDialog final : public SaveDialog {
 public:
  using Answer = support::Result<std::optional<std::filesystem::path>>;

  void push(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::vector<SaveRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  Answer ask(const SaveRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (answers_.empty()) return std::optional<std::filesystem::path>{};
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<SaveRequest> requests_;
};

}  // namespace platform::save_dialog
