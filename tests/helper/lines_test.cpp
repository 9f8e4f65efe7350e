// The helper's side of the line framing: bytes in chunks, complete lines out,
// and the limit on what waits unread.
#include <gtest/gtest.h>

#include <string>

#include "support/helper_protocol.hpp"

namespace {

namespace helper_protocol = support::helper_protocol;
using helper_protocol::Channel;
using helper_protocol::HelperLines;

TEST(HelperLines, CutsLinesAcrossAndWithinChunks) {
  HelperLines lines(Channel::action);
  ASSERT_TRUE(lines.append("{\"a\""));
  EXPECT_EQ(lines.take(), std::nullopt);
  ASSERT_TRUE(lines.append(":1}\n\n{\"b\":2}\n{\"c\""));
  EXPECT_EQ(lines.take(), "{\"a\":1}");
  EXPECT_EQ(lines.take(), "");
  EXPECT_EQ(lines.take(), "{\"b\":2}");
  EXPECT_EQ(lines.take(), std::nullopt);
  ASSERT_TRUE(lines.append(":3}\n"));
  EXPECT_EQ(lines.take(), "{\"c\":3}");
  EXPECT_EQ(lines.take(), std::nullopt);
}

TEST(HelperLines, StopsWhenMoreThanTheLimitWaitsEvenIfALineIsComplete) {
  const auto limit = helper_protocol::kControlLineLimit;
  {
    HelperLines lines(Channel::control);
    ASSERT_TRUE(lines.append(std::string(limit - 1, 'x') + "\n"));
    EXPECT_EQ(lines.take()->size(), limit - 1);
    // What was taken no longer counts.
    EXPECT_TRUE(lines.append(std::string(limit, 'y')));
  }
  {
    HelperLines lines(Channel::control);
    EXPECT_FALSE(lines.append("{}\n" + std::string(limit - 2, 'z')));
  }
  {
    // A long line in many chunks, then its end.
    HelperLines lines(Channel::action);
    const std::string chunk(helper_protocol::kHelperReadChunk, 'w');
    for (int index = 0; index < 64; ++index) {
      ASSERT_TRUE(lines.append(chunk));
      ASSERT_EQ(lines.take(), std::nullopt);
    }
    ASSERT_TRUE(lines.append("\nnext"));
    EXPECT_EQ(lines.take()->size(), 64 * chunk.size());
    EXPECT_EQ(lines.take(), std::nullopt);
    ASSERT_TRUE(lines.append("\n"));
    EXPECT_EQ(lines.take(), "next");
  }
}

}  // namespace
