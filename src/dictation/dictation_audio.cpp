/*
 * Streams one take's samples to a recognition request and an optional WAV file. `create` fixes the
 * format and frame limit, `append` places each buffer by the running frame count, and `close`
 * writes the header from the final count. `append` and `close` share one lock, and `closed_` never
 * returns to false.
 */
#include "src/dictation/dictation_audio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "src/dictation/dictation_store.hpp"

namespace dictation_engine {

namespace {

// Lowest byte first: 44,100 (0xAC44) in 4 bytes becomes 44 AC 00 00.
void wav_put_le(std::array<unsigned char, kWavHeader>& bytes, std::size_t at, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

// Writes all of `size` bytes at `offset`; false on any failure.
bool wav_write_all_at(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const auto n = ::pwrite(fd, at, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // A short write continues with the rest; zero counts as failure, so the loop cannot spin
    // without progress.
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

// Both values are frames. At 48,000 Hz the time bound is 2,880,000; a stereo frame takes 4 bytes
// in the size bound. `channels` must not be zero, which `create` ensures beforehand.
std::int64_t DictationAudio::limit(double rate, std::uint32_t channels) {
  const auto seconds = static_cast<std::int64_t>(rate * 60);
  const auto bytes = static_cast<std::int64_t>((DictationStore::maximumClip - 4096) / (2 * channels));
  return std::min(seconds, bytes);
}

support::Result<std::shared_ptr<DictationAudio>> DictationAudio::create(
    platform::audio_input::Format format, std::shared_ptr<platform::speech::Request> request,
    std::optional<fs::path> url) {
  if (!std::isfinite(format.rate) || !(format.rate > 0) || format.rate > 192'000 ||
      (format.channels != 1 && format.channels != 2))
    return support::fail(std::string(kUnsupportedFormat));
  std::shared_ptr<DictationAudio> out(new DictationAudio());
  out->request_ = std::move(request);
  out->url_ = std::move(url);
  out->rate_ = format.rate;
  out->channels_ = format.channels;
  out->maximum_ = limit(format.rate, format.channels);
  if (out->url_) {
    // Without O_CREAT the file must already exist.
    out->file_ = ::open(out->url_->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (out->file_ < 0) return support::fail(std::string(kCouldNotPrepare));
  }
  return out;
}

DictationAudio::~DictationAudio() { close(); }

bool DictationAudio::header(std::uint32_t data) {
  std::array<unsigned char, kWavHeader> bytes{};
  const auto rate = static_cast<std::uint32_t>(std::lround(rate_));
  std::memcpy(bytes.data(), "RIFF", 4);
  // The RIFF size leaves out its first 8 bytes, hence 44 - 8 = 36 plus the samples.
  wav_put_le(bytes, 4, 36 + data, 4);
  std::memcpy(bytes.data() + 8, "WAVEfmt ", 8);
  wav_put_le(bytes, 16, 16, 4);                     // the format chunk's size
  wav_put_le(bytes, 20, 1, 2);                      // integer PCM
  wav_put_le(bytes, 22, channels_, 2);
  wav_put_le(bytes, 24, rate, 4);
  wav_put_le(bytes, 28, rate * channels_ * 2, 4);  // bytes per second
  wav_put_le(bytes, 32, channels_ * 2, 2);         // bytes per frame
  wav_put_le(bytes, 34, 16, 2);                     // bits per sample
  std::memcpy(bytes.data() + 36, "data", 4);
  wav_put_le(bytes, 40, data, 4);
  return wav_write_all_at(file_, bytes.data(), bytes.size(), 0);
}

std::optional<std::string> DictationAudio::append(const platform::speech::Buffer& buffer) {
  std::lock_guard hold(lock_);
  if (closed_) return std::nullopt;
  const auto frames = static_cast<std::int64_t>(buffer.frames());
  // A buffer is refused whole, never cut: with 90 of 100 frames used, 10 more fit but 20 do not.
  if (frames_ + frames > maximum_) {
    closed_ = true;
    return std::string(kLimitReached);
  }
  if (request_) request_->append(buffer);
  if (file_ >= 0) {
    // Samples are written little-endian, the machine's own order here.
    const auto bytes = static_cast<std::size_t>(frames) * buffer.channels * sizeof(std::int16_t);
    // After 1,000 stereo frames the next buffer starts at 44 + 4,000 = 4,044.
    const auto offset = static_cast<off_t>(kWavHeader + static_cast<std::size_t>(frames_) * channels_ * 2);
    if (!wav_write_all_at(file_, buffer.samples.data(), bytes, offset)) {
      closed_ = true;
      return std::string(kRecordingFailed);
    }
  }
  // Counted only after the write succeeded, so the header never includes a failed buffer.
  frames_ += frames;
  return std::nullopt;
}

double DictationAudio::close() {
  std::lock_guard hold(lock_);
  closed_ = true;
  if (file_ >= 0) {
    header(static_cast<std::uint32_t>(frames_ * channels_ * 2));
    ::close(file_);
    // Lets the destructor call `close` again without a second header or descriptor close.
    file_ = -1;
  }
  return rate_ > 0 ? static_cast<double>(frames_) / rate_ : 0;
}

}  // namespace dictation_engine
