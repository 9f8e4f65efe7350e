// The start-up status that the sign-in window reads: the phase the application
// has reached, the message to show, whether a retry is offered and, while a
// workspace question is pending, that question.
//
// `Startup` is one managed record with two locks, always taken in this order:
// the status lock, then the question lock. A lock whose holder ended by an
// exception is poisoned for good: reads then answer "Startup status is
// unavailable" (or "Workspace selection is unavailable"), and the phase changes
// do nothing. No event announces a change; the page asks again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace startup_status {

// The order matters: `stage` applies up to `failed`; after that only `closing`.
enum class Phase {
  signIn,
  choosingWorkspace,
  openingStorage,
  awaitingKeychain,
  startingService,
  ready,
  failed,
  closing,
  closeFailed,
};
BOOST_DESCRIBE_ENUM(Phase, signIn, choosingWorkspace, openingStorage, awaitingKeychain, startingService, ready, failed,
                    closing, closeFailed)

struct Workspace {
  std::string id;
  bool current_exists = false;
};
BOOST_DESCRIBE_STRUCT(Workspace, (), (id, current_exists))

struct Status {
  Phase phase = Phase::openingStorage;
  std::optional<std::string> error;
  bool can_retry = false;
  std::optional<Workspace> workspace;
};
BOOST_DESCRIBE_STRUCT(Status, (), (phase, error, can_retry, workspace))

inline constexpr std::string_view kUnavailable = "Startup status is unavailable";
inline constexpr std::string_view kSelectionUnavailable = "Workspace selection is unavailable";
inline constexpr std::string_view kNotWaiting = "The workspace is no longer waiting for a selection";
inline constexpr std::string_view kAlreadyPending = "A workspace selection is already pending";
inline constexpr std::string_view kExpired = "This workspace selection has expired. Use the current window.";
inline constexpr std::string_view kInterrupted = "Workspace selection was interrupted";
inline constexpr std::string_view kCanceled = "Workspace startup has been canceled";
inline constexpr std::string_view kCannotRetry = "Orvella is already starting or needs to be restarted";
inline constexpr std::string_view kRestartToRestore = "Restart Orvella to finish restoring your workspace";

// The answer to the workspace question: the current workspace or the previous one.
enum class Choice { current, previous };
BOOST_DESCRIBE_ENUM(Choice, current, previous)

// A mutex that remembers a holder leaving by an exception.
class PoisonLock {
 public:
  class Guard {
   public:
    explicit Guard(PoisonLock& lock);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return poisoned_; }

   private:
    PoisonLock& lock_;
    int exceptions_;
    bool poisoned_;
  };

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

class Startup {
 public:
  // `start` runs the start-up task again after a retryable failure (the
  // application's set-up gives it; without one a retry only resets the record).
  explicit Startup(std::function<void(std::shared_ptr<host::App>)> start = {}) : start_(std::move(start)) {}
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  void stage(Phase phase);
  void fail(std::string message, bool can_retry);
  void close_failed(std::string message);
  support::Status retry();
  // Asks the workspace question; the receiving end gets the user's choice, or
  // ends with "sender dropped" when the question is withdrawn.
  support::Result<runtime::OneshotReceiver<Choice>> choose(std::string revision, std::string volume_key,
                                                           bool current_exists, std::optional<std::string> notice);
  support::Status answer(const std::string& request_id, const std::string& revision, Choice choice);
  support::Result<Status> status();
  support::Status opening();
  // Starts the start-up task again (see the constructor).
  void start_again(std::shared_ptr<host::App> app) const {
    if (start_) start_(std::move(app));
  }

 private:
  struct Pending {
    std::string request_id;
    std::string revision;
    std::string volume_key;
    runtime::OneshotSender<Choice> reply;
  };
  // Under the status lock: drops the pending question (its asker sees the
  // channel closed) unless the question lock is poisoned.
  void withdraw_question();

  std::function<void(std::shared_ptr<host::App>)> start_;
  PoisonLock status_lock_;
  Status status_;
  PoisonLock question_lock_;
  std::optional<Pending> pending_;
};

// ---- commands of the sign-in window ----

// The managed record's status.
support::Result<Status> get_startup_status(host::App& app);
// A new start after a retryable failure, or the storage close and a restart
// after a failed close. When it restarts the process it never answers.
runtime::Task<support::Status> retry_startup(host::App& app);

}  // namespace startup_status
