// The writer of one take's sound, shared by the microphone's thread and the
// main thread: every accepted buffer goes to the take's recognition request
// and, when the take keeps its audio, to its pending recording, a 16-bit PCM
// WAV file: the samples after the 44 bytes of the header, which this writer
// writes when it closes. The
// writer stops accepting at the take's recording limit or after a failed write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio_input/audio_input.hpp"
#include "platform/speech/speech.hpp"
#include "support/result.hpp"

namespace dictation_engine {

namespace fs = std::filesystem;

inline constexpr std::string_view kUnsupportedFormat =
    "The default microphone format is unsupported. Choose a mono or stereo system input.";
inline constexpr std::string_view kRecordingFailed = "The recording could not be saved. Dictation stopped.";
// What `append` answers for the buffer that would pass the recording limit.
inline constexpr std::string_view kLimitReached = "limit";

// The size of a WAV header as written here.
inline constexpr std::size_t kWavHeader = 44;

class DictationAudio {
 public:
  // A writer for input of `format`, feeding `request` and, with `url`, the
  // WAV file there (opened for writing, emptied, never through a link).
  static support::Result<std::shared_ptr<DictationAudio>> create(platform::audio_input::Format format,
                                                                 std::shared_ptr<platform::speech::Request> request,
                                                                 std::optional<fs::path> url);
  DictationAudio(const DictationAudio&) = delete;
  DictationAudio& operator=(const DictationAudio&) = delete;
  ~DictationAudio();

  // The most frames one take records: 60 seconds, and less when 60 seconds of
  // 16-bit samples would not fit a saved clip.
  static std::int64_t limit(double rate, std::uint32_t channels);

  // Any thread. Nothing when the buffer was accepted or the writer is closed;
  // kLimitReached for the buffer that would pass the limit (refused, and the
  // writer closed); kRecordingFailed when the file write failed (closed).
  std::optional<std::string> append(const platform::speech::Buffer& buffer);
  // Closes the writer, completes the file's header and answers the recorded
  // length in seconds.
  double close();

  const std::optional<fs::path>& url() const { return url_; }
  std::int64_t maximum() const { return maximum_; }

 private:
  DictationAudio() = default;
  // Writes the header for `data` bytes of samples at the file's start.
  bool header(std::uint32_t data);

  std::mutex lock_;
  std::shared_ptr<platform::speech::Request> request_;
  std::optional<fs::path> url_;
  int file_ = -1;
  bool closed_ = false;
  std::int64_t frames_ = 0;
  double rate_ = 0;
  std::uint32_t channels_ = 0;
  std::int64_t maximum_ = 0;
};

}  // namespace dictation_engine
