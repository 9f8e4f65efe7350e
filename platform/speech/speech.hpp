// Speech recognition as dictation sees it: whether the application may use it,
// which languages it recognises, what a recogniser for one language offers, and
// the recognition of one take's audio (its request, its partial and final
// transcripts, its errors).
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::speech {

// An authorisation as the system reports it; dictation writes it as its text.
enum class Authorization { not_determined, restricted, denied, authorized };

// "notDetermined", "restricted", "denied" or "authorized".
std::string_view authorization_text(Authorization authorization);

// What a recogniser made for one language offers.
struct Recognizer {
  bool available = false;  // it can recognise now
  bool on_device = false;  // it recognises on this machine
};

// One buffer of sound: interleaved signed 16-bit samples, `channels` per frame,
// at `rate` frames per second.
struct Buffer {
  std::span<const std::int16_t> samples;
  std::uint32_t channels = 1;
  double rate = 16'000;
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// What a take asks of its recognition.
struct RequestOptions {
  bool on_device = false;            // recognition must stay on this machine
  std::vector<std::string> phrases;  // words the user expects (a hint; a recogniser may ignore it)
  bool partial = true;               // report transcripts while the audio still comes
  bool punctuation = false;          // add punctuation where the recogniser can
};

// The audio of one recognition: buffers appended from any thread (the
// microphone's), then its end. A recogniser takes the sound in order.
class Request {
 public:
  explicit Request(RequestOptions options = {}) : options_(std::move(options)) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const RequestOptions& options() const { return options_; }
  // Copies the buffer's samples; nothing after `end`.
  void append(const Buffer& buffer);
  // No more audio comes.
  void end();
  // Also ends the request and wakes whoever waits in `take`.
  void cancel();

  // A run of appended sound of one format.
  struct Chunk {
    std::vector<std::int16_t> samples;
    std::uint32_t channels = 1;
    double rate = 16'000;
  };
  // What `take` hands a recogniser: the chunks appended since the last call,
  // whether the audio has ended and whether the request was cancelled.
  struct Taken {
    std::vector<Chunk> chunks;
    bool ended = false;
    bool cancelled = false;
  };
  // Waits at most `limit` for sound, the end or the cancel, then takes it.
  Taken take(std::chrono::milliseconds limit);

  // Frames appended so far (all chunks), and whether the audio has ended.
  std::int64_t frames() const;
  bool ended() const;

 private:
  const RequestOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> chunks_;
  std::int64_t frames_ = 0;
  bool ended_ = false;
  bool cancelled_ = false;
};

// A transcript of the request's sound so far; `final` once it is the last.
struct Transcript {
  std::string text;
  bool final = false;
};

// Hears from a recognition, on any thread: a transcript, an error (a plain
// message), or both (the transcript first). Nothing comes after a final
// transcript or an error.
using Handler = std::function<void(std::optional<Transcript> result, std::optional<std::string> error)>;

// A running recognition; cancelling (or dropping) it stops every further call
// of its handler that has not begun.
class Recognition {
 public:
  virtual ~Recognition() = default;
  virtual void cancel() = 0;
};

class Speech {
 public:
  virtual ~Speech() = default;
  // Whether the application may use speech recognition.
  virtual Authorization authorization() = 0;
  // Asks the system for the authorisation; `answered` runs once it has
  // answered, on any thread (the answer is read again with `authorization`).
  virtual void request_authorization(std::function<void()> answered) = 0;
  // The identifiers of every language recognised ("en-US"), in ascending order.
  virtual std::vector<std::string> locales() = 0;
  // A recogniser for `locale`, or none when the system can make none for it.
  virtual std::optional<Recognizer> recognizer(std::string_view locale) = 0;
  // Recognises the request's sound in `locale`; `handler` hears of it until the
  // recognition ends or is cancelled. A failure to start reaches the handler.
  virtual std::unique_ptr<Recognition> recognize(std::string_view locale, std::shared_ptr<Request> request,
                                                 Handler handler) = 0;
};

}  // namespace platform::speech
