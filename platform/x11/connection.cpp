#include "platform/x11/connection.hpp"

#include <mutex>
#include <vector>

// Xlib's macros (Status, None, Bool) come last and stay in this source: it
// builds outside the unity batches.
#include <X11/Xlib.h>

namespace platform::x11 {

namespace {

std::atomic<std::uint64_t> connections_opened{0};

// The handlers every section shares, and the ones they stand in for.
std::mutex handlers_lock;  // only around installing and putting back
int sections_open = 0;     // under handlers_lock
std::atomic<XErrorHandler> outer_error_handler{nullptr};
std::atomic<XIOErrorHandler> outer_io_handler{nullptr};

// The calling thread's innermost section.
thread_local ErrorSection* innermost_section = nullptr;

ErrorSection* section_of(Display* display) {
  for (ErrorSection* section = innermost_section; section != nullptr; section = section->outer())
    if (section->display() == display) return section;
  return nullptr;
}

int record_error(Display* display, XErrorEvent* event) {
  if (ErrorSection* section = section_of(display)) {
    section->record({event->error_code, event->request_code, event->minor_code, event->resourceid, event->serial});
    return 0;
  }
  const auto outer = outer_error_handler.load();
  return outer != nullptr ? outer(display, event) : 0;
}

// A section's connection that breaks is noted and left to the connection's
// exit handler; any other goes to the handler that was in place before.
int record_io_error(Display* display) {
  if (ErrorSection* section = section_of(display)) {
    section->record_broken();
    return 0;
  }
  const auto outer = outer_io_handler.load();
  return outer != nullptr ? outer(display) : 0;
}

// Broken connections, kept to the process's end: Xlib may not touch one
// again, so it can be neither closed nor freed, and it stays reachable here.
std::mutex abandoned_lock;

void abandon(Display* display) {
  static auto* const abandoned = new std::vector<Display*>;
  std::lock_guard hold(abandoned_lock);
  abandoned->push_back(display);
}

}  // namespace

Connection::Connection(std::string display) : name_(std::move(display)) {}

Connection::~Connection() {
  if (display_ == nullptr) return;
  if (broken()) {
    abandon(display_);
    return;
  }
  ErrorSection section(display_);
  XCloseDisplay(display_);
  section.closed();
}

support::Result<_XDisplay*> Connection::open() {
  if (display_ != nullptr && !broken()) return display_;
  // A broken connection is abandoned as it is (see the header).
  if (display_ != nullptr) abandon(display_);
  display_ = nullptr;
  Display* display = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
  if (display == nullptr) {
    if (name_.empty()) return support::fail("no X display is set (DISPLAY)");
    return support::fail("the X display " + name_ + " cannot be opened");
  }
  connections_opened.fetch_add(1);
  ++generation_;
  broken_.store(false);
  XSetIOErrorExitHandler(display, &Connection::mark_broken, this);
  display_ = display;
  return display_;
}

_XDisplay* Connection::display() const { return broken() ? nullptr : display_; }

std::uint64_t Connection::opened_in_process() { return connections_opened.load(); }

void Connection::mark_broken(_XDisplay*, void* connection) {
  static_cast<Connection*>(connection)->broken_.store(true);
}

ErrorSection::ErrorSection(_XDisplay* display, Observer observer)
    : display_(display), observer_(std::move(observer)), outer_(innermost_section) {
  {
    std::lock_guard hold(handlers_lock);
    if (sections_open++ == 0) {
      outer_error_handler.store(XSetErrorHandler(record_error));
      outer_io_handler.store(XSetIOErrorHandler(record_io_error));
    }
  }
  innermost_section = this;
}

bool all_answered(_XDisplay* display) { return LastKnownRequestProcessed(display) + 1 == NextRequest(display); }

ErrorSection::~ErrorSection() {
  // A section whose last request has been answered has every error of its
  // requests in already.
  if (!broken_ && display_ != nullptr && !all_answered(display_)) XSync(display_, False);
  innermost_section = outer_;
  std::lock_guard hold(handlers_lock);
  if (--sections_open == 0) {
    // Put back what was there, unless somebody replaced the shared handler
    // meanwhile: theirs then stays.
    if (const auto found = XSetErrorHandler(outer_error_handler.load()); found != record_error) XSetErrorHandler(found);
    if (const auto found = XSetIOErrorHandler(outer_io_handler.load()); found != record_io_error)
      XSetIOErrorHandler(found);
  }
}

bool ErrorSection::sync() {
  if (!broken_ && display_ != nullptr) XSync(display_, False);
  const bool clean = count_ == synced_;
  synced_ = count_;
  return clean && !broken_;
}

void ErrorSection::record(const Error& error) {
  ++count_;
  if (errors_.size() < kErrorsKept) errors_.push_back(error);
  if (observer_) observer_(error);
}

}  // namespace platform::x11
