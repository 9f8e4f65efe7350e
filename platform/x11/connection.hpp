// The X connections of this program and the one way their errors are caught.
//
// A `Connection` is one kept connection to an X display, owned by one thread
// (the thread that uses it, or one lock that every user holds): opened on
// first use, kept open, and opened again on the next use after it broke. A
// connection that breaks is marked broken by Xlib's exit handler, which
// returns instead of ending the process; Xlib may not touch a broken
// connection again, so it is left as it is, never closed.
//
// An `ErrorSection` catches the X errors of the requests its thread makes on
// one display while the section lives, in place of Xlib's process-wide
// handlers, which would end the process. Every section of the process shares
// one handler: the first section to open installs it (keeping the handlers it
// found), the last to close puts them back, and one process-wide lock is held
// only while doing so. The handler records an error in the calling thread's
// innermost section for that display; errors of other threads or displays go
// to the handler that was in place before. `sync` waits for the server's
// answers and says whether any request since the previous sync failed; the
// section's end syncs once more, unless its last request is answered already
// (every error before that answer has come in with it). A connection that
// breaks during a section shows as `broken()`.
//
// This header does not include Xlib: displays are `_XDisplay*` (Xlib's
// `Display`), windows and atoms its `unsigned long` ids.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/result.hpp"

struct _XDisplay;

namespace platform::x11 {

using WindowId = unsigned long;
using AtomId = unsigned long;

// One X error as the server reported it.
struct Error {
  int code = 0;     // the error code (BadWindow, BadAccess, …)
  int request = 0;  // the major opcode of the failed request
  int minor = 0;    // its minor opcode
  unsigned long resource = 0;
  unsigned long serial = 0;
};

class Connection {
 public:
  // `display` is the display's name (":N"); empty takes $DISPLAY.
  explicit Connection(std::string display);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The open connection: the kept one, or one opened now when there is none
  // yet or the last one broke. Fails when the display cannot be opened.
  support::Result<_XDisplay*> open();
  // The kept connection as it is: none before the first open and once it broke.
  _XDisplay* display() const;
  // Whether the kept connection broke since it was opened.
  bool broken() const { return broken_.load(); }
  // How many connections this one has opened (1 for the first, 2 after one
  // reopening, …): what was read on an earlier one (atoms, images) is stale.
  std::uint64_t generation() const { return generation_; }
  const std::string& name() const { return name_; }

  // How many X connections this process opened through `Connection`.
  static std::uint64_t opened_in_process();

 private:
  static void mark_broken(_XDisplay*, void* connection);

  std::string name_;
  _XDisplay* display_ = nullptr;
  std::atomic<bool> broken_{false};
  std::uint64_t generation_ = 0;
};

// Whether the server has answered every request sent on `display` (the last
// one was a sync or had a reply): every error of those requests is in then.
bool all_answered(_XDisplay* display);

class ErrorSection {
 public:
  // Called on the section's thread for every error recorded, in order.
  using Observer = std::function<void(const Error&)>;

  explicit ErrorSection(_XDisplay* display, Observer observer = {});
  // Syncs (unless the connection broke) and lets the shared handler go.
  ~ErrorSection();
  ErrorSection(const ErrorSection&) = delete;
  ErrorSection& operator=(const ErrorSection&) = delete;

  // Sends every queued request and waits for the answers: true when none of
  // the requests since the previous sync (or the section's start) failed and
  // the connection holds.
  bool sync();
  // Every error recorded so far, the first kErrorsKept of them.
  static constexpr std::size_t kErrorsKept = 64;
  const std::vector<Error>& errors() const { return errors_; }
  std::size_t error_count() const { return count_; }
  // Whether the connection broke during the section.
  bool broken() const { return broken_; }
  _XDisplay* display() const { return display_; }

  // The shared handler's entries (Xlib calls them on the failing thread).
  void record(const Error& error);
  void record_broken() { broken_ = true; }
  // The display was closed inside the section: nothing is left to sync.
  void closed() { display_ = nullptr; }
  ErrorSection* outer() const { return outer_; }

 private:
  _XDisplay* display_;
  Observer observer_;
  ErrorSection* outer_;
  std::vector<Error> errors_;
  std::size_t count_ = 0;
  std::size_t synced_ = 0;
  bool broken_ = false;
};

}  // namespace platform::x11
