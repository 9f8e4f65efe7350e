// The writer of a take's sound: which input formats it takes, where its
// recording limit lies, the WAV file it writes, and a failed write; and the
// transcript text a take keeps (capped, trimmed).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "src/dictation/dictation_audio.hpp"
#include "src/dictation/dictation_manager.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

using dictation_engine::DictationAudio;
using platform::audio_input::Format;
using platform::speech::Buffer;

// Reads from the highest address down, so the byte at at + 3 ends up on top: the bytes 40 1F 00 00
// give 0x1F40 = 8,000. The cast to unsigned char keeps a byte of 0x80 or more from being
// sign-extended over the others. The caller makes sure that at + 3 lies inside the string, as the
// indexing does not check it.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t out = 0;
  for (int i = 3; i >= 0; --i) out = (out << 8) | static_cast<unsigned char>(bytes[at + i]);
  return out;
}
// The upper half of the result is zero, so a signed sample has to be narrowed by the caller: -300
// is stored as D4 FE, reads back as 65,236 and becomes -300 again only after the cast to int16_t.
std::uint32_t le16(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
}

TEST(DictationAudioWriter, TakesMonoOrStereoUpTo192kHzAndLimitsATakeTo60SecondsOrAClip) {
  struct Case {
    const char* name;
    Format format;
    // Counted in frames, so a stereo pair of samples counts once.
    std::int64_t limit;  // 0: refused
  };
  // The lower of two bounds wins. Sixty seconds of 96 kHz stereo would be 5,760,000 frames, but
  // the clip's 16,773,120 bytes hold only 4,193,280 frames of 4 bytes; 44.1 kHz stereo needs
  // 10,584,000 bytes, so there the 60 seconds decide. NaN has its own row because it compares
  // false with every number, so a plain "too low or too high" test would let it pass.
  const Case cases[] = {
      {"16 kHz mono", {16'000, 1}, 960'000},
      {"48 kHz mono", {48'000, 1}, 2'880'000},
      {"96 kHz stereo: the clip bound", {96'000, 2}, (16'777'216 - 4096) / 4},
      {"192 kHz mono", {192'000, 1}, (16'777'216 - 4096) / 2},
      {"44.1 kHz stereo", {44'100, 2}, 2'646'000},
      {"three channels", {48'000, 3}, 0},
      {"no channel", {48'000, 0}, 0},
      {"0 Hz", {0, 1}, 0},
      {"192,001 Hz", {192'001, 1}, 0},
      {"not a number", {std::numeric_limits<double>::quiet_NaN(), 1}, 0},
      {"infinite", {std::numeric_limits<double>::infinity(), 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither a recognition request nor a file is given, so the format alone decides the answer.
    const auto made = DictationAudio::create(c.format, nullptr, std::nullopt);
    if (c.limit == 0) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), "The default microphone format is unsupported. Choose a mono or stereo system input.");
    } else {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ((*made)->maximum(), c.limit);
    }
  }
}

TEST(DictationAudioWriter, TheBufferThatWouldPassTheLimitIsRefusedAndTheFileGetsItsHeader) {
  test_support::ScratchDir dir;
  const auto wav = dir / "take.wav";
  // The file has to exist before the writer is made, since a missing one is refused. Its nine old
  // bytes must be gone at the end, which the exact size check below would show. The temporary
  // stream closes at the end of this statement, before the writer opens the path.
  std::ofstream(wav) << "old bytes";
  auto request = std::make_shared<platform::speech::Request>();
  // 8 kHz stereo: 480,000 frames in 60 s.
  auto audio = DictationAudio::create({8'000, 2}, request, wav).value();
  ASSERT_EQ(audio->maximum(), 480'000);
  // One buffer is 1,000 interleaved frames, 300 on the first channel and -300 on the second, so
  // 480 buffers make exactly 480,000 frames. The differing signs would expose swapped channels.
  std::vector<std::int16_t> samples(2 * 1000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % 2 ? -300 : 300);
  const Buffer buffer{samples, 2, 8'000};
  for (int i = 0; i < 480; ++i) ASSERT_EQ(audio->append(buffer), std::nullopt) << "buffer " << i;
  EXPECT_EQ(audio->append(buffer), std::optional<std::string>("limit")) << "the limit is reached exactly, then passed";
  EXPECT_EQ(audio->append(buffer), std::nullopt) << "closed: nothing more";
  EXPECT_EQ(request->frames(), 480'000) << "the refused buffer never reaches recognition";
  // The refused buffer adds nothing to the duration: 480,000 frames / 8,000 Hz = 60 s. The file is
  // read only after this call, when the writer is done with it.
  EXPECT_DOUBLE_EQ(audio->close(), 60.0);

  std::ifstream in(wav, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 480,000 frames of two 2-byte samples are 1,920,000 bytes, after a header of 44.
  const std::uint32_t data = 480'000 * 2 * 2;
  ASSERT_EQ(bytes.size(), 44 + data);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
  EXPECT_EQ(le32(bytes, 4), 36 + data);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(bytes, 16), 16u);
  EXPECT_EQ(le16(bytes, 20), 1u) << "integer PCM";
  EXPECT_EQ(le16(bytes, 22), 2u);
  EXPECT_EQ(le32(bytes, 24), 8'000u);
  // Bytes per second: 8,000 frames of 4 bytes.
  EXPECT_EQ(le32(bytes, 28), 32'000u);
  EXPECT_EQ(le16(bytes, 32), 4u);
  EXPECT_EQ(le16(bytes, 34), 16u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(le32(bytes, 40), data);
  EXPECT_EQ(static_cast<std::int16_t>(le16(bytes, 44)), 300);
  EXPECT_EQ(static_cast<std::int16_t>(le16(bytes, 46)), -300);
}

TEST(DictationAudioWriter, AFailedWriteClosesTheWriterWithItsMessage) {
  // On Linux this device opens normally but fails every write as if the disk were full, so
  // creation succeeds and the first append meets the error.
  auto audio = DictationAudio::create({16'000, 1}, nullptr, std::filesystem::path("/dev/full"));
  ASSERT_TRUE(audio) << audio.error();
  const std::vector<std::int16_t> samples(1024, 7);
  EXPECT_EQ((*audio)->append(Buffer{samples, 1, 16'000}),
            std::optional<std::string>("The recording could not be saved. Dictation stopped."));
  // The failure is told once; a closed writer drops later buffers without an answer.
  EXPECT_EQ((*audio)->append(Buffer{samples, 1, 16'000}), std::nullopt);
  EXPECT_DOUBLE_EQ((*audio)->close(), 0.0);
  // A missing file, or a link, is never created or followed.
  test_support::ScratchDir dir;
  EXPECT_FALSE(DictationAudio::create({16'000, 1}, nullptr, dir / "missing.wav"));
  std::filesystem::create_symlink(dir / "elsewhere.wav", dir / "link.wav");
  // The link's target now exists, so the refusal below is due to the link and not to a missing
  // file.
  std::ofstream(dir / "elsewhere.wav") << "";
  EXPECT_FALSE(DictationAudio::create({16'000, 1}, nullptr, dir / "link.wav"));
}

}  // namespace

namespace {

TEST(DictationTranscriptText, IsCutAtTheFirst16000CharactersAndTrimmedOfUnicodeBlanks) {
  std::string letters(20'000, 'a');
  EXPECT_EQ(dictation_engine::dictationCapped(letters), std::string(16'000, 'a'));
  // A user-perceived character is one grapheme cluster, whatever its bytes.
  std::string accented;
  // Each "e" with its combining accent is 3 bytes and two code points but one character, so the
  // cut falls at 48,000 bytes. Counting code points would stop at half of that.
  for (int i = 0; i < 16'001; ++i) accented += "e\u0301";
  EXPECT_EQ(dictation_engine::dictationCapped(accented), accented.substr(0, 16'000 * 3));
  // Three 4-byte emoji and two 3-byte joiners, 18 bytes in all, form a single cluster. A cut
  // inside one would leave a broken family.
  const std::string families = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  std::string many;
  for (int i = 0; i < 16'000; ++i) many += families;
  EXPECT_EQ(dictation_engine::dictationCapped(many), many) << "exactly 16,000 stays whole";

  struct Case {
    const char* given;
    const char* trimmed;
  };
  // Only the ends are trimmed; the blanks inside "a \n b" stay. The second row needs Unicode
  // knowledge, as its three blanks are multi-byte characters that a byte-wise blank test would
  // miss.
  const Case cases[] = {
      {"  go forward \n", "go forward"},
      {"\u3000\u00a0go\u2028", "go"},
      {"\t\r\n", ""},
      {"a \n b", "a \n b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dictation_engine::dictationTrimmed(c.given), c.trimmed) << c.given;
}

}  // namespace
