// A take: starting it (checks, the recognition, the microphone's tap, the
// watchdog), stopping it (the end of audio and the finish deadline) and
// completing it (insertion, saving, the result).
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>

#include "platform/facilities.hpp"
#include "support/utf8.hpp"
#include "src/dictation/dictation_audio.hpp"
#include "src/dictation/dictation_manager.hpp"
#include "src/dictation/dictation_target.hpp"
#include "src/dictation/dictation_timer.hpp"
#include "support/crypto.hpp"

namespace dictation_engine {

namespace {

// The cast to unsigned char in the lambda matters: std::tolower is undefined for negative values
// other than EOF, which bytes above 0x7F would be where char is signed.
std::string take_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A recognition's news on the main thread: the current take's transcript,
// its completion, or its failure.
void take_recognized(const std::weak_ptr<DictationTake>& weak, const std::optional<platform::speech::Transcript>& said,
                     const std::optional<std::string>& failure) {
  // News is posted, so it can run after its take has ended. It counts only while the same take is
  // current and neither the account nor the generation has moved on since start().
  const auto take = weak.lock();
  auto& m = manager();
  if (!take || m.take != take || !m.account || *m.account != take->account || m.generation != take->generation)
    return;
  if (said) {
    // A transcript replaces the text so far and is not appended to it, so each one has to carry
    // the whole take.
    take->text = dictationCapped(said->text);
    if (said->final) return m.complete(take, std::nullopt);
    m.notify(false);
  }
  // The text heard before the failure stays in the take, and complete() can still save and report
  // it.
  if (failure) m.complete(take, *failure);
}

// Every 0.25 s while the take listens: the page, the desktop and the rights still there.
void take_watch(const std::weak_ptr<DictationTake>& weak) {
  const auto take = weak.lock();
  auto& m = manager();
  if (!take || m.take != take) return;
  // `caller` is tested before it is called because it may be empty, which counts as the page being
  // gone.
  if (m.caller && m.caller() && dictationUnlocked() && m.authorized(take->composer)) return;
  m.cancel();
  m.error = std::string(kStoppedWhileListening);
  m.notify(true);
}

}  // namespace

// Cuts the text to kTranscriptGraphemes user-perceived characters, so that a letter with its
// combining accent is not split. Were the limit 3, "abcd" would reach count 4 with `end` still at
// 3 and give "abc". Where ICU fails, the text comes back whole.
std::string dictationCapped(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (U_FAILURE(status) || !it) return std::string(text);
  it->setText(unicode);
  std::size_t count = 0;
  int32_t end = 0;
  for (int32_t at = it->next(); at != icu::BreakIterator::DONE; at = it->next()) {
    // Leaves before `end` moves, so `end` stays at the boundary after the last character allowed.
    if (++count > kTranscriptGraphemes) break;
    end = at;
  }
  if (count <= kTranscriptGraphemes) return std::string(text);
  std::string out;
  unicode.tempSubString(0, end).toUTF8String(out);
  return out;
}

std::string dictationTrimmed(std::string_view text) { return std::string(support::utf8::trim(text)); }

DictationTake::DictationTake() = default;
DictationTake::~DictationTake() { close(); }

// The tap goes before the engine stops, and the writer is closed last, when its length is final.
// stop() and then close() both come here, so `tapped` keeps the tap from being removed twice, and
// DictationAudio::close() has to give the same duration when asked again.
void DictationTake::stopAudio() {
  if (engine) {
    if (tapped) {
      engine->remove();
      tapped = false;
    }
    engine->stop();
  }
  if (audio) duration = audio->close();
}

// Runs from complete(), from a failed start() and again from the destructor, so each step must
// bear repeating. The timer goes first, so that neither the watch nor the deadline acts on a take
// being taken apart.
void DictationTake::close() {
  timer.reset();
  stopAudio();
  if (request) request->end();
  if (task) {
    task->cancel();
    task.reset();
  }
  if (target) target->close();
}

// An empty `given` starts a hot-key take, which types into the field in front; otherwise `given`
// is the token of a prepared composer take, which has no target. A composer's preparation is used
// up once it is ready, even if a later check fails.
support::Status DictationManager::start(const std::string& given) {
  const bool composer = !given.empty();
  if (take) return support::fail(std::string(kAnotherTake));
  if (!composer && preparation) return support::fail(std::string(kFinishPreparation));
  if (!account || !store) return support::fail(std::string(kSignInToStart));
  if (composer) {
    const bool ready = TRY(prepared(given));
    if (!ready) return support::fail(std::string(kWaitForPermissions));
    preparation.reset();
  }
  if (!caller || !caller()) return support::fail(std::string(kTrustedWindow));
  if (!authorized(composer) || !dictationUnlocked())
    return support::fail(std::string(composer ? kComposerPermissions : kHotKeyPermissions));
  // Has to come before temporary() below: cleanup removes pending recordings, and this take's own
  // would be among them.
  if (preferences.save_recent) TRY_STATUS(store->cleanup());
  const auto recognizer = recognizer_for(preferences.locale);
  const auto facilities = engine_facilities();
  if (!recognizer || !recognizer->available || !facilities || !facilities->speech || !facilities->audio_input)
    return support::fail(std::string(kSpeechUnavailable));
  if (preferences.processing == DictationProcessing::onDevice && !recognizer->on_device)
    return support::fail(std::string(kOnDeviceUnavailable));
  std::shared_ptr<DictationTarget> target;
  if (!composer) {
    // An error ends the start, but a null target does not: the take then runs without a field, and
    // complete() reports that nothing was inserted.
    target = TRY(capture ? capture() : DictationTarget::capture());
    // Capturing reads another application and can take a while, so the key may be up by now.
    if (!holding()) {
      if (target) target->close();
      return support::fail(std::string(kReleasedEarly));
    }
  }

  auto made = std::make_shared<DictationTake>();
  made->token = composer ? given : take_lower(support::crypto::uuid_v4());
  made->composer = composer;
  // The account, generation and preferences are copied, so that later changes can be told from the
  // state the take began with.
  made->account = *account;
  made->generation = generation;
  made->preferences = preferences;
  made->target = std::move(target);
  made->engine = facilities->audio_input->engine();
  platform::speech::RequestOptions options;
  options.on_device = preferences.processing == DictationProcessing::onDevice;
  options.phrases = preferences.dictionary;
  options.partial = true;
  options.punctuation = true;
  made->request = std::make_shared<platform::speech::Request>(std::move(options));
  const auto format = made->engine->format();
  if (preferences.save_recent) {
    auto pending = store->temporary(made->token);
    if (!pending) {
      // There is no pending recording to discard yet, so closing is enough.
      made->close();
      return support::fail(pending.error());
    }
    made->recording = std::move(*pending);
  }
  // Gives the take up: not current, closed, its pending recording discarded.
  const auto unwind = [&](std::string failure) -> support::Status {
    // DictationAudio::create can fail before the take is current, hence the test. The take is
    // closed before the discard, so that the writer is done with the file, and a failed discard
    // outranks the original message.
    if (take == made) take.reset();
    made->close();
    if (auto discarded = store ? store->discard(made->recording) : std::nullopt) return support::fail(*discarded);
    return support::fail(std::move(failure));
  };
  auto audio = DictationAudio::create(format, made->request, made->recording);
  if (!audio) return unwind(audio.error());
  made->audio = std::move(*audio);
  // Made current before recognition begins, because the callbacks ignore a take that is not the
  // manager's.
  take = made;
  result.reset();
  error.reset();

  const std::weak_ptr<DictationTake> weak = made;
  made->task = facilities->speech->recognize(
      preferences.locale, made->request,
      [weak](std::optional<platform::speech::Transcript> said, std::optional<std::string> failure) {
        post_main([weak, said = std::move(said), failure = std::move(failure)] { take_recognized(weak, said, failure); });
      });
  // The tap, on the microphone's thread: the writer takes the buffer; only a
  // limit or a failed write reaches the main thread.
  made->engine->install(
      [weak, writer = std::weak_ptr<DictationAudio>(made->audio)](const platform::speech::Buffer& buffer) {
        // The tap holds the writer weakly and locks it for one buffer, so a late buffer finds
        // either a live writer or none.
        const auto audio = writer.lock();
        if (!audio) return;
        auto answer = audio->append(buffer);
        if (!answer) return;
        post_main([weak, answer = std::move(*answer)] {
          const auto take = weak.lock();
          auto& m = manager();
          if (!take || m.take != take) return;
          // Reaching the limit is a normal end and sets no error; the take is stopped and its
          // transcript awaited either way.
          if (answer != kLimitReached) m.error = answer;
          m.stop();
        });
      },
      kTapFrames);
  made->tapped = true;
  // The conditions are checked once more just before the microphone opens, since the key, the
  // page, the session or the take itself may have changed during the set-up.
  if (take != made || (!composer && !holding()) || !caller || !caller() || !dictationUnlocked() ||
      !authorized(composer))
    return unwind(std::string(kCanceledBeforeMicrophone));
  if (auto started = made->engine->start(); !started) return unwind(started.error());
  made->timer = DictationTimer::after(kWatchInterval, [weak] { take_watch(weak); }, true);
  notify(true);
  return support::ok();
}

// Ends the sound but not the take: complete() follows with the final transcript, a failure or the
// deadline. `finishing` keeps a second call from starting the deadline anew.
void DictationManager::stop() {
  if (!take || take->finishing) return;
  const auto current = take;
  current->finishing = true;
  current->stopAudio();
  current->request->end();
  const std::weak_ptr<DictationTake> weak = current;
  // Replaces the watch timer, so the page and the rights are no longer polled while the take
  // finishes; complete() checks them before it inserts.
  current->timer = DictationTimer::after(kFinishDeadline, [weak] {
    const auto late = weak.lock();
    auto& m = manager();
    if (late && m.take == late) m.complete(late, std::string(kDidNotFinish));
  });
  notify(true);
}

// The first outcome wins: a deadline after the final transcript finds `take` changed and returns.
// `ended` is a reference, so callers pass their own pointer; the member `take` itself would be
// emptied by the reset below.
void DictationManager::complete(const std::shared_ptr<DictationTake>& ended, std::optional<std::string> failure) {
  if (!ended || take != ended) return;
  take.reset();
  // Closing also ends the target's observers, yet insert() below still works, because it compares
  // the field afresh.
  ended->close();
  press.finished();
  const auto transcript = dictationTrimmed(ended->text);
  if (transcript.empty()) {
    const auto discarded = store ? store->discard(ended->recording) : std::nullopt;
    // A recording that could not be removed is reported first, then the failure, and "no speech"
    // only when there is neither.
    error = discarded ? discarded : failure ? failure : std::optional<std::string>(std::string(kNoSpeech));
    notify(true);
    return;
  }
  bool inserted = false;
  // A failed take is not typed into the field, but its partial transcript is still saved and
  // shown.
  if (!ended->composer && !failure && caller && caller() && authorized(false) && dictationUnlocked() && ended->target)
    inserted = ended->target->insert(transcript);

  std::optional<std::string> record, saving;
  if (ended->recording && store && account == ended->account && preferences.save_recent) {
    auto appended = store->append(*ended->recording, ended->token, transcript, ended->duration, ended->preferences);
    if (appended) {
      record = std::move(*appended);
    } else {
      // The store names a recording by its token in lower case.
      const auto id = take_lower(ended->token);
      // append() can fail after the recording is in the index, when only an older one could not be
      // removed. The index tells the two cases apart: listed means saved.
      const auto listed = store->records();
      if (listed && std::any_of(listed->begin(), listed->end(), [&](const DictationRecord& r) { return r.id == id; })) {
        record = id;
        saving = std::string(kSavedOlderKept);
      } else {
        saving = std::string(kRecordingNotSaved);
      }
      if (auto discarded = store->discard(ended->recording)) saving = std::move(discarded);
    }
  }
  std::optional<std::string> reason;
  if (failure)
    reason = failure;
  else if (!inserted && !ended->composer)
    reason = std::string(kNotInserted);
  result = DictationResult{ended->token, transcript, inserted, reason, record};
  error = saving;
  notify(true);
}

}  // namespace dictation_engine
