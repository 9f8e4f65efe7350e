// A scripted save dialog for tests.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/save_dialog/save_dialog.hpp"

namespace platform::save_dialog {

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
  // Folder choosers: the scripted locations in order, else "cancelled".
  void push_folder(support::Result<std::optional<std::string>> answer) {
    std::lock_guard lock(mutex_);
    folder_answers_.push_back(std::move(answer));
  }
  std::vector<std::string> folder_requests() const {
    std::lock_guard lock(mutex_);
    return folder_requests_;
  }
  support::Result<std::optional<std::string>> ask_folder(const std::string& title) override {
    std::lock_guard lock(mutex_);
    folder_requests_.push_back(title);
    if (folder_answers_.empty()) return std::optional<std::string>{};
    auto answer = std::move(folder_answers_.front());
    folder_answers_.pop_front();
    return answer;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<SaveRequest> requests_;
  std::deque<support::Result<std::optional<std::string>>> folder_answers_;
  std::vector<std::string> folder_requests_;
};

}  // namespace platform::save_dialog
