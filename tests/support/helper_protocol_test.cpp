// The helper protocol's codec: both sides' line reading at their limits, the
// request writer's size limit, replies and events, and the helper's envelope check.
#include <fcntl.h>
#include <sys/socket.h>
#include <fstream>
#include <functional>
#include <limits>
#include <future>
#include <optional>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/clock.hpp"
#include "support/fd.hpp"
#include "support/helper_protocol.hpp"
#include "support/runtime.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

namespace protocol = support::helper_protocol;
using protocol::Channel;
using protocol::Json;

// The lines a client reader hands out of a file holding `bytes`, then the
// error that ended it.
struct ReadLines {
  std::vector<std::size_t> sizes;
  std::string end;
};
ReadLines read_client_lines(const std::string& bytes, Channel channel) {
  test_support::ScratchDir scratch;
  const auto file = scratch / "lines";
  std::ofstream(file, std::ios::binary) << bytes;
  support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  protocol::ClientLines lines(fd.get(), channel);
  ReadLines read;
  for (;;) {
    auto line = lines.next();
    if (!line) {
      read.end = line.error();
      return read;
    }
    EXPECT_EQ(line->back(), '\n');
    read.sizes.push_back(line->size());
  }
}

std::string line_of(std::size_t size_with_feed) { return std::string(size_with_feed - 1, 'a') + "\n"; }

TEST(HelperProtocolClientLines, AcceptLinesUpToTheChannelsLimitWithTheLineFeed) {
  for (const auto channel : {Channel::control, Channel::action}) {
    const auto limit = protocol::line_limit(channel);
    SCOPED_TRACE(limit);
    // At the limit, followed by a short line: both read, then the end.
    auto read = read_client_lines(line_of(limit) + "{}\n", channel);
    EXPECT_EQ(read.sizes, (std::vector<std::size_t>{limit, 3}));
    EXPECT_EQ(read.end, "the helper closed its channel");
    // One byte over: the reader ends without handing anything out.
    read = read_client_lines(line_of(limit + 1), channel);
    EXPECT_TRUE(read.sizes.empty());
    EXPECT_NE(read.end.find("longer than"), std::string::npos) << read.end;
  }
  EXPECT_EQ(protocol::line_limit(Channel::control), 131'072u);
  EXPECT_EQ(protocol::line_limit(Channel::action), 50'331'648u);
}

TEST(HelperProtocolClientLines, ACutOffLastLineEndsTheReader) {
  const auto read = read_client_lines("{\"id\":1}\n{\"id\"", Channel::control);
  EXPECT_EQ(read.sizes, (std::vector<std::size_t>{9}));
  EXPECT_EQ(read.end, "the helper's last line was cut off");
}

TEST(HelperProtocolRequestLine, IsSortedCompactJsonBelowTheSizeLimit) {
  EXPECT_EQ(protocol::request_line(3, "preview.scope", Json{{"revision", 0}, {"owner", nullptr}}, 2).value(),
            "{\"action\":\"preview.scope\",\"epoch\":2,\"id\":3,\"payload\":{\"owner\":null,\"revision\":0}}\n");
  const auto base = protocol::request_line(1, "input.act", Json{{"d", ""}}, 0).value().size() - 1;
  const auto sized = [&](std::size_t text) {
    return protocol::request_line(1, "input.act", Json{{"d", std::string(text - base, 'x')}}, 0);
  };
  const auto longest = sized(protocol::kRequestTextLimit - 1);
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_EQ(longest->size(), 50'331'648u) << "the longest line sent, line feed included";
  const auto too_large = sized(protocol::kRequestTextLimit);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "Computer Use request is too large");
}

TEST(HelperProtocolInterpret, TellsRepliesFromEvents) {
  struct Case {
    std::string line;
    std::string expected;  // "reply <id> <result>", "error <id> <text>", "event", "fail"
  };
  const std::vector<Case> cases{
      {"{\"id\":1,\"ok\":true,\"result\":{\"a\":1}}\n", "reply 1 {\"a\":1}"},
      {"{\"id\":1,\"ok\":true}\n", "reply 1 null"},
      {" {\"ok\":true,\"id\":2} \n", "reply 2 null"},
      {"{\"id\":18446744073709551615,\"ok\":true,\"result\":0}\n", "reply 18446744073709551615 0"},
      {"{\"id\":2,\"ok\":false,\"error\":\"\"}\n", "error 2 "},
      {"{\"id\":2,\"ok\":false,\"error\":\"No window\"}\n", "error 2 No window"},
      {"{\"id\":2,\"ok\":\"true\"}\n", "error 2 Computer Use request failed"},
      {"{\"id\":2,\"ok\":false,\"error\":5}\n", "error 2 Computer Use request failed"},
      {"{\"id\":-1}\n", "event"},
      {"{\"id\":\"7\",\"ok\":true}\n", "event"},
      {"{\"id\":7.0,\"ok\":true}\n", "event"},
      {"{\"id\":7e0,\"ok\":true}\n", "event"},
      {"{\"id\":18446744073709551616,\"ok\":true}\n", "event"},
      {"{\"event\":\"sharingStopped\",\"epoch\":3}\n", "event"},
      {"[1]\n", "event"},
      {"\"text\"\n", "event"},
      {"\n", "fail"},
      {"   \n", "fail"},
      {"{} {}\n", "fail"},
      {"{\"id\":1}x\n", "fail"},
      {"{broken\n", "fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto message = protocol::interpret(c.line);
    std::string seen = "fail";
    if (message) {
      if (const auto* reply = std::get_if<protocol::Reply>(&*message)) {
        seen = reply->outcome ? "reply " + std::to_string(reply->id) + " " + reply->outcome->dump()
                              : "error " + std::to_string(reply->id) + " " + reply->outcome.error();
      } else {
        seen = "event";
      }
    }
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(HelperProtocolHelperLines, StopWhenMoreThanTheLimitWaitsUnread) {
  for (const auto channel : {Channel::control, Channel::action}) {
    const auto limit = protocol::line_limit(channel);
    SCOPED_TRACE(limit);
    protocol::HelperLines full(channel);
    EXPECT_TRUE(full.append(std::string(limit, 'a')));
    EXPECT_FALSE(full.take());
    EXPECT_FALSE(full.append("a"));
    // A chunk that completes a line still stops the helper when the bytes behind
    // it push the buffer over.
    protocol::HelperLines behind(channel);
    EXPECT_FALSE(behind.append("{}\n" + std::string(limit - 2, 'a')));
  }
  protocol::HelperLines lines(Channel::control);
  ASSERT_TRUE(lines.append("{\"a\":1}\n{\"b\""));
  EXPECT_EQ(lines.take(), "{\"a\":1}");
  EXPECT_EQ(lines.take(), std::nullopt);
  ASSERT_TRUE(lines.append(":2}\n\n"));
  EXPECT_EQ(lines.take(), "{\"b\":2}");
  EXPECT_EQ(lines.take(), "");
}

TEST(HelperProtocolCheckRequest, AcceptsOnlyWholeEnvelopes) {
  struct Case {
    std::string line;
    Channel channel;
    bool accepted;
  };
  const std::string sync = "{\"id\":1,\"action\":\"control.sync\",\"epoch\":0,\"payload\":{\"paused\":true}}";
  const std::vector<Case> cases{
      {sync, Channel::control, true},
      // Control actions are the control socket's alone.
      {sync, Channel::action, false},
      {"{\"id\":1,\"action\":\"shutdown\",\"epoch\":0,\"payload\":{}}", Channel::action, false},
      {"{\"id\":1,\"action\":\"preview.scope\",\"epoch\":0,\"payload\":{}}", Channel::action, false},
      // The JSON reader stops at a NUL: what follows one must not pass unseen.
      {sync + std::string(1, '\0'), Channel::control, false},
      {sync + std::string(1, '\0') + "garbage", Channel::control, false},
      {"{\"id\":1,\"action\":\"permissions.status\",\"epoch\":0,\"payload\":{}}", Channel::action, true},
      {"{\"id\":1,\"action\":\"permissions.status\",\"epoch\":0,\"payload\":{}}", Channel::control, false},
      {"{\"id\":1,\"action\":\"nothing.known\",\"epoch\":0,\"payload\":{}}", Channel::action, true},
      {"{\"id\":7.0,\"action\":\"shutdown\",\"epoch\":0,\"payload\":{}}", Channel::control, true},
      {"{\"id\":1,\"action\":\"shutdown\",\"epoch\":9007199254740991,\"payload\":{}}", Channel::control, true},
      {"{\"id\":1,\"action\":\"shutdown\",\"epoch\":9007199254740992,\"payload\":{}}", Channel::control, false},
      {"{\"id\":1,\"action\":\"shutdown\",\"epoch\":0,\"payload\":null}", Channel::control, false},
      {"{\"action\":\"shutdown\",\"epoch\":0,\"payload\":{}}", Channel::control, false},
      {"{\"id\":-1,\"action\":\"shutdown\",\"epoch\":0,\"payload\":{}}", Channel::control, false},
      {"{\"id\":\"1\",\"action\":\"shutdown\",\"epoch\":0,\"payload\":{}}", Channel::control, false},
      {"{\"id\":1.5,\"action\":\"shutdown\",\"epoch\":0,\"payload\":{}}", Channel::control, false},
      {"{\"id\":1,\"action\":7,\"epoch\":0,\"payload\":{}}", Channel::action, false},
      {"{\"id\":1,\"action\":\"shutdown\",\"payload\":{}}", Channel::control, false},
      {"[" + sync + "]", Channel::control, false},
      {"", Channel::action, false},
      {sync + sync, Channel::control, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto envelope = protocol::check_request(c.line, c.channel);
    EXPECT_EQ(envelope.has_value(), c.accepted) << (envelope ? "" : envelope.error());
  }
  const auto envelope = protocol::check_request(sync, Channel::control).value();
  EXPECT_EQ(envelope.id, 1u);
  EXPECT_EQ(envelope.action, "control.sync");
  EXPECT_EQ(envelope.payload, Json({{"paused", true}}));
}

// A connected socket pair: the helper's end and the application's.
struct GreetingSockets {
  support::UniqueFd helper;
  support::UniqueFd application;
};
GreetingSockets greeting_sockets() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {support::UniqueFd(fds[0]), support::UniqueFd(fds[1])};
}

// Reads one line (line feed included) of at most `limit` bytes.
std::string greeting_line_of(int fd, std::size_t limit = 4096) {
  std::string line;
  char byte = 0;
  while (line.size() < limit && ::read(fd, &byte, 1) == 1) {
    line.push_back(byte);
    if (byte == '\n') break;
  }
  return line;
}

// Within one process both sides pass (this process is the "parent"); the
// helper reads the answer alone, so the request behind it in the same write
// stays for the channel's reader.
TEST(HelperProtocolGreeting, TheParentsAnswerPassesAndLeavesTheNextLine) {
  auto pair = greeting_sockets();
  auto greeted = std::async(std::launch::async, [&] {
    return protocol::greet_parent(pair.helper.get(), ::getpid(), std::chrono::seconds(10));
  });
  const auto challenge = greeting_line_of(pair.application.get());
  EXPECT_TRUE(protocol::is_challenge_line(challenge)) << challenge;
  ASSERT_TRUE(support::write_all(pair.application.get(), challenge + "{\"next\":1}\n"));
  const auto outcome = greeted.get();
  EXPECT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(greeting_line_of(pair.helper.get()), "{\"next\":1}\n");
  // Each start makes a new challenge.
  EXPECT_NE(protocol::challenge_line().value().expose(), protocol::challenge_line().value().expose());
}

TEST(HelperProtocolGreeting, TheHelperRefusesAnAnswerThatIsNotItsChallenge) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
  };
  const Case cases[] = {
      {"another challenge",
       [](const std::string&) { return std::string(protocol::challenge_line().value().expose()); }},
      {"the challenge without its line feed, then the end",
       [](const std::string& challenge) { return challenge.substr(0, challenge.size() - 1); }},
      {"a longer line", [](const std::string& challenge) { return " " + challenge; }},
      {"an endless line", [](const std::string&) { return std::string(protocol::kGreetingLimit + 1, 'a'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = greeting_sockets();
    auto greeted = std::async(std::launch::async, [&] {
      return protocol::greet_parent(pair.helper.get(), ::getpid(), std::chrono::seconds(10));
    });
    const auto challenge = greeting_line_of(pair.application.get());
    ASSERT_TRUE(support::write_all(pair.application.get(), c.answer(challenge)));
    pair.application.reset();
    EXPECT_FALSE(greeted.get());
  }
}

TEST(HelperProtocolGreeting, TheApplicationAnswersOnlyAChallengeAndOnlyInTime) {
  struct Case {
    const char* name;
    std::string sent;  // by the helper; empty: nothing, the end of the stream after it unless `silent`
    bool silent;
    bool answered;
  };
  const auto challenge = std::string(protocol::challenge_line().value().expose());
  const Case cases[] = {
      {"a challenge", challenge, false, true},
      {"a line that is no challenge", "{\"hello\":1}\n", false, false},
      {"a challenge with a request behind it", challenge + "{}\n", false, false},
      {"the end of the stream", "", false, false},
      {"nothing in ten seconds", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = greeting_sockets();
    ASSERT_TRUE(support::write_all(pair.helper.get(), c.sent));
    if (!c.silent) ::shutdown(pair.helper.get(), SHUT_WR);
    auto clock = std::make_shared<support::ManualClock>();
    auto answered = std::async(std::launch::async, [&] {
      return protocol::answer_greeting(pair.application.get(), *clock, clock->now() + protocol::kGreetingWait);
    });
    if (c.silent) {
      ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
      clock->advance(protocol::kGreetingWait - std::chrono::milliseconds(1));
      EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
      clock->advance(std::chrono::milliseconds(1));
    }
    const auto outcome = answered.get();
    EXPECT_EQ(outcome.has_value(), c.answered) << (outcome ? "" : outcome.error());
    if (c.answered) {
      EXPECT_EQ(greeting_line_of(pair.helper.get()), challenge);
    }
  }
}

TEST(HelperProtocolMessageLine, DropsMessagesOverTheHelpersLimit) {
  // A JSON string of n characters encodes as n + 2 bytes.
  const auto longest = protocol::message_line(Json(std::string(protocol::kHelperMessageLimit - 2, 'a')));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 50'331'648u);
  EXPECT_FALSE(protocol::message_line(Json(std::string(protocol::kHelperMessageLimit - 1, 'a'))));
  EXPECT_EQ(protocol::message_line(protocol::failure(4, "Unknown Computer Use operation")),
            "{\"error\":\"Unknown Computer Use operation\",\"id\":4,\"ok\":false}\n");
}

TEST(HelperProtocolEvents, TheHelpersLinesReadBackAsTheEventsTheyName) {
  // Each event as the helper writes it, byte for byte, and as the application reads it back.
  EXPECT_EQ(
      protocol::message_line(protocol::event_message(protocol::kSharingStopped, {.epoch = 3, .control_epoch = 7})),
      "{\"controlEpoch\":7,\"epoch\":3,\"event\":\"sharingStopped\"}\n");
  EXPECT_EQ(protocol::message_line(protocol::event_message(protocol::kSharingInvalidated, {.epoch = 4})),
            "{\"epoch\":4,\"event\":\"sharingInvalidated\"}\n");
  EXPECT_EQ(
      protocol::message_line(protocol::event_message(protocol::kSharingSelected, {.payload = Json{{"windowId", 9}}})),
      "{\"event\":\"sharingSelected\",\"payload\":{\"windowId\":9}}\n");

  struct Case {
    const char* name;
    Json line;
    std::optional<protocol::HelperEvent> expected;
  };
  const auto same = [](const protocol::HelperEvent& one, const protocol::HelperEvent& other) {
    if (one.index() != other.index()) return false;
    if (const auto* a = std::get_if<protocol::SharingSelected>(&one))
      return a->payload == std::get<protocol::SharingSelected>(other).payload;
    if (const auto* a = std::get_if<protocol::SharingStopped>(&one)) {
      const auto& b = std::get<protocol::SharingStopped>(other);
      return a->epoch == b.epoch && a->control_epoch == b.control_epoch;
    }
    return std::get<protocol::SharingInvalidated>(one).epoch == std::get<protocol::SharingInvalidated>(other).epoch;
  };
  const Case cases[] = {
      {"a stop", {{"event", "sharingStopped"}, {"epoch", 3}, {"controlEpoch", 7}}, protocol::SharingStopped{3, 7}},
      {"a stop with a bad control epoch",
       {{"event", "sharingStopped"}, {"epoch", 3}, {"controlEpoch", -1}},
       protocol::SharingStopped{3, std::nullopt}},
      {"an invalidation with a fractional epoch",
       {{"event", "sharingInvalidated"}, {"epoch", 2.5}},
       protocol::SharingInvalidated{0}},
      {"a choice",
       {{"event", "sharingSelected"}, {"payload", {{"windowId", 9}}}},
       protocol::SharingSelected{Json{{"windowId", 9}}}},
      {"a choice without a payload", {{"event", "sharingSelected"}}, protocol::SharingSelected{nullptr}},
      {"another event", {{"event", "sharingStarted"}, {"epoch", 1}}, std::nullopt},
      {"no event name", {{"epoch", 1}}, std::nullopt},
      {"not an object", Json::array({"sharingStopped"}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = protocol::read_event(c.line);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.name;
    if (read) {
      EXPECT_TRUE(same(*read, *c.expected)) << c.name;
    }
  }
}


TEST(HelperProtocolRequests, TheInputAndCaptureRequestsAreWrittenByteForByte) {
  namespace p = protocol;
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const p::InputBounds frame{10.0, 20.0, 640.0, 480.0};
  const auto act = [&](p::InputAction action, bool window = true) {
    return p::InputAct{.action = std::move(action),
                       .bounds = window ? std::optional<p::InputBounds>(frame) : std::nullopt,
                       .bundle_id = "org.example.Notes",
                       .launch = 1766000000.123,
                       .pid = 4242,
                       .strict_focus = false,
                       .window_id = window ? std::optional<std::uint32_t>(77) : std::nullopt};
  };
  const std::string tail = R"("bundleId":"org.example.Notes","launch":1766000000.123,"pid":4242,"strictFocus":false,)";
  const std::string framed = R"("bounds":{"height":480.0,"width":640.0,"x":10.0,"y":20.0},)";
  struct Case {
    const char* name;
    Json written;
    std::string expected;
  };
  const Case cases[] = {
      {"a click", Json(act({p::InputClick{1.5, 2, true}})),
       R"({"action":{"right":true,"type":"click","x":1.5,"y":2.0},)" + framed + tail + R"("windowId":77})"},
      {"a move without a duration", Json(act({p::InputMove{3, 4, std::nullopt}})),
       R"({"action":{"durationMs":null,"type":"move","x":3.0,"y":4.0},)" + framed + tail + R"("windowId":77})"},
      {"a drag", Json(act({p::InputDrag{1, 2, 3, 4, 400}})),
       R"({"action":{"durationMs":400,"fromX":1.0,"fromY":2.0,"toX":3.0,"toY":4.0,"type":"drag"},)" + framed +
           tail + R"("windowId":77})"},
      {"typing", Json(act({p::InputType{"hi"}})),
       R"({"action":{"text":"hi","type":"type"},)" + framed + tail + R"("windowId":77})"},
      {"a key without a window", Json(act({p::InputKey{"Enter", {"Shift"}}}, false)),
       R"({"action":{"key":"Enter","modifiers":["Shift"],"type":"key"},"bounds":null,)" + tail +
           R"("windowId":null})"},
      {"a scroll", Json(act({p::InputScroll{5, 6, 10, -40}})),
       R"({"action":{"dx":10,"dy":-40,"type":"scroll","x":5.0,"y":6.0},)" + framed + tail + R"("windowId":77})"},
      {"a marker",
       Json(p::InputMarker{.bounds = frame,
                           .bundle_id = "org.example.Notes.desktop",
                           .launch = p::input_number(nan),
                           .pid = 4242,
                           .point = {1.0, p::input_number(nan)},
                           .window_id = 4294967295U}),
       R"({"bounds":{"height":480.0,"width":640.0,"x":10.0,"y":20.0},"bundleId":"org.example.Notes.desktop",)"
       R"("launch":null,"pid":4242,"point":{"x":1.0,"y":null},"windowId":4294967295})"},
      // A capture request names all eight members, an inspection its three.
      {"a summary",
       Json(p::CaptureRequest{p::CaptureTargetRequest{.action = "summary",
                                                      .window_id = std::nullopt,
                                                      .bundle_id = std::nullopt,
                                                      .expected_epoch = std::nullopt,
                                                      .expected_pid = std::nullopt,
                                                      .capture_epoch = 5,
                                                      .owner = std::nullopt,
                                                      .scope_revision = std::nullopt}}),
       R"({"action":"summary","bundleId":null,"captureEpoch":5,"expectedEpoch":null,"expectedPid":null,)"
       R"("owner":null,"scopeRevision":null,"windowId":null})"},
      {"a start",
       Json(p::CaptureRequest{p::CaptureTargetRequest{.action = "start",
                                                      .window_id = 77,
                                                      .bundle_id = "org.example.Notes",
                                                      .expected_epoch = 4,
                                                      .expected_pid = 4242,
                                                      .capture_epoch = 4,
                                                      .owner = "project",
                                                      .scope_revision = 2}}),
       R"({"action":"start","bundleId":"org.example.Notes","captureEpoch":4,"expectedEpoch":4,"expectedPid":4242,)"
       R"("owner":"project","scopeRevision":2,"windowId":77})"},
      {"an inspection",
       Json(p::CaptureRequest{p::CaptureInspection{.action = "inspect", .capture_epoch = 6, .expected_epoch = 6}}),
       R"({"action":"inspect","captureEpoch":6,"expectedEpoch":6})"},
      {"previews without an anchor",
       Json(p::PreviewRequest{.owner = std::nullopt,
                              .visible = true,
                              .busy = false,
                              .locale = "en",
                              .selected = "a",
                              .windows = {{"a", "org.example.Notes", "Notes", std::nullopt, "hi"}},
                              .revision = 3,
                              .anchor = std::nullopt}),
       R"({"anchor":null,"busy":false,"locale":"en","owner":null,"revision":3,"selected":"a","visible":true,)"
       R"("windows":[{"bundle":"org.example.Notes","id":"a","image":null,"message":"hi","title":"Notes"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.expected) << c.name;
}

}  // namespace
