/*
 * Shares one window at a time: start sets the target and a lease, status polls renew the lease,
 * and capture and attempt open the stream. Frames enter through sample and go two ways, to the
 * previews on the main thread and into published_, which refresh_image encodes only on demand.
 * detach changes generation_ and zeroes the serials, so late results of an ended stream are
 * dropped. lock_ guards the lease, the state, the output serial and the published frame;
 * frame_lock_ guards the throttle. CaptureOnMain brings callers from other threads to the main
 * one.
 */
#include "helper/sharing/capture.hpp"

#include <future>

#include "helper/marker/monitoring_badge.hpp"
#include "support/png.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"

namespace computer_use_helper::capture {

std::optional<std::string> capture_png(const capture_preview::CaptureImage& image) {
  if (!image.bgra) return std::nullopt;
  // Only a view of the image's bytes, so encoding makes no extra copy of them. A missing buffer or
  // a failed encoding both give no PNG.
  const std::string_view pixels(reinterpret_cast<const char*>(image.bgra->data()), image.bgra->size());
  auto png = support::png::encode(pixels, image.width, image.height, support::png::PixelOrder::bgra, "not encoded",
                                  support::png::Compression::fast);
  if (!png) return std::nullopt;
  return std::move(*png);
}

}  // namespace computer_use_helper::capture

namespace computer_use_helper::capture {

namespace {

constexpr auto kCaptureWatchdog = std::chrono::seconds(1);
constexpr auto kCaptureWatchdogTolerance = std::chrono::milliseconds(100);

double seconds_of(std::chrono::nanoseconds value) { return std::chrono::duration<double>(value).count(); }

// The card id shared with the previews: bundle "demo" and window 42 give "demo:42".
// stop_from_preview compares against the same text, so both sides must build it here.
std::string capture_identity(const std::string& bundle, std::uint32_t window) {
  return bundle + ":" + std::to_string(window);
}

// Unsigned values are tested first, as they may exceed the signed 64-bit range. 3000000000 gives
// none, and so does 2.0, which is not an integer in JSON terms here.
std::optional<std::int32_t> json_i32(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < INT32_MIN || number > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(number);
  }
  return std::nullopt;
}

// The pointer leads into the given object and is valid only while that object lives unchanged. A
// value that is not an object gives null, like a missing key.
const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The same size and the same bytes (or the very same buffer).
bool capture_same_pixels(const capture_preview::CaptureImage& one, const capture_preview::CaptureImage& other) {
  // A missing buffer counts as different, even against another missing one. Sharing a buffer is
  // tested first because it saves comparing the bytes.
  if (!one.bgra || !other.bgra || one.width != other.width || one.height != other.height) return false;
  return one.bgra == other.bgra || (one.bgra->size() == other.bgra->size() &&
                                    std::memcmp(one.bgra->data(), other.bgra->data(), one.bgra->size()) == 0);
}

}  // namespace

// A request without an epoch, or a capture without reports, never matches, so it can neither start
// nor inspect.
bool ComputerCapture::epoch_matches(std::optional<std::uint64_t> epoch) const {
  return epoch && context_.reports != nullptr && context_.reports->epoch() == *epoch;
}

// Used where the user ends the capture outside a request, through the stream or a previews card.
// The "stop" action does not come here.
void ComputerCapture::report_stopped() {
  if (context_.reports != nullptr) context_.reports->stopped();
}

ComputerCapture::ComputerCapture(CaptureContext context)
    : context_(std::move(context)), generation_(support::crypto::uuid_v4()) {
  if (!context_.previews) context_.previews = std::make_shared<NoCapturePreview>();
}

// Ends the stream and the timer directly instead of through stop, so the previews are not told.
ComputerCapture::~ComputerCapture() {
  if (stream_) stream_->stop();
  if (watchdog_) context_.scheduler->cancel(*watchdog_);
}

double ComputerCapture::continuous() const { return seconds_of(context_.clock->continuous()); }
double ComputerCapture::uptime() const { return seconds_of(context_.clock->now().time_since_epoch()); }

// For callers that already hold lock_; fresh takes the lock itself and must not be called under
// it.
bool ComputerCapture::fresh_locked() const { return lease_.authorized(continuous()); }

bool ComputerCapture::fresh() const {
  std::lock_guard hold(lock_);
  return fresh_locked();
}

preview_scope::ComputerPreviewScopeGate& ComputerCapture::scope_gate() const {
  return context_.scope_gate != nullptr ? *context_.scope_gate : preview_scope::computer_preview_scope_gate();
}

capture_state::ComputerCaptureState ComputerCapture::state() const {
  std::lock_guard hold(lock_);
  return state_;
}

std::optional<capture_source::CaptureApplication> ComputerCapture::find_application(std::uint32_t window,
                                                                                    const std::string& bundle) {
  auto application = context_.source->application(window);
  // The bundle is compared because a window number alone does not prove that it is still the
  // expected application's window.
  if (!application || application->bundle != bundle || context_.source->terminated(application->pid))
    return std::nullopt;
  return application;
}

std::optional<std::string> ComputerCapture::start(std::uint32_t window, const std::string& bundle,
                                                  const std::string& owner, bool explicit_choice,
                                                  std::optional<std::int32_t> expected_pid) {
  const auto application = find_application(window, bundle);
  // Tested before anything is stopped, so a start for a window that is gone leaves a running
  // capture as it was.
  if (!application || (expected_pid && *expected_pid != application->pid)) return std::string(kWindowGone);
  // A start that consent refuses is not an error: the state says that the user stopped it, and no
  // message is returned.
  if (!consent_.admit(explicit_choice)) {
    std::lock_guard hold(lock_);
    state_.phase = "stopped";
    state_.reason = "user";
    state_.image.reset();
    state_.error.reset();
    forget_frame_locked();
    return std::nullopt;
  }
  // Ends the earlier capture as a replacement, so the previews forget it rather than blocking its
  // card and hiding the panel.
  stop(std::nullopt, false, true);
  target_ = Target{window, owner, *application};
  {
    std::lock_guard hold(lock_);
    // The lease must run before capture is called below, which gives up at once without a fresh
    // one.
    lease_.start(continuous());
  }
  checked_.reset();
  {
    std::lock_guard hold(frame_lock_);
    throttle_.reset();
  }
  context_.previews->capture_started(capture_identity(bundle, window), owner);
  {
    std::lock_guard hold(lock_);
    state_.start();
    forget_frame_locked();
    // While an earlier attempt is still pending, capture opens nothing. The state then shows a
    // pause, and since checked_ is empty, a later status that renews the lease tries again at
    // once.
    if (requests_.pending()) state_.pause("unavailable");
  }
  if (watchdog_) context_.scheduler->cancel(*watchdog_);
  // The timer must not keep the capture alive, so it holds a weak pointer and does nothing once
  // the object is gone.
  std::weak_ptr<ComputerCapture> weak = weak_from_this();
  watchdog_ = context_.scheduler->repeat(kCaptureWatchdog, kCaptureWatchdogTolerance, [weak] {
    if (auto self = weak.lock()) self->expire_lease();
  });
  capture();
  return std::nullopt;
}

// Checks what could forbid or end the capture, then makes one attempt. A lost permission or a
// closed window stops it for good, while a hidden application only pauses it and is tried again
// later.
void ComputerCapture::capture() {
  if (!fresh()) {
    expire_lease();
    return;
  }
  if (!target_) return;
  const auto pid = target_->application.pid;
  if (!context_.permissions->granted(permissions::PermissionKind::screen_recording)) {
    stop("permission");
    return;
  }
  if (context_.source->terminated(pid)) {
    stop("closed");
    return;
  }
  if (context_.source->listed(target_->window, pid) == false) {
    stop("closed");
    return;
  }
  if (requests_.pending()) return;
  // Set before the hidden test, so a hidden window is also looked at again only after
  // kRecheckInterval.
  checked_ = uptime();
  if (context_.source->hidden(pid)) {
    pause();
    return;
  }
  const auto token = requests_.begin(uptime());
  if (!token) return;
  // The source answers at once, so the attempt runs to its end here; it still
  // checks the generation and the lease after each step that may wait.
  attempt(generation_);
  requests_.finish(*token);
}

void ComputerCapture::attempt(const std::string& generation) {
  if (!target_) return;
  const auto window = target_->window;
  const auto pid = target_->application.pid;
  auto content = context_.source->content(window, pid);
  if (const auto* error = std::get_if<capture_state::CaptureError>(&content)) {
    failure(*error, generation);
    return;
  }
  // The capture may have been stopped or replaced while the content was read, or its lease may
  // have run out. Results for an older generation must not touch the present one.
  if (generation != generation_ || !fresh()) {
    expire_lease();
    return;
  }
  if (!context_.permissions->granted(permissions::PermissionKind::screen_recording)) {
    stop("permission");
    return;
  }
  if (context_.source->terminated(pid)) {
    stop("closed");
    return;
  }
  const auto& found = std::get<capture_source::CaptureContent>(content);
  // A window that is off screen but still listed may come back, so that is a pause, which keeps
  // the target. Only a window no longer listed ends the share.
  if (!found.found || !found.on_screen || context_.source->hidden(pid)) {
    if (context_.source->listed(window, pid) == false)
      stop("closed");
    else
      pause();
    return;
  }
  // An open stream is kept. Repeated checks come through here from status and only make the badge
  // follow the window, and only while frames are live.
  if (stream_) {
    bool live = false;
    {
      std::lock_guard hold(lock_);
      live = state_.phase == "live" && fresh_locked();
    }
    if (live)
      if (context_.badge) context_.badge->show(window, pid);
    return;
  }
  const auto size = capture_state::computer_capture_pixel_size(found.width, found.height, found.scale);
  // The number ties each callback to its own stream, so a late one from an earlier stream can be
  // recognised and ignored.
  const auto serial = ++next_serial_;
  std::weak_ptr<ComputerCapture> weak = weak_from_this();
  auto started = context_.source->start(
      window, size,
      [weak, serial](const capture_source::CaptureSample& sample) {
        if (auto self = weak.lock()) self->sample(serial, sample);
      },
      [weak, serial](const capture_state::CaptureError& error) {
        auto self = weak.lock();
        if (!self) return;
        // stream_stopped changes members used on the main thread, so the error is posted there.
        // The capture may go away before the post runs, hence the second weak lock.
        self->context_.scheduler->post([weak, serial, error] {
          if (auto alive = weak.lock()) alive->stream_stopped(serial, error);
        });
      });
  if (const auto* error = std::get_if<capture_state::CaptureError>(&started)) {
    failure(*error, generation);
    return;
  }
  stream_ = std::move(std::get<std::unique_ptr<capture_source::CaptureStream>>(started));
  stream_serial_ = serial;
  {
    std::lock_guard hold(lock_);
    // Until this is set, sample drops the new stream's frames because their serial does not match.
    output_serial_ = serial;
  }
  context_.previews->capture_resumed();
  // Opening may have taken time, so the generation and the lease are tested once more.
  // expire_lease may already have detached this stream; if not, the last line does.
  if (generation == generation_ && fresh()) return;
  expire_lease();
  if (stream_ && stream_serial_ == serial) detach();
}

// Sorts an error by cause, in order: the user's own stop, lost permission, a closed window, a
// declined request. What remains counts as passing and pauses with the error text, keeping the
// target for another try.
void ComputerCapture::failure(const capture_state::CaptureError& error, const std::string& generation) {
  if (generation != generation_ || !fresh()) {
    expire_lease();
    return;
  }
  if (capture_state::computer_capture_user_stopped(error)) {
    stop("user", true);
    report_stopped();
    return;
  }
  const auto pid = target_ ? target_->application.pid : 0;
  if (!context_.permissions->granted(permissions::PermissionKind::screen_recording)) {
    stop("permission");
    return;
  }
  if (!target_ || context_.source->terminated(pid)) {
    stop("closed");
    return;
  }
  if (context_.source->listed(target_->window, pid) == false) {
    stop("closed");
    return;
  }
  if (error.domain == capture_state::CaptureError::Domain::stream &&
      error.code == capture_state::capture_codes::kUserDeclined) {
    stop("permission");
    return;
  }
  pause(capture_state::computer_capture_error(error));
}

void ComputerCapture::stream_stopped(std::uint64_t serial, const capture_state::CaptureError& error) {
  // An error from a stream already detached or replaced must not end the present one.
  if (!stream_ || serial != stream_serial_) return;
  if (capture_state::computer_capture_user_stopped(error)) {
    stop("user", true);
    report_stopped();
  } else if (!context_.permissions->granted(permissions::PermissionKind::screen_recording)) {
    stop("permission");
  } else if (error.domain == capture_state::CaptureError::Domain::stream &&
             error.code == capture_state::capture_codes::kUserDeclined) {
    stop("permission");
  } else if (!target_ || context_.source->terminated(target_->application.pid)) {
    stop("closed");
  } else if (context_.source->listed(target_->window, target_->application.pid) == false) {
    // A stream ends on its own when its window closed: that is a closing,
    // not a failure to retry.
    stop("closed");
  } else {
    pause(capture_state::computer_capture_error(error));
  }
}

// Takes one frame from the stream. The cheap tests come first, then the preview and the published
// frame are paced separately, so a frame can reach one and not the other.
void ComputerCapture::sample(std::uint64_t serial, const capture_source::CaptureSample& sample) {
  {
    std::lock_guard hold(lock_);
    if (serial != output_serial_ || !fresh_locked()) return;
  }
  // The buffer must hold exactly 4 bytes per pixel: 2 by 3 pixels need 24 bytes. Widening before
  // the multiplication keeps large sizes from overflowing 32 bits.
  if (!sample.image.bgra || sample.image.width == 0 || sample.image.height == 0 ||
      sample.image.bgra->size() != std::size_t{sample.image.width} * sample.image.height * 4)
    return;
  const auto now = context_.clock->wall_now();
  {
    std::lock_guard hold(frame_lock_);
    if (!throttle_.convert(now, sample.complete)) return;
  }
  bool hand_over = false;
  {
    std::lock_guard hold(lock_);
    // At most one image waits for the main thread. Frames that arrive meanwhile skip the preview,
    // so a busy main thread does not gather a queue of full images.
    if (!preview_pending_ && serial == output_serial_ && fresh_locked()) {
      preview_pending_ = true;
      hand_over = true;
    }
  }
  if (hand_over) {
    std::weak_ptr<ComputerCapture> weak = weak_from_this();
    context_.scheduler->post([weak, serial, image = sample.image] {
      if (auto self = weak.lock()) self->deliver_preview(serial, image);
    });
  }
  {
    std::lock_guard hold(frame_lock_);
    if (!throttle_.png_due(now)) return;
    throttle_.publish(now);
  }
  publish(serial, sample.image);
}

// Comparing whole images is slow, so it happens outside the lock, and the serial and lease are
// tested again afterwards. The buffer is compared too, in case published_ was replaced or cleared
// in between.
void ComputerCapture::publish(std::uint64_t serial, const capture_preview::CaptureImage& image) {
  capture_preview::CaptureImage before;
  {
    std::lock_guard hold(lock_);
    if (serial != output_serial_ || !fresh_locked()) return;
    if (published_) before = published_->image;
  }
  // A window that did not change keeps its frame, and so the image made of it.
  const bool unchanged = capture_same_pixels(before, image);
  std::lock_guard hold(lock_);
  if (serial != output_serial_ || !fresh_locked()) return;
  // An unchanged window keeps its number, say 7, so refresh_image has nothing new to encode.
  // state_.frame below still records that a frame arrived.
  if (!unchanged || !published_ || published_->image.bgra != before.bgra)
    published_ = Published{image, ++published_count_};
  state_.frame();
}

void ComputerCapture::refresh_image() {
  Published frame;
  {
    std::lock_guard hold(lock_);
    if (!published_ || published_->number == encoded_) return;
    // The copy lets the slow encoding run without holding up sample, which needs the same lock.
    frame = *published_;
  }
  // Tried once per frame: a frame that cannot be encoded, or whose PNG is
  // over the limit, is never shown, and the image stays the last one made.
  encoded_ = frame.number;
  const auto png = context_.encode ? context_.encode(frame.image) : std::nullopt;
  if (!png || png->size() > kPngLimit) return;
  auto url = std::string(kPngDataPrefix) + support::crypto::base64_encode(*png);
  std::lock_guard hold(lock_);
  // Not when the image was cleared (a pause, a stop, a new start) meanwhile.
  if (frame.number > forgotten_) state_.show(std::move(url));
}

// The caller holds lock_. Marking all numbers so far as forgotten also covers a frame whose
// encoding is still under way.
void ComputerCapture::forget_frame_locked() {
  published_.reset();
  forgotten_ = published_count_;
}

void ComputerCapture::deliver_preview(std::uint64_t serial, const capture_preview::CaptureImage& image) {
  bool current = false;
  {
    std::lock_guard hold(lock_);
    // Cleared even for an outdated serial; otherwise no later frame would be handed to the
    // previews.
    preview_pending_ = false;
    current = stream_ && serial == stream_serial_ && fresh_locked();
  }
  if (!current || !target_ || target_->application.bundle.empty()) return;
  context_.previews->capture_frame(image, capture_identity(target_->application.bundle, target_->window));
}

Json ComputerCapture::status(bool capturing, bool image) {
  // Runs before the renewal, so a lease that has lapsed takes effect first.
  expire_lease();
  bool renewed = false;
  {
    std::lock_guard hold(lock_);
    // Only a capturing poll with a target renews the lease. The pause actions pass false, so they
    // do not prolong a share they are pausing.
    if (capturing && target_) renewed = lease_.renew(continuous());
  }
  if (requests_.expire(uptime())) pause();
  if (renewed) {
    // Polls may come often, but the window and permission are checked again at most once per
    // kRecheckInterval. The heartbeat keeps the previews alive even when a still window sends no
    // frames.
    if (!checked_ || uptime() - *checked_ >= kRecheckInterval) capture();
    if (stream_) context_.previews->capture_heartbeat();
  }
  // Encoding happens only for callers that want the image, so a summary costs no PNG.
  if (image) refresh_image();
  std::lock_guard hold(lock_);
  return state_.payload();
}

// Ends the share and forgets the target, so it takes a new start to go on. user marks the consent
// as withdrawn, and replacing tells the previews that another capture follows.
void ComputerCapture::stop(std::optional<std::string> reason, bool user, bool replacing) {
  if (user) consent_.stop();
  // A stop while nothing is shared (the application's stop on a resume or a
  // new scope) has no capture to end in the previews: marking them stopped
  // would keep every card hidden until the next start.
  const bool shared = target_.has_value();
  detach();
  target_.reset();
  {
    std::lock_guard hold(lock_);
    lease_.stop();
  }
  if (watchdog_) {
    context_.scheduler->cancel(*watchdog_);
    watchdog_.reset();
  }
  {
    std::lock_guard hold(lock_);
    state_.stop(std::move(reason));
    forget_frame_locked();
  }
  if (replacing)
    context_.previews->capture_replaced();
  else if (shared)
    context_.previews->capture_paused(true);
}

// Unlike stop, this keeps the target, the lease and the timer, so a later status can open the
// stream again. Without a target it does nothing.
void ComputerCapture::pause(std::optional<std::string> error) {
  if (!target_) return;
  detach();
  {
    std::lock_guard hold(lock_);
    state_.pause("unavailable", true, std::move(error));
    forget_frame_locked();
  }
  context_.previews->capture_paused(false);
}

void ComputerCapture::detach() {
  generation_ = support::crypto::uuid_v4();
  if (context_.marker != nullptr) context_.marker->hide();
  // Moved out first, so stream_ is already empty if stopping calls back. The stop runs without
  // lock_, which sample needs.
  auto stream = std::move(stream_);
  stream_serial_ = 0;
  {
    std::lock_guard hold(lock_);
    output_serial_ = 0;
  }
  if (stream) stream->stop();
  if (context_.badge) context_.badge->hide();
}

void ComputerCapture::expire_lease() {
  std::optional<capture_state::ComputerCaptureLease::Phase> changed;
  {
    std::lock_guard hold(lock_);
    // The lease is read under the lock but acted on after it is released, since stop and pause
    // take lock_ themselves.
    changed = lease_.poll(continuous());
  }
  if (changed == capture_state::ComputerCaptureLease::Phase::expired)
    stop(std::nullopt);
  else if (changed == capture_state::ComputerCaptureLease::Phase::paused)
    pause();
}

void ComputerCapture::allow_follow() { consent_.stopped = false; }

void ComputerCapture::stop_from_preview(const std::string& identity) {
  if (!target_ || target_->application.bundle.empty()) return;
  // A card of another window leaves the capture running.
  if (identity != capture_identity(target_->application.bundle, target_->window)) return;
  stop("user", true);
  report_stopped();
}

// Carries out one request on the main thread and answers with the resulting status. Unknown
// actions fall through to a plain status poll, which also renews the lease.
Json ComputerCapture::perform(const Json& request) {
  const Json* action_member = member(request, "action");
  if (action_member == nullptr || !action_member->is_string()) return status(true);
  const auto& action = action_member->get_ref<const std::string&>();
  const Json* expected = member(request, "expectedEpoch");
  const std::optional<std::uint64_t> expected_epoch = expected ? capture_state::json_u64(*expected) : std::nullopt;
  if (action == "inspect") {
    // An inspection with the wrong epoch sees only the default stopped state. With the right one
    // it reads the state without renewing the lease.
    if (!epoch_matches(expected_epoch)) return capture_state::ComputerCaptureState{}.payload();
    if (fresh()) refresh_image();
    std::lock_guard hold(lock_);
    return state_.inspected(lease_.authorized(continuous()));
  }
  std::optional<std::string> message;
  if (action == "start" || action == "follow") {
    const auto scope = preview_scope::ComputerPreviewScope::parse(request, "scopeRevision");
    // The scope is checked before anything else in a start, so one for an outdated scope leaves
    // the running capture alone and only gets an error back.
    if (!scope || !scope->owner || !scope_gate().matches(*scope)) {
      auto stopped = capture_state::ComputerCaptureState{}.payload();
      stopped["error"] = std::string(kProjectChanged);
      return stopped;
    }
    const Json* window = member(request, "windowId");
    const Json* bundle = member(request, "bundleId");
    const Json* owner = member(request, "owner");
    // Beyond 32 bits (or absent): no window number.
    const std::uint64_t window_id = window ? capture_state::json_u64(*window).value_or(UINT64_MAX) : UINT64_MAX;
    const Json* pid = member(request, "expectedPid");
    // Unusable arguments start nothing and add no message; the caller sees the current status. A
    // windowId of 4294967296 is one too large and ends here.
    if (epoch_matches(expected_epoch) && window_id <= UINT32_MAX && bundle && bundle->is_string() && owner &&
        owner->is_string()) {
      message = start(static_cast<std::uint32_t>(window_id), bundle->get<std::string>(), owner->get<std::string>(),
                      action == "start", pid ? json_i32(*pid) : std::nullopt);
    }
  }
  if (action == "stop")
    stop("user", true);
  else if (action == "invalidate")
    stop("unavailable");
  else if (action == "permission")
    stop("permission");
  else if (action == "pause" || action == "summary-pause")
    pause();
  Json result;
  // The summary answers leave out the image: it is not encoded for them, and one made earlier is
  // set to null.
  if (action == "summary") {
    result = status(true, false);
    result["image"] = nullptr;
  } else if (action == "summary-pause") {
    result = status(false, false);
    result["image"] = nullptr;
  } else if (action == "pause") {
    result = status(false);
  } else {
    result = status(true);
  }
  if (message) result["error"] = *message;
  return result;
}

void CaptureOnMain::attach(std::shared_ptr<ComputerCapture> capture) {
  std::lock_guard hold(lock_);
  capture_ = std::move(capture);
}

std::shared_ptr<ComputerCapture> CaptureOnMain::capture() const {
  std::lock_guard hold(lock_);
  return capture_;
}

void CaptureOnMain::on_main(const std::function<void(ComputerCapture&)>& work) {
  // The copy keeps the capture alive while the work runs, even if attach replaces it meanwhile,
  // and lock_ is not held during the work.
  const auto held = capture();
  if (!held) return;
  auto& scheduler = *held->context().scheduler;
  // On the main thread the work must run directly, because waiting there for a posted task would
  // never end.
  if (scheduler.on_main()) {
    work(*held);
    return;
  }
  std::promise<void> done;
  auto waiting = done.get_future();
  scheduler.post([&] {
    work(*held);
    done.set_value();
  });
  waiting.get();
}

Json CaptureOnMain::request(const Json& request) {
  // Without a capture nothing is shared: every request sees the stopped status.
  Json result = capture_state::ComputerCaptureState{}.payload();
  // Runs to its end before returning, so the reference to result is valid on either thread.
  on_main([&](ComputerCapture& capture) { result = capture.perform(request); });
  return result;
}

void CaptureOnMain::invalidate() { request(Json{{"action", "invalidate"}}); }
void CaptureOnMain::stop() { request(Json{{"action", "stop"}}); }
void CaptureOnMain::allow_follow() {
  on_main([](ComputerCapture& capture) { capture.allow_follow(); });
}
// This desktop has no system window picker: the configuration is dropped.
void CaptureOnMain::configure_picker(const Json&) {}

void CaptureOnMain::stop_from_preview(const std::string& identity) {
  on_main([&](ComputerCapture& capture) { capture.stop_from_preview(identity); });
}

}  // namespace computer_use_helper::capture
