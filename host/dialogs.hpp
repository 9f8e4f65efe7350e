// Native dialogs as the core asks for them: what a save dialog shows, and the
// one answer the user gives.
//
// `App::ask_save_location` posts the request to the main thread, where the
// App's presenter (set by tests that answer like a user) or else the backend
// answers once; the asking worker waits without a time limit, since the wait
// is the user's. The headless backend has no screen and cancels every save
// dialog; WebKitGTK shows GTK's file chooser and `GtkMessageDialog`s with no
// parent, closing a message dialog answering false.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace host {

// A save dialog: a title and a proposed file name; no filters, no starting
// folder, no owner window.
struct SaveDialogRequest {
  std::string title = {};
  std::string proposed_name = {};  // shown ready to be edited
};

// The one answer of a presented save dialog: the chosen location as a URL (a
// file URL for a file on disk), or none when the user cancelled. Only the first
// answer counts; destroyed unanswered, it answers "cancelled".
class SaveDialogAnswer {
 public:
  struct Wait;
  explicit SaveDialogAnswer(std::shared_ptr<Wait> wait);
  SaveDialogAnswer(SaveDialogAnswer&&) noexcept = default;
  SaveDialogAnswer& operator=(SaveDialogAnswer&& other) noexcept;
  SaveDialogAnswer(const SaveDialogAnswer&) = delete;
  SaveDialogAnswer& operator=(const SaveDialogAnswer&) = delete;
  ~SaveDialogAnswer();
  void operator()(std::optional<std::string> location);

 private:
  std::shared_ptr<Wait> wait_;
};

// A folder chooser: a title only (no starting folder, no filters, no owner
// window, the chooser's own default on making folders). Answered like a save
// dialog: the chosen folder as a URL, or none when cancelled.
struct FolderDialogRequest {
  std::string title = {};
};
using FolderDialogAnswer = SaveDialogAnswer;

// A message dialog with one or two buttons, attached to no window.
enum class MessageKind { info, warning, error };

struct MessageDialogRequest {
  MessageKind kind = MessageKind::info;
  std::string title = {};
  std::string message = {};
  std::string ok_label = "OK";                   // the confirming (default) button
  std::optional<std::string> cancel_label = {};  // the cancelling button, when there is one
};

// The user's answer, once: true for the confirming button; false for the
// cancelling one or a dismissed dialog.
using MessageDialogAnswer = std::function<void(bool confirmed)>;

}  // namespace host
