/*
 * Hands sound from the threads that record it to the recogniser that consumes it, and names
 * authorisation states. Appending, ending and cancelling change the queue under the mutex and then
 * wake the taker, which empties it in one go. Once ended, a request accepts no more sound, but
 * what was queued can still be taken.
 */
#include "platform/speech/speech.hpp"

namespace platform::speech {

std::string_view authorization_text(Authorization authorization) {
  switch (authorization) {
    case Authorization::restricted:
      return "restricted";
    case Authorization::denied:
      return "denied";
    case Authorization::authorized:
      return "authorized";
    case Authorization::not_determined:
      break;
  }
  return "notDetermined";
}

void Request::append(const Buffer& buffer) {
  if (buffer.samples.empty() || buffer.channels == 0) return;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    // A new chunk starts only when the queue is empty or the format changes. Two mono buffers of
    // 480 samples at one rate make one chunk of 960; a stereo buffer after them opens another.
    if (chunks_.empty() || chunks_.back().channels != buffer.channels || chunks_.back().rate != buffer.rate)
      chunks_.push_back(Chunk{{}, buffer.channels, buffer.rate});
    auto& samples = chunks_.back().samples;
    samples.insert(samples.end(), buffer.samples.begin(), buffer.samples.end());
    // Counts frames, not samples: 960 stereo samples add 480. Taking chunks does not lower the
    // total.
    frames_ += static_cast<std::int64_t>(buffer.frames());
  }
  changed_.notify_all();
}

void Request::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

void Request::cancel() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cancelled_ = true;
  }
  changed_.notify_all();
}

Request::Taken Request::take(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // When the limit passes first, the result has no chunks and `ended` is false, so the caller can
  // simply ask again.
  changed_.wait_for(lock, limit, [&] { return !chunks_.empty() || ended_; });
  Taken out;
  out.chunks.assign(std::make_move_iterator(chunks_.begin()), std::make_move_iterator(chunks_.end()));
  chunks_.clear();
  // The last sound and the end can arrive in the same result, so chunks must be handled even when
  // `ended` is set.
  out.ended = ended_;
  out.cancelled = cancelled_;
  return out;
}

std::int64_t Request::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool Request::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace platform::speech
