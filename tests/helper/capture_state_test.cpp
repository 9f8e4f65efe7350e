// The window capture's values and pure rules: status and payload, lease on
// the capture clock, the attempt on the uptime clock, the user's stop, pixel
// sizes, failure texts, and the frame throttles with the PNG size limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/capture/capture_state.hpp"
#include "platform/window_system/x11_window_image.hpp"

namespace {

using computer_use_helper::capture_state::CaptureError;
using computer_use_helper::capture_state::CaptureFrameThrottle;
using computer_use_helper::capture_state::CapturePixelSize;
using computer_use_helper::capture_state::ComputerCaptureConsent;
using computer_use_helper::capture_state::ComputerCaptureLease;
using computer_use_helper::capture_state::ComputerCaptureRequest;
using computer_use_helper::capture_state::ComputerCaptureState;
using Json = nlohmann::json;
using Phase = ComputerCaptureLease::Phase;

// The payload of a state that was never started. It is compared as a whole, so an extra or lost
// key fails too; the empty fields are present as JSON null, not left out.
const Json kStoppedPayload = {{"active", false},   {"starting", false}, {"phase", "stopped"}, {"pauseReason", nullptr},
                              {"recoverable", false}, {"revision", 0},   {"image", nullptr},    {"error", nullptr}};

// Follows one state from stopped through starting, live and paused, then back to stopped. The
// revision counts the frames since the last start, so it shows which calls count as a frame.
TEST(CaptureState, MovesThroughItsPhasesAndReportsThePayload) {
  ComputerCaptureState state;
  EXPECT_EQ(state.payload(), kStoppedPayload);
  state.frame("data:image/png;base64,AA==");
  state.pause("user");
  EXPECT_EQ(state.payload(), kStoppedPayload) << "a frame or a pause never leaves stopped";

  // Frames are taken from here on: the first one turns starting into live, and the second replaces
  // the image and brings the revision to 2.
  state.start();
  EXPECT_EQ(state.payload().at("starting"), true);
  state.frame("data:one");
  state.frame("data:two");
  EXPECT_EQ(state.payload(), (Json{{"active", true}, {"starting", false}, {"phase", "live"}, {"pauseReason", nullptr},
                                   {"recoverable", false}, {"revision", 2}, {"image", "data:two"}, {"error", nullptr}}));

  // The second argument decides whether the image is dropped, the third is the error text. The
  // pause after this one drops the image but names no error, so "it broke" remains; neither pause
  // changes the revision.
  state.pause("unavailable", false, "it broke");
  EXPECT_EQ(state.image, "data:two") << "the frame stays unless cleared";
  state.pause("unavailable", true);
  EXPECT_EQ(state.payload(), (Json{{"active", false}, {"starting", false}, {"phase", "paused"},
                                   {"pauseReason", "unavailable"}, {"recoverable", true}, {"revision", 2},
                                   {"image", nullptr}, {"error", "it broke"}}))
      << "a pause without an error keeps the last one";

  // A new frame is enough to leave the pause: it clears both the reason and the error, and raises
  // the revision to 3.
  state.frame("data:three");
  EXPECT_EQ(state.phase, "live");
  EXPECT_FALSE(state.reason);
  EXPECT_FALSE(state.error);

  state.stop("closed");
  EXPECT_EQ(state.payload(), (Json{{"active", false}, {"starting", false}, {"phase", "stopped"},
                                   {"pauseReason", "closed"}, {"recoverable", false}, {"revision", 3},
                                   {"image", nullptr}, {"error", nullptr}}))
      << "a stop keeps the revision";
  // The count begins again here, not at the stop, so the payload of a stopped capture still tells
  // how many frames it had.
  state.start();
  EXPECT_EQ(state.revision, 0);

  // A frame published before its image is made: the image follows with `show`.
  state.frame();
  EXPECT_EQ(state.phase, "live");
  EXPECT_EQ(state.revision, 1);
  EXPECT_FALSE(state.image);
  // `show` fills in the image of a frame already counted. The revision was 1 before it and the
  // next `frame` makes it 2, so `show` adds nothing to it.
  state.show("data:four");
  state.frame();
  EXPECT_EQ(state.revision, 2);
  EXPECT_EQ(state.image, "data:four") << "the last image stays until the next one is made";
  // An image can be finished after the capture has ended. It must not bring a picture back into a
  // stopped state.
  state.stop();
  state.show("data:five");
  EXPECT_FALSE(state.image) << "nothing is shown once stopped";
}

// `inspected` takes whether the lease still holds. If it does, the answer is the plain payload; if
// not, a live state is reported as paused and "unavailable", without its image but with its
// revision.
TEST(CaptureState, AnInspectionOfALapsedLeaseShowsNoFrame) {
  ComputerCaptureState live;
  live.start();
  live.frame("data:frame");
  EXPECT_EQ(live.inspected(true), live.payload());
  const auto lapsed = live.inspected(false);
  EXPECT_EQ(lapsed.at("phase"), "paused");
  EXPECT_EQ(lapsed.at("pauseReason"), "unavailable");
  EXPECT_EQ(lapsed.at("image"), nullptr);
  EXPECT_EQ(lapsed.at("revision"), 1);

  ComputerCaptureState paused = live;
  paused.pause("closed");
  EXPECT_EQ(paused.inspected(false).at("pauseReason"), "closed") << "an existing reason is kept";

  // A stopped state has no frame to hide, so a lapsed lease changes nothing and the reason "user"
  // stays.
  ComputerCaptureState stopped;
  stopped.stop("user");
  EXPECT_EQ(stopped.inspected(false), stopped.payload());
}

// Ages are seconds since the last heartbeat. Below 8 the lease is authorized, from 8 it pauses and
// can be renewed, and from 3,600 it expires and only a new start helps. Both limits belong to the
// later phase.
TEST(CaptureLease, RenewsPausesAndExpiresOnItsClock) {
  struct Case {
    const char* name;
    double age;
    bool authorized;
    std::optional<Phase> polled;  // what poll returns at that age, from active
    bool renewed;
  };
  const Case cases[] = {
      {"fresh", 7.999, true, std::nullopt, true},
      {"eight seconds", 8, false, Phase::paused, true},
      {"just below an hour", 3'599, false, Phase::paused, true},
      {"an hour", 3'600, false, Phase::expired, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComputerCaptureLease lease;
    lease.start(100);
    EXPECT_EQ(lease.authorized(100 + c.age), c.authorized);
    // `poll` and `renew` change the lease, so each gets a copy of the one just started; otherwise
    // the poll at 3,600 would already have expired the lease that `renew` is to refuse.
    auto polled = lease;
    EXPECT_EQ(polled.poll(100 + c.age), c.polled);
    auto renewed = lease;
    EXPECT_EQ(renewed.renew(100 + c.age), c.renewed);
    EXPECT_EQ(renewed.phase, c.renewed ? Phase::active : Phase::expired);
    if (c.renewed) {
      // Shows that the renewal moved the heartbeat. In the row of 8 seconds this asks 15 s after
      // the start, which the old heartbeat would no longer cover.
      EXPECT_TRUE(renewed.authorized(100 + c.age + 7));
    }
  }

  ComputerCaptureLease lease;
  EXPECT_FALSE(lease.renew(1)) << "a stopped lease is not renewed";
  EXPECT_EQ(lease.poll(1), std::nullopt);
  lease.start(0);
  // `poll` returns a phase only when it has just changed, so a caller that polls repeatedly acts
  // on each change once.
  EXPECT_EQ(lease.poll(9), Phase::paused);
  EXPECT_EQ(lease.poll(10), std::nullopt) << "already paused";
  EXPECT_TRUE(lease.renew(10));
  EXPECT_EQ(lease.poll(11), std::nullopt) << "already active";
  // Age counts from the renewal at 10, not from the start at 0: 3,610 is exactly an hour later.
  // The lease goes straight from active to expired when nobody polled in between.
  EXPECT_EQ(lease.poll(3'610), Phase::expired);
  EXPECT_FALSE(lease.renew(3'611));
  EXPECT_EQ(lease.poll(3'611), std::nullopt) << "expired stays expired until the next start";
  lease.start(4'000);
  EXPECT_TRUE(lease.authorized(4'001));
  // Authorization needs the active phase as well as a young heartbeat: this one is a second old
  // and the answer is still no.
  lease.stop();
  EXPECT_FALSE(lease.authorized(4'001));
  EXPECT_EQ(lease.heartbeat, 4'000) << "a stop keeps the heartbeat";
}

// An attempt begun at 10 expires at 14, the limit included. Expiry is only reported: the attempt
// stays pending, and keeps others from beginning, until `finish` is called with its token.
TEST(CaptureAttempt, ExpiresOnceAfterFourSecondsAndFinishesOnlyItsToken) {
  ComputerCaptureRequest attempt;
  EXPECT_FALSE(attempt.pending());
  EXPECT_FALSE(attempt.expire(100)) << "no attempt, nothing to expire";
  const auto token = attempt.begin(10);
  ASSERT_TRUE(token);
  EXPECT_TRUE(attempt.pending());
  EXPECT_FALSE(attempt.begin(11)) << "one attempt at a time";
  EXPECT_FALSE(attempt.expire(13.999));
  EXPECT_TRUE(attempt.expire(14));
  EXPECT_FALSE(attempt.expire(20)) << "reported once per attempt";
  // A completion that belongs to another attempt must not end this one, so a token that does not
  // match changes nothing.
  attempt.finish("another token");
  EXPECT_TRUE(attempt.pending());
  attempt.finish(*token);
  EXPECT_FALSE(attempt.pending());
  // A new attempt gets its own token, a cleared `expired` flag and its own four seconds, from 30
  // to 34.
  const auto next = attempt.begin(30);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *token);
  EXPECT_FALSE(attempt.expired);
  EXPECT_TRUE(attempt.expire(34));
}

// The argument of `admit` tells whether the user chose the window. After `stop`, admission without
// a choice is refused however often it is tried; one choice lifts the stop, also for the later
// calls without one.
TEST(CaptureConsent, AChoiceByTheUserClearsTheirStop) {
  ComputerCaptureConsent consent;
  EXPECT_TRUE(consent.admit(false));
  consent.stop();
  EXPECT_FALSE(consent.admit(false));
  EXPECT_FALSE(consent.admit(false)) << "following does not clear it";
  EXPECT_TRUE(consent.admit(true));
  EXPECT_TRUE(consent.admit(false));
}

// Both sides are multiplied by one ratio: the smaller of 1,280 over the longer side and the
// window's scale, a scale below 1 counting as 1. So 400 x 300 at 2 could grow 3.2 times but stops
// at 800 x 600. Each side is then rounded and raised to at least 2.
TEST(CapturePixelSizeRule, FitsTheLongerSideAndNeverExceedsTheWindowsScale) {
  struct Case {
    double width, height, scale;
    CapturePixelSize expected;
  };
  const Case cases[] = {
      {2'560, 1'600, 2, {1'280, 800}},
      {400, 300, 2, {800, 600}},
      {1, 1, 2, {2, 2}},
      {300, 200, 2, {600, 400}},
      {1'280, 800, 1, {1'280, 800}},
      {3'000, 10, 1, {1'280, 4}},
      {640, 480, 0.5, {640, 480}},      // below 1: at most 1
      {0.5, 0.5, 2, {2, 2}},            // tiny: the limit ratio, then at least 2
      {1'000, 333, 1.5, {1'280, 426}},  // 333 × 1.28 = 426.24
      {2'000, 1'001, 1, {1'280, 641}},  // 640.64 rounds up
      {2'000, 1'000.78125, 1, {1'280, 641}},  // exactly 640.5: half away from zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " at " << c.scale);
    EXPECT_EQ(computer_use_helper::capture_state::computer_capture_pixel_size(c.width, c.height, c.scale), c.expected);
  }
}

// Some stream codes have a sentence of their own, and -3813 and -3815 share one. Another stream
// code, such as -3811, gets the general text, and an error of the other domain is named without
// ScreenCaptureKit. The code appears in all of them.
TEST(CaptureErrorText, NamesTheFailureAndItsCode) {
  using Domain = CaptureError::Domain;
  struct Case {
    CaptureError error;
    const char* text;
  };
  const Case cases[] = {
      {{Domain::stream, -3802},
       "macOS could not start window capture (ScreenCaptureKit -3802). Try sharing the window again."},
      {{Domain::stream, -3811}, "macOS window capture failed (ScreenCaptureKit -3811). Try sharing the window again."},
      {{Domain::other, 5}, "macOS could not capture this window (error 5). Try sharing the window again."},
      {{Domain::stream, -3815},
       "macOS could not find an available window to capture (ScreenCaptureKit -3815). Try sharing the window "
       "again."},
      {{Domain::stream, -3813},
       "macOS could not find an available window to capture (ScreenCaptureKit -3813). Try sharing the window "
       "again."},
      {{Domain::stream, -3812},
       "macOS rejected the window capture configuration (ScreenCaptureKit -3812). Try sharing the window again."},
      {{Domain::stream, -3805},
       "The connection to the shared application was interrupted (ScreenCaptureKit -3805). Try sharing the window "
       "again."},
      {{Domain::stream, -3803},
       "The application is missing a required screen capture entitlement (ScreenCaptureKit -3803). Try sharing the "
       "window again."},
  };
  for (const auto& c : cases) EXPECT_EQ(computer_use_helper::capture_state::computer_capture_error(c.error), c.text);

  // The domain counts as much as the code: -3817 is a stop by the user in the stream domain and an
  // ordinary failure in the other one.
  EXPECT_TRUE(computer_use_helper::capture_state::computer_capture_user_stopped({Domain::stream, -3817}));
  EXPECT_TRUE(computer_use_helper::capture_state::computer_capture_user_stopped({Domain::stream, -3821}));
  EXPECT_FALSE(computer_use_helper::capture_state::computer_capture_user_stopped({Domain::other, -3817}));
  EXPECT_FALSE(computer_use_helper::capture_state::computer_capture_user_stopped({Domain::stream, -3801}));
}

TEST(CaptureThrottle, ConvertsEvery75MsAndPublishesAPngEvery450Ms) {
  using std::chrono::milliseconds;
  // A fixed time, so that the results depend on the differences alone and never on the real clock.
  const CaptureFrameThrottle::Wall start{std::chrono::seconds{1'700'000'000}};

  // The sample dropped at 50 ms does not restart the interval: 75 ms is measured from the last
  // converted sample, and exactly 75 is enough.
  CaptureFrameThrottle close;
  EXPECT_TRUE(close.convert(start));
  EXPECT_FALSE(close.convert(start + milliseconds(50))) << "a sample 0.05 s later is dropped";
  EXPECT_TRUE(close.convert(start + milliseconds(75)));

  // Samples 0.1 s apart: all converted, a PNG for about one in five, each at
  // least 0.45 s after the one before.
  CaptureFrameThrottle steady;
  int converted = 0;
  std::vector<int> published;
  for (int sample = 0; sample < 20; ++sample) {
    const auto now = start + milliseconds(100 * sample);
    if (!steady.convert(now)) continue;
    ++converted;
    // `png_due` only asks, and `publish` records the time. After sample 0, samples 1 to 4 are at
    // most 400 ms later and not due; sample 5, at 500 ms, is the first past 450.
    if (!steady.png_due(now)) continue;
    steady.publish(now);
    published.push_back(sample);
  }
  EXPECT_EQ(converted, 20);
  EXPECT_EQ(published, (std::vector<int>{0, 5, 10, 15}));

  CaptureFrameThrottle idle;
  EXPECT_FALSE(idle.convert(start, false)) << "an incomplete sample is dropped";
  EXPECT_TRUE(idle.convert(start + milliseconds(10))) << "and did not move the conversion time";

  CaptureFrameThrottle timed;
  timed.publish(start);
  EXPECT_FALSE(timed.png_due(start + milliseconds(449)));
  EXPECT_TRUE(timed.png_due(start + milliseconds(450)));
  // Forgets the last publication, so a PNG is due even at the very time of the one before, as a
  // new capture needs for its first frame.
  timed.reset();
  EXPECT_TRUE(timed.png_due(start));
}

TEST(CaptureScaling, AveragesTheSourceAreaOfEachPixel) {
  using platform::window_system::x11::WindowPixels;
  // Four by two: a dark left half and a light right half, each pixel B, G, R, A.
  WindowPixels source{4, 2, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      // Blue, green and red differ within a pixel, so swapped channels would show in the results
      // as well as wrong positions.
      const std::uint8_t shade = x < 2 ? 10 : 200;
      source.bgra.insert(source.bgra.end(), {shade, static_cast<std::uint8_t>(shade + 1), 0, 255});
    }
  // Each target pixel covers a two by two block of one shade, so the shades come out unchanged and
  // the halves do not mix.
  const auto halved = platform::window_system::x11::scale_pixels(source, 2, 1);
  EXPECT_EQ(halved.bgra, (std::vector<std::uint8_t>{10, 11, 0, 255, 200, 201, 0, 255}));
  // The single pixel covers both halves equally: (10 + 200) / 2 = 105 for blue and (11 + 201) / 2
  // = 106 for green.
  const auto one = platform::window_system::x11::scale_pixels(source, 1, 1);
  EXPECT_EQ(one.bgra, (std::vector<std::uint8_t>{105, 106, 0, 255}));
  const auto same = platform::window_system::x11::scale_pixels(source, 4, 2);
  EXPECT_EQ(same.bgra, source.bgra);
  // When enlarging, the outer pixels keep the shade of their own half; byte 7 * 4 is the blue of
  // the last pixel in the first row.
  const auto grown = platform::window_system::x11::scale_pixels(source, 8, 2);
  EXPECT_EQ(grown.bgra.size(), 8u * 2 * 4);
  EXPECT_EQ(grown.bgra[0], 10);
  EXPECT_EQ(grown.bgra[7 * 4], 200);
}

// Rows made opaque wherever the target lies against the source within a page:
// in step, a little ahead (walked from its end), a little behind, at the
// half page, and not aligned to a vector, with widths around four pixels.
TEST(CaptureScaling, MakesRowsOpaqueAtEveryPlacement) {
  struct Case {
    std::size_t source_offset;
    std::size_t target_offset;
    std::uint32_t width;
  };
  const Case cases[] = {
      {0, 0, 1280},  {0, 16, 1280},   {0, 16, 7},  {0, 4, 1280}, {0, 2044, 1280}, {0, 2048, 1280},
      {16, 0, 1280}, {0, 4080, 1280}, {4, 20, 13}, {0, 16, 0},   {0, 16, 1},      {0, 8, 5},
  };
  constexpr std::size_t kPage = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "source +" << c.source_offset << ", target +" << c.target_offset << ", "
                                    << c.width << " pixels");
    const std::size_t bytes = std::size_t{c.width} * 4;
    // The row rounded up to whole pages, plus one page. `aligned_alloc` wants a multiple of the
    // alignment, and the extra page leaves room for any offset below 4,096 and for the byte
    // checked after the row. For 1,280 pixels that is 5,120 bytes, rounded to 8,192, and 12,288 in
    // all.
    const std::size_t span = (bytes + kPage - 1) / kPage * kPage + kPage;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> source(
        static_cast<std::uint8_t*>(std::aligned_alloc(kPage, span)), &std::free);
    std::unique_ptr<std::uint8_t, decltype(&std::free)> target(
        static_cast<std::uint8_t*>(std::aligned_alloc(kPage, span)), &std::free);
    ASSERT_TRUE(source && target);
    std::uint8_t* in = source.get() + c.source_offset;
    std::uint8_t* out = target.get() + c.target_offset;
    std::vector<std::uint8_t> expected(bytes);
    for (std::size_t at = 0; at < bytes; ++at) {
      // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a row copied
      // from a slightly wrong place is noticed. The expected row equals it except for the fourth
      // byte of each pixel, which becomes 255.
      in[at] = static_cast<std::uint8_t>(at * 7 + 3);
      expected[at] = at % 4 == 3 ? 255 : in[at];
    }
    // Bytes around the row stay as they were.
    std::memset(target.get(), 0x5a, span);
    platform::window_system::x11::opaque_row(in, out, c.width);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + bytes), expected);
    // At offset 0 there is no byte before the row inside the buffer, so the read is left out
    // there.
    EXPECT_EQ(c.target_offset == 0 ? 0x5a : out[-1], 0x5a);
    // Catches a vector store that runs past the width, which matters for 7, 13 or 5 pixels. At
    // width 0 this is the first target byte, so nothing at all may be written.
    EXPECT_EQ(out[bytes], 0x5a);
  }
}

}  // namespace
