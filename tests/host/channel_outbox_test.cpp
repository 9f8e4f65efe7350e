// What the WebKitGTK backend hands one page, in order: answers to the page's
// messages, and events and channel records for its standing pull.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/webkitgtk/channel.hpp"
#include "support/json.hpp"

namespace {

namespace channel = host::webkitgtk::channel;
using support::json::Json;

// Runs `steps` on an outbox holding at most `max` records and gives what the
// page heard, in order: "<message> <text>" for each answer given. A step is
// "record N" or "record N for T" (a record {"n":N}, for the document T only),
// "answer M" (message M's answer, the text "M"), "pull M for T" (message M, a
// pull of document T), "reset".
std::vector<std::string> heard(const std::vector<std::string>& steps, std::size_t max = 4096) {
  std::vector<std::string> out;
  channel::Outbox outbox(max);
  auto to = [&out](std::string message) {
    return [&out, message](const std::string& text) { out.push_back(message + " " + text); };
  };
  for (const auto& step : steps) {
    const auto words = [&] {
      std::vector<std::string> split;
      std::size_t at = 0;
      while (at <= step.size()) {
        const auto end = std::min(step.find(' ', at), step.size());
        split.push_back(step.substr(at, end - at));
        at = end + 1;
      }
      return split;
    }();
    const std::string token = words.size() == 4 ? words[3] : "";
    if (words[0] == "record") {
      if (!outbox.record(Json{{"n", std::stoi(words[1])}}, token)) out.push_back("dropped " + words[1]);
    } else if (words[0] == "answer") {
      outbox.answer(to(words[1]), words[1]);
    } else if (words[0] == "pull") {
      outbox.pull(to(words[1]), token);
    } else if (words[0] == "reset") {
      outbox.reset();
    } else {
      ADD_FAILURE() << "no such step: " << step;
    }
  }
  return out;
}

TEST(ChannelOutbox, ThePageHearsEverythingInTheOrderTheCoreSentIt) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"an answer with nothing waiting goes at once", {"answer call1"}, {"call1 call1"}},
      {"a standing pull takes a record at once",
       {"pull p1 for T", "record 1", "record 2"},
       {R"(p1 [{"n":1}])"}},
      {"records wait, then one pull takes them all",
       {"record 1", "record 2", "pull p1 for T", "record 3"},
       {R"(p1 [{"n":1},{"n":2}])"}},
      {"an answer after waiting records is held until a pull took them",
       {"record 1", "answer call1", "record 2", "answer call2", "pull p1 for T", "pull p2 for T"},
       {R"(p1 [{"n":1}])", "call1 call1", R"(p2 [{"n":2}])", "call2 call2"}},
      {"an answer before waiting records is not held",
       {"answer call1", "record 1", "answer call2", "pull p1 for T"},
       {"call1 call1", R"(p1 [{"n":1}])", "call2 call2"}},
      {"a channel's record goes only to a pull of the document that opened it",
       {"record 1 for A", "record 2", "record 3 for B", "pull p1 for B"},
       {R"(p1 [{"n":2},{"n":3}])"}},
      {"a pull that replaces a standing one leaves it an empty batch",
       {"pull p1 for T", "pull p2 for T", "record 1"},
       {"p1 []", R"(p2 [{"n":1}])"}},
      {"a new document drops the records and the pull, and the held answers go",
       {"record 1", "answer call1", "pull p1 for T", "record 2", "answer call2", "reset", "record 3",
        "pull p2 for U"},
       {R"(p1 [{"n":1}])", "call1 call1", "call2 call2", R"(p2 [{"n":3}])"}},
  };
  for (const auto& c : cases) EXPECT_EQ(heard(c.steps), c.heard) << c.what;
}

TEST(ChannelOutbox, RecordsPastTheLimitAreDroppedButAnswersNever) {
  EXPECT_EQ(heard({"record 1", "record 2", "record 3", "answer call1", "pull p1 for T", "record 4"}, 2),
            (std::vector<std::string>{"dropped 3", R"(p1 [{"n":1},{"n":2}])", "call1 call1"}));
  EXPECT_EQ(heard({"record 1", "record 2", "pull p1 for T", "record 3", "record 4", "record 5"}, 2),
            (std::vector<std::string>{R"(p1 [{"n":1},{"n":2}])", "dropped 5"}))
      << "what a pull took no longer counts";
}

}  // namespace
