#include "platform/audio_input/audio_input_linux.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "support/log.hpp"
#include "support/owner_thread.hpp"
#include "support/shared_library.hpp"

namespace platform::audio_input {

namespace {

// libpulse's functions. The library (with the sound file and codec libraries
// under it, about 1 MiB resident) is opened by the first look at the sound
// server or recording, not by every start: most starts never record.
#define ORVELLA_PULSE_FUNCTIONS(X)   \
  X(pa_context_connect)              \
  X(pa_context_disconnect)           \
  X(pa_context_errno)                \
  X(pa_context_get_source_info_list) \
  X(pa_context_get_state)            \
  X(pa_context_new)                  \
  X(pa_context_set_state_callback)   \
  X(pa_context_unref)                \
  X(pa_mainloop_dispatch)            \
  X(pa_mainloop_free)                \
  X(pa_mainloop_get_api)             \
  X(pa_mainloop_new)                 \
  X(pa_mainloop_poll)                \
  X(pa_mainloop_prepare)             \
  X(pa_operation_cancel)             \
  X(pa_operation_unref)              \
  X(pa_stream_connect_record)        \
  X(pa_stream_disconnect)            \
  X(pa_stream_drop)                  \
  X(pa_stream_get_state)             \
  X(pa_stream_new)                   \
  X(pa_stream_peek)                  \
  X(pa_stream_readable_size)         \
  X(pa_stream_set_read_callback)     \
  X(pa_stream_unref)                 \
  X(pa_strerror)                     \
  X(pa_threaded_mainloop_free)       \
  X(pa_threaded_mainloop_get_api)    \
  X(pa_threaded_mainloop_lock)       \
  X(pa_threaded_mainloop_new)        \
  X(pa_threaded_mainloop_start)      \
  X(pa_threaded_mainloop_stop)       \
  X(pa_threaded_mainloop_unlock)

struct Pulse {
#define ORVELLA_PULSE_POINTER(name) decltype(&::name) name = nullptr;
  ORVELLA_PULSE_FUNCTIONS(ORVELLA_PULSE_POINTER)
#undef ORVELLA_PULSE_POINTER
};

constexpr const char* kPulseLibrary = "libpulse.so.0";

// The library's functions, or null when it cannot be opened (said once in the log).
const Pulse* pulse() {
  // Never unloaded: a loop's thread may outlive static destruction.
  static const Pulse* const loaded = []() -> const Pulse* {
    const auto library = support::shared_library::open(kPulseLibrary);
    auto functions = std::make_unique<Pulse>();
    std::string error = library ? std::string() : library.error();
    if (library) {
      support::shared_library::Lookup lookup(*library);
#define ORVELLA_PULSE_RESOLVE(name) lookup(functions->name, #name);
      ORVELLA_PULSE_FUNCTIONS(ORVELLA_PULSE_RESOLVE)
#undef ORVELLA_PULSE_RESOLVE
      if (lookup.missing().empty()) return functions.release();
      error = "it lacks " + lookup.missing();
    }
    support::log::warn("ridavavoviz_lib::dictation", "the microphone cannot open its library",
                       {{"library", kPulseLibrary}, {"error", error}});
    return nullptr;
  }();
  return loaded;
}

// The functions, for code that runs only once pulse() has opened the library.
const Pulse& pa() { return *pulse(); }

struct Probe {
  bool done = false;
  bool capture = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* probe = static_cast<Probe*>(data);
  if (eol != 0) {
    probe->done = true;
    return;
  }
  if (info && info->monitor_of_sink == PA_INVALID_INDEX) probe->capture = true;
}

// One bounded look at the server's sources on a private main loop.
bool offers_capture(std::chrono::milliseconds limit) {
  if (!pulse()) return false;
  pa_mainloop* loop = pa().pa_mainloop_new();
  if (!loop) return false;
  pa_context* context = pa().pa_context_new(pa().pa_mainloop_get_api(loop), "Orvella Edu dictation");
  Probe probe;
  pa_operation* listing = nullptr;
  if (context && pa().pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!probe.done && std::chrono::steady_clock::now() < deadline) {
      const auto state = pa().pa_context_get_state(context);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
      if (state == PA_CONTEXT_READY && !listing) {
        listing = pa().pa_context_get_source_info_list(context, on_source, &probe);
        if (!listing) break;
      }
      // Waits at most 50 ms for the server, so the deadline is kept.
      pa().pa_mainloop_prepare(loop, 50'000);
      if (pa().pa_mainloop_poll(loop) < 0 || pa().pa_mainloop_dispatch(loop) < 0) break;
    }
  }
  if (listing) {
    pa().pa_operation_cancel(listing);
    pa().pa_operation_unref(listing);
  }
  if (context) {
    pa().pa_context_disconnect(context);
    pa().pa_context_unref(context);
  }
  pa().pa_mainloop_free(loop);
  return probe.done && probe.capture;
}

// What a take records: 16 kHz mono, 16-bit little-endian, the model's own rate.
constexpr pa_sample_spec kRecordSpec{PA_SAMPLE_S16LE, 16'000, 1};
constexpr std::string_view kNoServer = "The microphone could not be started: no sound server answered.";

std::string pulse_failure(pa_context* context) {
  return "The microphone could not be started: " +
         std::string(pa().pa_strerror(context ? pa().pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED)) + ".";
}

// One recording stream on a threaded main loop of its own: the loop's thread
// reads the stream and hands the tap buffers of the tap's size.
class PulseEngine final : public Engine {
 public:
  explicit PulseEngine(std::chrono::milliseconds limit) : limit_(limit) {}
  ~PulseEngine() override {
    remove();
    stop();
  }

  Format format() override { return {static_cast<double>(kRecordSpec.rate), kRecordSpec.channels}; }

  void install(Tap tap, std::size_t frames) override {
    std::lock_guard lock(tap_mutex_);
    tap_ = std::move(tap);
    size_ = frames ? frames : 1024;
    pending_.clear();
  }

  void remove() override {
    std::lock_guard lock(tap_mutex_);
    tap_ = nullptr;
    pending_.clear();
  }

  support::Status start() override {
    if (loop_) return support::ok();
    if (!pulse()) return support::fail(std::string(kNoServer));
    loop_ = pa().pa_threaded_mainloop_new();
    if (!loop_) return support::fail(std::string(kNoServer));
    context_ = pa().pa_context_new(pa().pa_threaded_mainloop_get_api(loop_), "Orvella Edu dictation");
    if (!context_) {
      stop();
      return support::fail(std::string(kNoServer));
    }
    pa().pa_context_set_state_callback(context_, &PulseEngine::on_context, this);
    if (pa().pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      auto failure = pulse_failure(context_);
      stop();
      return support::fail(std::move(failure));
    }
    pa().pa_threaded_mainloop_lock(loop_);
    if (pa().pa_threaded_mainloop_start(loop_) < 0) {
      pa().pa_threaded_mainloop_unlock(loop_);
      stop();
      return support::fail(std::string(kNoServer));
    }
    // Waits (bounded) for the server, then for the stream.
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    const auto wait_for = [&](auto ready, auto failed) {
      while (!ready() && !failed() && std::chrono::steady_clock::now() < deadline) {
        pa().pa_threaded_mainloop_unlock(loop_);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pa().pa_threaded_mainloop_lock(loop_);
      }
      return ready();
    };
    const auto context_state = [this] { return pa().pa_context_get_state(context_); };
    if (!wait_for([&] { return context_state() == PA_CONTEXT_READY; },
                  [&] { return !PA_CONTEXT_IS_GOOD(context_state()); })) {
      auto failure = pulse_failure(context_);
      pa().pa_threaded_mainloop_unlock(loop_);
      stop();
      return support::fail(std::move(failure));
    }
    stream_ = pa().pa_stream_new(context_, "Dictation", &kRecordSpec, nullptr);
    if (!stream_) {
      auto failure = pulse_failure(context_);
      pa().pa_threaded_mainloop_unlock(loop_);
      stop();
      return support::fail(std::move(failure));
    }
    pa().pa_stream_set_read_callback(stream_, &PulseEngine::on_read, this);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = 2048;  // 1024 frames
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    const auto stream_state = [this] { return pa().pa_stream_get_state(stream_); };
    if (pa().pa_stream_connect_record(stream_, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) < 0 ||
        !wait_for([&] { return stream_state() == PA_STREAM_READY; },
                  [&] { return !PA_STREAM_IS_GOOD(stream_state()); })) {
      auto failure = pulse_failure(context_);
      pa().pa_threaded_mainloop_unlock(loop_);
      stop();
      return support::fail(std::move(failure));
    }
    pa().pa_threaded_mainloop_unlock(loop_);
    return support::ok();
  }

  void stop() override {
    if (!loop_) return;
    pa().pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa().pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa().pa_stream_disconnect(stream_);
      pa().pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_) {
      pa().pa_context_set_state_callback(context_, nullptr, nullptr);
      pa().pa_context_disconnect(context_);
      pa().pa_context_unref(context_);
      context_ = nullptr;
    }
    pa().pa_threaded_mainloop_unlock(loop_);
    pa().pa_threaded_mainloop_stop(loop_);
    pa().pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

 private:
  static void on_context(pa_context*, void*) {}

  // On the loop's thread: the stream's new sound, in the tap's buffer size.
  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseEngine*>(data);
    const void* bytes = nullptr;
    std::size_t length = 0;
    while (pa().pa_stream_readable_size(stream) > 0) {
      if (pa().pa_stream_peek(stream, &bytes, &length) < 0) return;
      if (length == 0) return;
      // A hole (no data) is silence.
      const auto* samples = static_cast<const std::int16_t*>(bytes);
      self->deliver(samples, length / sizeof(std::int16_t));
      pa().pa_stream_drop(stream);
    }
  }

  void deliver(const std::int16_t* samples, std::size_t count) {
    std::lock_guard lock(tap_mutex_);
    if (!tap_) return;
    if (samples)
      pending_.insert(pending_.end(), samples, samples + count);
    else
      pending_.insert(pending_.end(), count, 0);
    const std::size_t chunk = size_ * kRecordSpec.channels;
    std::size_t at = 0;
    for (; pending_.size() - at >= chunk; at += chunk)
      tap_(Buffer{std::span<const std::int16_t>(pending_.data() + at, chunk), kRecordSpec.channels,
                  static_cast<double>(kRecordSpec.rate)});
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  std::chrono::milliseconds limit_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::mutex tap_mutex_;
  Tap tap_;
  std::size_t size_ = 1024;
  std::vector<std::int16_t> pending_;
};

class PulseAudioInput final : public AudioInput, public std::enable_shared_from_this<PulseAudioInput> {
 public:
  explicit PulseAudioInput(std::chrono::milliseconds limit)
      : limit_(limit), owner_("audio-owner", support::Clock::system()) {}
  Authorization authorization() override {
    return offers_capture(limit_) ? Authorization::authorized : Authorization::restricted;
  }
  // Nothing to ask here: the server's sources are looked at again and the
  // answer comes from the input's own thread, as a system's would (in the
  // order asked; the work holds the input).
  void request_access(std::function<void()> answered) override {
    owner_.post([self = shared_from_this(), answered = std::move(answered)] {
      self->authorization();
      answered();
    });
  }
  std::unique_ptr<Engine> engine() override { return std::make_unique<PulseEngine>(std::max(limit_, std::chrono::milliseconds(2000))); }

 private:
  std::chrono::milliseconds limit_;
  support::owner_thread::OwnerThread owner_;
};

}  // namespace

std::shared_ptr<AudioInput> linux_audio_input(std::chrono::milliseconds limit) {
  return std::make_shared<PulseAudioInput>(limit);
}

}  // namespace platform::audio_input
