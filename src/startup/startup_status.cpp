/*
 * Holds one start-up record that the application writes and the sign-in window polls, with at most
 * one workspace question beside it. The asker calls choose and waits on the receiver it returns;
 * answer puts the phase back to openingStorage and sends the choice to that receiver, and opening
 * then tells whether the start is still wanted. An accepted stage, fail or close_failed withdraws
 * an open question, which ends the wait. retry_startup picks between a new start and a storage
 * close with a restart by the phase it reads.
 */
#include "src/startup/startup_status.hpp"

#include <chrono>
#include <exception>

#include "host/app.hpp"
#include "src/service/init_progress.hpp"
#include "src/guards/profile.hpp"
#include "src/guards/quit_phase.hpp"
#include "support/crypto.hpp"

namespace startup_status {

// Stores how many exceptions are in flight at entry, so a guard made during unwinding starts at 1
// and poisons the lock only if the count reaches 2.
PoisonLock::Guard::Guard(PoisonLock& lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {
  lock_.mutex_.lock();
  poisoned_ = lock_.poisoned_;
}

PoisonLock::Guard::~Guard() {
  if (std::uncaught_exceptions() > exceptions_) lock_.poisoned_ = true;
  lock_.mutex_.unlock();
}

void Startup::withdraw_question() {
  PoisonLock::Guard question(question_lock_);
  if (!question.poisoned()) pending_.reset();
}

void Startup::stage(Phase phase) {
  PoisonLock::Guard guard(status_lock_);
  if (guard.poisoned()) return;
  // Relies on the order of Phase: a late ready is dropped once the phase is closing or
  // closeFailed, while closing is accepted from any phase.
  if (phase != Phase::closing && status_.phase > Phase::failed) return;
  withdraw_question();
  status_ = Status{.phase = phase, .error = std::nullopt, .can_retry = false, .workspace = std::nullopt};
}

void Startup::fail(std::string message, bool can_retry) {
  PoisonLock::Guard guard(status_lock_);
  if (guard.poisoned() || status_.phase > Phase::failed) return;
  withdraw_question();
  status_ =
      Status{.phase = Phase::failed, .error = std::move(message), .can_retry = can_retry, .workspace = std::nullopt};
}

// Has no phase check, since a failed close has to replace closing. can_retry is true for the page,
// but retry refuses this phase; retry_startup handles it by closing the storage again.
void Startup::close_failed(std::string message) {
  PoisonLock::Guard guard(status_lock_);
  if (guard.poisoned()) return;
  withdraw_question();
  status_ =
      Status{.phase = Phase::closeFailed, .error = std::move(message), .can_retry = true, .workspace = std::nullopt};
}

support::Status Startup::retry() {
  PoisonLock::Guard guard(status_lock_);
  if (guard.poisoned()) return support::fail(std::string(kUnavailable));
  if (status_.phase != Phase::failed || !status_.can_retry) return support::fail(std::string(kCannotRetry));
  withdraw_question();
  // The default Status is openingStorage without an error, so a second retry is refused with
  // kCannotRetry.
  status_ = Status{};
  return support::ok();
}

support::Result<runtime::OneshotReceiver<Choice>> Startup::choose(std::string revision, std::string volume_key,
                                                                  bool current_exists,
                                                                  std::optional<std::string> notice) {
  PoisonLock::Guard guard(status_lock_);
  if (guard.poisoned()) return support::fail(std::string(kUnavailable));
  if (status_.phase != Phase::openingStorage) return support::fail(std::string(kNotWaiting));
  PoisonLock::Guard question(question_lock_);
  if (question.poisoned()) return support::fail(std::string(kSelectionUnavailable));
  if (pending_) return support::fail(std::string(kAlreadyPending));
  auto [tx, rx] = runtime::oneshot<Choice>();
  auto id = support::crypto::uuid_v4();
  // The id is copied here and moved into the status below; answer accepts only a reply that
  // carries it.
  pending_.emplace(Pending{id, std::move(revision), std::move(volume_key), std::move(tx)});
  status_ = Status{.phase = Phase::choosingWorkspace,
                   .error = std::move(notice),
                   .can_retry = false,
                   .workspace = Workspace{std::move(id), current_exists}};
  return std::move(rx);
}

support::Status Startup::answer(const std::string& request_id, const std::string& revision, Choice choice) {
  PoisonLock::Guard guard(status_lock_);
  if (guard.poisoned()) return support::fail(std::string(kUnavailable));
  PoisonLock::Guard question(question_lock_);
  if (question.poisoned()) return support::fail(std::string(kSelectionUnavailable));
  const bool matches = status_.phase == Phase::choosingWorkspace && pending_ && pending_->request_id == request_id &&
                       pending_->revision == revision && !pending_->volume_key.empty();
  if (!matches) return support::fail(std::string(kExpired));
  // The sender is moved out before reset destroys it. The phase changes before the send, so an
  // asker that calls opening on receiving the choice finds openingStorage.
  auto reply = std::move(pending_->reply);
  pending_.reset();
  status_ = Status{};
  status_.phase = Phase::openingStorage;
  if (!reply.send(std::move(choice))) return support::fail(std::string(kInterrupted));
  return support::ok();
}

support::Result<Status> Startup::status() {
  PoisonLock::Guard guard(status_lock_);
  if (guard.poisoned()) return support::fail(std::string(kUnavailable));
  return status_;
}

support::Status Startup::opening() {
  auto current = status();
  if (!current) return std::unexpected(std::move(current).error());
  if (current->phase != Phase::openingStorage) return support::fail(std::string(kCanceled));
  return support::ok();
}

support::Result<Status> get_startup_status(host::App& app) {
  auto startup = TRY(app.state<Startup>());
  return startup->status();
}

runtime::Task<support::Status> retry_startup(host::App& app) {
  auto startup = app.state<Startup>();
  if (!startup) co_return std::unexpected(std::move(startup).error());
  auto current = (*startup)->status();
  if (!current) co_return std::unexpected(std::move(current).error());

  if (current->phase == Phase::closeFailed) {
    auto close = task_shutdown::close_storage(app);
    auto closed = co_await std::move(close);
    if (!closed) co_return closed;
    app.request_restart();
    // The process starts again; this call is never answered.
    auto forever = runtime::sleep_for(support::Clock::system(), std::chrono::hours(24 * 365));
    co_await std::move(forever);
    co_return support::ok();
  }

  if (private_storage::PROFILE.is_set() || app.try_state<init_progress::InitState>()) {
    co_return support::fail(std::string(kRestartToRestore));
  }
  // retry checks and resets under one lock, so of two calls that both read failed above only the
  // first reaches start_again.
  if (auto retried = (*startup)->retry(); !retried) co_return retried;
  (*startup)->start_again(app.shared_from_this());
  co_return support::ok();
}

}  // namespace startup_status
