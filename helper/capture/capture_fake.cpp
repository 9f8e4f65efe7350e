/*
 * Answers window queries from a scripted set of windows and runs streams that hand out
 * flat-coloured frames in place of real pixels. The source's `lock_` guards the script, the start
 * counter and the list of running streams. A stream enters that list in start() and leaves it in
 * stop(); the calls that drive the newest stream take the last entry. Inside a stream,
 * `deliver_lock_` is held across a sample callback and is taken before the stream's own `lock_`,
 * which covers the flags.
 */
#include "helper/capture/capture_fake.hpp"

#include <algorithm>
#include <cmath>

namespace computer_use_helper::capture_fake {

using support::fail;
using support::Result;

namespace {

constexpr std::size_t kFakeCaptureWindowLimit = 256;

Result<std::int64_t> fake_capture_integer(const nlohmann::json& object, const char* key, std::int64_t low,
                                          std::int64_t high) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer() || found->get<std::int64_t>() < low ||
      found->get<std::int64_t>() > high)
    return fail(std::string("\"") + key + "\" must be a whole number from " + std::to_string(low) + " to " +
                std::to_string(high));
  return found->get<std::int64_t>();
}

support::Status fake_capture_members(const nlohmann::json& object, std::string_view what,
                                     std::initializer_list<std::string_view> known) {
  if (!object.is_object()) return fail(std::string(what) + " must be an object");
  for (const auto& [key, value] : object.items())
    if (std::find(known.begin(), known.end(), key) == known.end())
      return fail(std::string(what) + " has the unknown member \"" + key + "\"");
  return support::ok();
}

Result<double> fake_capture_size(const nlohmann::json& object, const char* key, double fallback) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (!found->is_number() || !std::isfinite(found->get<double>()) || found->get<double>() <= 0 ||
      found->get<double>() > 100'000)
    return fail(std::string("\"") + key + "\" must be a number above 0 and at most 100000");
  return found->get<double>();
}

Result<bool> fake_capture_flag(const nlohmann::json& object, const char* key, bool fallback) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (!found->is_boolean()) return fail(std::string("\"") + key + "\" must be true or false");
  return found->get<bool>();
}

}  // namespace

// The four members of the world are all optional, so {} gives no windows and no failures.
// Duplicate window numbers are kept in their order; application() then answers from the first
// listed one.
Result<FakeCaptureWorld> parse_fake_capture(const nlohmann::json& value) {
  TRY_STATUS(fake_capture_members(value, "the capture world", {"windows", "contentError", "startError", "stopAfter"}));
  FakeCaptureWorld world;
  if (const auto windows = value.find("windows"); windows != value.end()) {
    if (!windows->is_array() || windows->size() > kFakeCaptureWindowLimit)
      return fail("\"windows\" must be a list of at most 256 windows");
    for (const auto& row : *windows) {
      TRY_STATUS(fake_capture_members(row, "a capture window", {"id", "pid", "bundle", "width", "height", "scale",
                                                               "onScreen", "listed", "hidden", "terminated"}));
      FakeCaptureWindow window;
      window.id = static_cast<std::uint32_t>(TRY(fake_capture_integer(row, "id", 1, UINT32_MAX)));
      window.pid = static_cast<std::int32_t>(TRY(fake_capture_integer(row, "pid", 1, INT32_MAX)));
      const auto bundle = row.find("bundle");
      if (bundle == row.end() || !bundle->is_string()) return fail("a capture window needs its \"bundle\"");
      window.bundle = bundle->get<std::string>();
      window.width = TRY(fake_capture_size(row, "width", window.width));
      window.height = TRY(fake_capture_size(row, "height", window.height));
      window.scale = TRY(fake_capture_size(row, "scale", window.scale));
      window.on_screen = TRY(fake_capture_flag(row, "onScreen", true));
      window.listed = TRY(fake_capture_flag(row, "listed", true));
      window.hidden = TRY(fake_capture_flag(row, "hidden", false));
      window.terminated = TRY(fake_capture_flag(row, "terminated", false));
      world.windows.push_back(std::move(window));
    }
  }
  if (value.contains("contentError"))
    world.content_error = static_cast<int>(TRY(fake_capture_integer(value, "contentError", INT32_MIN, INT32_MAX)));
  if (value.contains("startError"))
    world.start_error = static_cast<int>(TRY(fake_capture_integer(value, "startError", INT32_MIN, INT32_MAX)));
  if (const auto stop = value.find("stopAfter"); stop != value.end()) {
    TRY_STATUS(fake_capture_members(*stop, "\"stopAfter\"", {"frames", "code"}));
    world.stop_after = std::pair{static_cast<int>(TRY(fake_capture_integer(*stop, "frames", 0, 1'000'000))),
                                 static_cast<int>(TRY(fake_capture_integer(*stop, "code", INT32_MIN, INT32_MAX)))};
  }
  return world;
}

capture_preview::CaptureImage fake_capture_image(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, shade);
  // Byte 3 of each pixel is alpha and is made opaque whatever the shade: a 2 by 1 image of shade
  // 16 holds 16 16 16 255 16 16 16 255.
  for (std::size_t at = 3; at < pixels.size(); at += 4) pixels[at] = 0xff;
  return {width, height, std::make_shared<const capture_preview::CapturePixels>(std::move(pixels))};
}

// One running stream. An automatic source gives it a thread that makes frames on a timer; with a
// manual one the caller's thread runs the callbacks. It keeps a reference to its source, which
// must outlive it.
class FakeCaptureSource::Stream final : public capture_source::CaptureStream {
 public:
  Stream(FakeCaptureSource& source, capture_state::CapturePixelSize size, OnSample on_sample, OnStopped on_stopped,
         std::optional<std::pair<int, int>> stop_after)
      : source_(source),
        size_(size),
        on_sample_(std::move(on_sample)),
        on_stopped_(std::move(on_stopped)),
        stop_after_(stop_after) {
    if (source_.automatic_) thread_ = std::thread([this] { run(); });
  }
  ~Stream() override { stop(); }

  // Sets the flag, wakes the timer wait and lets a delivery in progress finish before leaving the
  // source's list. A repeated call finds nothing left to join or erase.
  void stop() override {
    {
      std::lock_guard hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    // A thread cannot join itself, so a stop() reached from a callback on the stream's thread
    // skips the join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // A manual stream has no thread to join, so taking this lock is what waits for a sample that
    // another thread is delivering. On the stream's own thread deliver() already holds it.
    if (thread_.get_id() != std::this_thread::get_id()) std::lock_guard wait_for_delivery(deliver_lock_);
    std::lock_guard hold(source_.lock_);
    std::erase(source_.running_, this);
  }

  // Serialised with stop(): no callback runs once stop() has returned.
  bool deliver(const capture_source::CaptureSample& sample) {
    std::lock_guard hold(deliver_lock_);
    {
      std::lock_guard state(lock_);
      if (stopping_) return false;
    }
    on_sample_(sample);
    ++frames_;
    // Tested after the count goes up: with 3 frames scripted, two samples pass alone and the third
    // is delivered, then followed by the stop.
    if (stop_after_ && frames_ >= stop_after_->first)
      end({capture_state::CaptureError::Domain::stream, stop_after_->second});
    return true;
  }

  // `ended_` limits the stop report to one, whether the script or a test asks for it, and a stream
  // already stopping reports nothing. The callback runs after `lock_` is released.
  void end(const capture_state::CaptureError& error) {
    {
      std::lock_guard state(lock_);
      if (stopping_ || ended_) return;
      ended_ = true;
    }
    on_stopped_(error);
  }

 private:
  void run() {
    std::uint8_t shade = 0;
    std::unique_lock hold(lock_);
    while (!stopping_ && !ended_) {
      // The wait gives up `lock_` while it sleeps and returns true once stop() sets the flag, so
      // stopping need not sit out the interval. A timeout leads to a frame.
      if (wake_.wait_for(hold, capture_source::kStreamInterval, [this] { return stopping_; })) break;
      hold.unlock();
      // The shade is raised before use and wraps in 8 bits: 16, 32, up to 240, then 0 and 16
      // again.
      deliver({fake_capture_image(size_.width, size_.height, shade += 16), true});
      hold.lock();
    }
  }

  FakeCaptureSource& source_;
  capture_state::CapturePixelSize size_;
  OnSample on_sample_;
  OnStopped on_stopped_;
  std::optional<std::pair<int, int>> stop_after_;
  std::mutex deliver_lock_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool ended_ = false;
  int frames_ = 0;
  std::thread thread_;
};

FakeCaptureSource::FakeCaptureSource(FakeCaptureWorld world, bool automatic)
    : world_(std::move(world)), automatic_(automatic) {}

FakeCaptureSource::~FakeCaptureSource() = default;

std::optional<capture_source::CaptureApplication> FakeCaptureSource::application(std::uint32_t window) {
  std::lock_guard hold(lock_);
  for (const auto& row : world_.windows)
    if (row.id == window && row.listed) return capture_source::CaptureApplication{row.pid, row.bundle};
  return std::nullopt;
}

// The scripted list can always be read, so the answer is never empty: a wrong owner or an unlisted
// window gives false.
std::optional<bool> FakeCaptureSource::listed(std::uint32_t window, std::int32_t pid) {
  std::lock_guard hold(lock_);
  for (const auto& row : world_.windows)
    if (row.id == window && row.pid == pid && row.listed) return true;
  return false;
}

// A process without a row counts as terminated; otherwise one row marked so is enough, listed or
// not.
bool FakeCaptureSource::terminated(std::int32_t pid) {
  std::lock_guard hold(lock_);
  bool known = false;
  for (const auto& row : world_.windows)
    if (row.pid == pid) {
      known = true;
      if (row.terminated) return true;
    }
  return !known;
}

bool FakeCaptureSource::hidden(std::int32_t pid) {
  std::lock_guard hold(lock_);
  for (const auto& row : world_.windows)
    if (row.pid == pid && row.hidden) return true;
  return false;
}

// A scripted error comes before the lookup, so it shows even for an unknown window. No match is
// not an error: it gives the default content, whose `found` is false.
std::variant<capture_source::CaptureContent, capture_state::CaptureError> FakeCaptureSource::content(
    std::uint32_t window, std::int32_t pid) {
  std::lock_guard hold(lock_);
  if (world_.content_error)
    return capture_state::CaptureError{capture_state::CaptureError::Domain::stream, *world_.content_error};
  for (const auto& row : world_.windows)
    if (row.id == window && row.pid == pid && row.listed)
      return capture_source::CaptureContent{true, row.on_screen, row.width, row.height, row.scale};
  return capture_source::CaptureContent{};
}

// A scripted start error returns before the counter and `last_size_` change, so these describe
// successful starts alone. The window number is ignored: nothing checks that the window exists.
std::variant<std::unique_ptr<capture_source::CaptureStream>, capture_state::CaptureError> FakeCaptureSource::start(
    std::uint32_t, capture_state::CapturePixelSize size, OnSample on_sample, OnStopped on_stopped) {
  std::optional<std::pair<int, int>> stop_after;
  {
    std::lock_guard hold(lock_);
    if (world_.start_error)
      return capture_state::CaptureError{capture_state::CaptureError::Domain::stream, *world_.start_error};
    ++started_;
    last_size_ = size;
    stop_after = world_.stop_after;
  }
  auto stream = std::make_unique<Stream>(*this, size, std::move(on_sample), std::move(on_stopped), stop_after);
  std::lock_guard hold(lock_);
  running_.push_back(stream.get());
  return std::unique_ptr<capture_source::CaptureStream>(std::move(stream));
}

// `edit` runs with `lock_` held, so it must not call back into the source: the mutex is not
// recursive. Each row with this number is edited.
void FakeCaptureSource::change(std::uint32_t window, const std::function<void(FakeCaptureWindow&)>& edit) {
  std::lock_guard hold(lock_);
  for (auto& row : world_.windows)
    if (row.id == window) edit(row);
}

void FakeCaptureSource::set_content_error(std::optional<int> code) {
  std::lock_guard hold(lock_);
  world_.content_error = code;
}

void FakeCaptureSource::set_start_error(std::optional<int> code) {
  std::lock_guard hold(lock_);
  world_.start_error = code;
}

// The source's lock is dropped before the callback runs, so the callback can query the source.
// False also comes back when the stream is already stopping.
bool FakeCaptureSource::deliver(const capture_source::CaptureSample& sample) {
  Stream* stream = nullptr;
  {
    std::lock_guard hold(lock_);
    if (running_.empty()) return false;
    stream = running_.back();
  }
  return stream->deliver(sample);
}

// True means that a stream was in the list, not that it reported: one that had already ended stays
// there until stop() and ignores the call.
bool FakeCaptureSource::end(const capture_state::CaptureError& error) {
  Stream* stream = nullptr;
  {
    std::lock_guard hold(lock_);
    if (running_.empty()) return false;
    stream = running_.back();
  }
  stream->end(error);
  return true;
}

int FakeCaptureSource::streams_started() const {
  std::lock_guard hold(lock_);
  return started_;
}

// A stream that ended by itself is counted until it is stopped or destroyed.
int FakeCaptureSource::streams_running() const {
  std::lock_guard hold(lock_);
  return static_cast<int>(running_.size());
}

std::optional<capture_state::CapturePixelSize> FakeCaptureSource::last_size() const {
  std::lock_guard hold(lock_);
  return last_size_;
}

}  // namespace computer_use_helper::capture_fake
