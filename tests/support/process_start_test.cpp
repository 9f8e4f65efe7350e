// The one launch-time formula: boot time plus the start ticks, from the texts
// of /proc, and this very process read live.
#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process_start.hpp"

namespace {

using support::process_start::from_texts;

// Fields 3..21 of a status line ahead of the start time (field 22).
std::string status_line(const std::string& name, const std::string& start) {
  // The name goes in as it is, with nothing escaped, so it may hold spaces and parentheses of its
  // own. Counting the S after the name as field 3, the start lands on field 22.
  return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + start +
         " 1000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0\n";
}

TEST(ProcessStart, FromTheProcTexts) {
  const std::string system = "cpu  1 2 3\nintr 5\nbtime 1766000000\nprocesses 99\n";
  struct Case {
    const char* what;
    std::string own, system;
    // Ticks per second, the divisor for the start time; zero has to be refused.
    long ticks;
    std::optional<std::int64_t> expected;
  };
  // Expected values are milliseconds: 1500 ticks at 100 a second are 15s, added to the boot time
  // 1766000000. In "a (b) ) c" only the last parenthesis closes the name. The boot time out of
  // range would still fit 64 bits as seconds, but not once multiplied by 1000.
  const Case cases[] = {
      {"whole seconds", status_line("notes", "1500"), system, 100, 1766000015000},
      {"a fraction of a second", status_line("notes", "1234"), system, 100, 1766000012340},
      {"a name with spaces and parentheses", status_line("a (b) ) c", "250"), system, 100, 1766000002500},
      {"another tick rate", status_line("x", "1001"), system, 1000, 1766000001001},
      {"no boot time", status_line("x", "1"), "cpu 1\n", 100, std::nullopt},
      {"no command name", "4242 S 1 2 3", system, 100, std::nullopt},
      {"a status cut short", "4242 (x) S 1 2 3\n", system, 100, std::nullopt},
      {"a start that is not a number", status_line("x", "12a"), system, 100, std::nullopt},
      {"no tick rate", status_line("x", "1"), system, 0, std::nullopt},
      {"a boot time out of range", status_line("x", "1"), "btime 99999999999999999\n", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = from_texts(c.own, c.system, c.ticks);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// The boot time is read from /proc/stat once and kept while the wall clock's
// offset from the boot clock stays within the slack; a setting of the clock
// (the offset moves) reads it again, and a failed read keeps nothing.
TEST(ProcessStart, TheBootTimeIsReadAgainOnlyOnceTheWallClockWasSet) {
  using support::process_start::BootTime;
  using support::process_start::kBootOffsetSlackNs;
  struct Ask {
    std::int64_t offset_ns;
    std::optional<std::string> text;  // what /proc/stat reads now; none: unreadable
    std::optional<std::uint64_t> expected;
  };
  struct Case {
    const char* what;
    std::vector<Ask> asks;
    // How often the text must have been read over all the asks. It shows a kept value apart from
    // one that was read again and happened to be equal.
    int reads;
  };
  const std::string first = "cpu 1\nbtime 1766000000\n";
  const std::string second = "cpu 1\nbtime 1766000042\n";
  // The slack itself still counts as unmoved, in both directions; one nanosecond more reads again.
  // That reading also becomes the new reference: in the second case kBootOffsetSlackNs + 2 lies
  // 1ns from it, so the value stays 1766000042 although the text has changed.
  const Case cases[] = {
      {"kept while the clock stays",
       {{0, first, 1766000000}, {kBootOffsetSlackNs, second, 1766000000}, {-kBootOffsetSlackNs, second, 1766000000}},
       1},
      {"read again once the clock was set forward",
       {{0, first, 1766000000},
        {kBootOffsetSlackNs + 1, second, 1766000042},
        {kBootOffsetSlackNs + 2, first, 1766000042}},
       2},
      {"read again once the clock was set back", {{5'000'000'000, first, 1766000000}, {0, second, 1766000042}}, 2},
      {"a failed read keeps nothing",
       {{0, std::nullopt, std::nullopt}, {0, first, 1766000000}, {0, second, 1766000000}},
       2},
      {"a text without a boot time keeps nothing", {{0, "cpu 1\n", std::nullopt}, {0, second, 1766000042}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::int64_t offset = 0;
    std::optional<std::string> text;
    int reads = 0;
    // Both functions refer to the locals above, so each ask changes what the one BootTime sees
    // without making a new one, and what it keeps carries over from ask to ask.
    BootTime boot({[&]() -> support::Result<std::string> {
                     // Counted before the failure is returned, so a failed read counts as a read
                     // too.
                     ++reads;
                     if (!text) return support::fail("cannot read /proc/stat");
                     return *text;
                   },
                   [&] { return offset; }});
    for (const auto& ask : c.asks) {
      offset = ask.offset_ns;
      text = ask.text;
      const auto got = boot.seconds();
      if (ask.expected) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, *ask.expected);
      } else {
        EXPECT_FALSE(got);
      }
    }
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(ProcessStart, OfThisProcessIsInThePastAndStable) {
  const auto first = support::process_start::of(getpid());
  ASSERT_TRUE(first) << first.error();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(*first, now + 1000);  // boot time is whole seconds
  // A coarse lower bound: a wrong unit or a missing boot time would put the result far more than a
  // day back.
  EXPECT_GT(*first, now - 24LL * 3600 * 1000);
  // The same process must give exactly the same start time when asked again.
  EXPECT_EQ(support::process_start::of(getpid()), first);
  EXPECT_FALSE(support::process_start::of(0));
  EXPECT_FALSE(support::process_start::of(-1));
}

}  // namespace
