#include "platform/audio_input/audio_input_linux.hpp"

#include <pulse/pulseaudio.h>

namespace platform::audio_input {

namespace {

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
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return false;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Orvella Edu dictation");
  Probe probe;
  pa_operation* listing = nullptr;
  if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!probe.done && std::chrono::steady_clock::now() < deadline) {
      const auto state = pa_context_get_state(context);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
      if (state == PA_CONTEXT_READY && !listing) {
        listing = pa_context_get_source_info_list(context, on_source, &probe);
        if (!listing) break;
      }
      // Waits at most 50 ms for the server, so the deadline is kept.
      pa_mainloop_prepare(loop, 50'000);
      if (pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) break;
    }
  }
  if (listing) {
    pa_operation_cancel(listing);
    pa_operation_unref(listing);
  }
  if (context) {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  pa_mainloop_free(loop);
  return probe.done && probe.capture;
}

class PulseAudioInput final : public AudioInput {
 public:
  explicit PulseAudioInput(std::chrono::milliseconds limit) : limit_(limit) {}
  Authorization authorization() override {
    return offers_capture(limit_) ? Authorization::authorized : Authorization::restricted;
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<AudioInput> linux_audio_input(std::chrono::milliseconds limit) {
  return std::make_shared<PulseAudioInput>(limit);
}

}  // namespace platform::audio_input
