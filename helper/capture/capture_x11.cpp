#include "helper/capture/capture_x11.hpp"

#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/window_system/x11_desktop.hpp"

namespace computer_use_helper::capture_x11 {

namespace x11 = platform::window_system::x11;

namespace {

class X11CaptureStream final : public capture_source::CaptureStream {
 public:
  X11CaptureStream(std::string display, std::uint32_t window, capture_state::CapturePixelSize size,
                   capture_source::CaptureSource::OnSample on_sample,
                   capture_source::CaptureSource::OnStopped on_stopped)
      : display_(std::move(display)),
        window_(window),
        size_(size),
        on_sample_(std::move(on_sample)),
        on_stopped_(std::move(on_stopped)) {
    thread_ = std::thread([this] { run(); });
  }
  ~X11CaptureStream() override { stop(); }

  void stop() override {
    {
      std::lock_guard hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void run() {
    // The connection and its segment live on this thread, as long as the
    // stream does.
    x11::WindowReader reader(display_, window_);
    auto next = std::chrono::steady_clock::now();
    std::unique_lock hold(lock_);
    while (!stopping_) {
      hold.unlock();
      const auto ended = read_once(reader);
      hold.lock();
      if (ended) {
        hold.unlock();
        on_stopped_(*ended);
        return;
      }
      next += capture_source::kStreamInterval;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;  // a slow read does not bunch the next ones
      if (wake_.wait_until(hold, next, [this] { return stopping_; })) return;
    }
  }

  // Reads and delivers one frame; the error that ends the stream, if any.
  std::optional<capture_state::CaptureError> read_once(x11::WindowReader& reader) {
    x11::WindowFrame frame;
    auto read = reader.read(frame);
    if (!read)
      return capture_state::CaptureError{capture_state::CaptureError::Domain::stream,
                                         capture_state::capture_codes::kConnectionInterrupted};
    if (*read) {
      switch (**read) {
        case x11::WindowReadFailure::gone:
          return capture_state::CaptureError{capture_state::CaptureError::Domain::stream,
                                             capture_state::capture_codes::kNoCaptureSource};
        case x11::WindowReadFailure::not_viewable:
          return std::nullopt;  // nothing to show while it is unmapped
        case x11::WindowReadFailure::unreadable:
          return capture_state::CaptureError{capture_state::CaptureError::Domain::other, kWindowUnreadable};
      }
    }
    // The stream's size was taken from the window's size; a window that grew
    // or shrank since is fitted into it with its aspect kept.
    const auto fitted =
        capture_state::computer_capture_pixel_size(frame.width, frame.height, 1, std::max(size_.width, size_.height));
    capture_source::CaptureSample sample;
    sample.image.width = fitted.width;
    sample.image.height = fitted.height;
    if (fitted.width == frame.width && fitted.height == frame.height) {
      // Already the stream's size: the frame is handed over as it was read,
      // its pixels untouched until someone looks at them.
      sample.image.bgra = std::move(frame.bgra);
    } else {
      x11::WindowPixels scaled;
      x11::scale_pixels_into(frame.bgra->data(), frame.width, frame.height, fitted.width, fitted.height, scaled);
      frame.bgra.reset();
      sample.image.bgra = std::make_shared<const capture_preview::CapturePixels>(std::move(scaled.bgra));
    }
    on_sample_(sample);
    return std::nullopt;
  }

  std::string display_;
  std::uint32_t window_;
  capture_state::CapturePixelSize size_;
  capture_source::CaptureSource::OnSample on_sample_;
  capture_source::CaptureSource::OnStopped on_stopped_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

X11CaptureSource::X11CaptureSource(std::shared_ptr<platform::window_system::WindowSystem> windows,
                                   std::string display)
    : windows_(std::move(windows)), display_(std::move(display)) {}

std::optional<capture_source::CaptureApplication> X11CaptureSource::application(std::uint32_t window) {
  auto listed = windows_->windows();
  if (!listed) return std::nullopt;
  for (const auto& row : *listed) {
    if (row.number != window) continue;
    if (!row.owner) return std::nullopt;
    // The application names a window's application by its desktop entry, as
    // its window system does; one without an entry by its application id.
    for (const auto& running : windows_->running())
      if (running.pid == *row.owner)
        return capture_source::CaptureApplication{
            running.pid,
            running.entry ? platform::window_system::entry_identifier(*running.entry) : running.application_id};
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<bool> X11CaptureSource::listed(std::uint32_t window, std::int32_t pid) {
  auto listed = windows_->windows();
  if (!listed) return std::nullopt;
  for (const auto& row : *listed)
    if (row.number == window && row.owner == pid) return true;
  return false;
}

bool X11CaptureSource::terminated(std::int32_t pid) {
  return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
}

// X has no hidden applications: an unmapped window shows as off screen.
bool X11CaptureSource::hidden(std::int32_t) { return false; }

std::variant<capture_source::CaptureContent, capture_state::CaptureError> X11CaptureSource::content(
    std::uint32_t window, std::int32_t pid) {
  auto listed = windows_->windows();
  if (!listed)
    return capture_state::CaptureError{capture_state::CaptureError::Domain::stream,
                                       capture_state::capture_codes::kNoWindowList};
  for (const auto& row : *listed)
    if (row.number == window && row.owner == pid)
      return capture_source::CaptureContent{true, row.on_screen, row.bounds.width, row.bounds.height, 1};
  return capture_source::CaptureContent{};
}

std::variant<std::unique_ptr<capture_source::CaptureStream>, capture_state::CaptureError> X11CaptureSource::start(
    std::uint32_t window, capture_state::CapturePixelSize size, OnSample on_sample, OnStopped on_stopped) {
  if (display_.empty())
    return capture_state::CaptureError{capture_state::CaptureError::Domain::stream,
                                       capture_state::capture_codes::kFailedToStart};
  return std::unique_ptr<capture_source::CaptureStream>(
      std::make_unique<X11CaptureStream>(display_, window, size, std::move(on_sample), std::move(on_stopped)));
}

}  // namespace computer_use_helper::capture_x11
