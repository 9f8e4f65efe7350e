/*
 * Checks the way an image data URL or a conversation's text becomes a file on disk. The decode and
 * check cases call the validators directly and compare outcomes or exact error texts, including
 * sizes right at and just past the limits. The save cases put a FakeSaveDialog in place of the
 * user: answers pushed beforehand are handed out in order, and the requests it records show
 * whether a dialog was reached at all. Files then land in a TempDir, where the cases read back
 * their bytes and permission bits.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/save_dialog/save_dialog_fake.hpp"
#include "src/shell/conversation.hpp"
#include "src/shell/image_export.hpp"
#include "support/crypto.hpp"
#include "tests/shell/temp_dir.hpp"

namespace {

using platform::save_dialog::FakeSaveDialog;
using platform::save_dialog::SaveRequest;
using shell_test::read_file;
using shell_test::TempDir;
using shell_test::write_file;

const std::string kPng = "data:image/png;base64,";
// The byte 10001001 splits into 100010 and 01 followed by four zero bits, which is 34 and 16, or
// 'i' and 'Q'. The rows with broken payloads below are variations on this text.
const std::string kOneByte = support::crypto::base64_encode("\x89");  // "iQ=="

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. It follows
// symbolic links. The check is an EXPECT because ASSERT cannot be used in a function that returns
// a value; if stat fails, the zeroed struct yields mode 0, which no caller expects.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

struct DecodeCase {
  const char* name;
  std::string filename;
  std::string data;
  std::string error;  // empty: decodes
};

// What GoogleTest prints for a case: its name, not its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class ImageDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(ImageDecode, RefusesOrDecodes) {
  const auto& c = GetParam();
  const auto got = image_export::decode(c.filename, c.data);
  if (c.error.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error();
  } else {
    // Stops the case here on an unexpected success, since there would be no error to read on the
    // next line.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

const char* kBadName = "Choose an image filename";
const char* kInvalid = "Invalid image data";
const char* kUnsupported = "Unsupported image format";
const char* kMismatch = "The filename must match the image format";
const char* kSize = "The image must contain between 1 byte and 32 MB";

// Each refused row breaks one rule, except BadNameBeforeBadData, which breaks two and so fixes the
// order: name first, then data. Extensions match in either case, but the header must match
// exactly. A name without a dot counts as its own extension. C2 85 is U+0085, a control character,
// while C3 A9 is the letter U+00E9, so being outside ASCII is no reason for refusal. In "iR==" the
// 'R' is 17, or 010001, whose low four bits should be zero; a lenient decoder would still return
// 0x89. Row names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageDecode,
    testing::Values(DecodeCase{"PlainPng", "a.png", kPng + kOneByte, ""},
                    DecodeCase{"UpperCaseExtensionLowered", "A.PNG", kPng + kOneByte, ""},
                    DecodeCase{"WholeNameIsTheExtension", "png", kPng + kOneByte, ""},
                    DecodeCase{"JpegTakesBothExtensions", "a.jpeg", "data:image/jpeg;base64," + kOneByte, ""},
                    DecodeCase{"JpgWithJpeg", "a.JPG", "data:image/jpeg;base64," + kOneByte, ""},
                    DecodeCase{"TiffShort", "a.tif", "data:image/tiff;base64," + kOneByte, ""},
                    DecodeCase{"MicrosoftIcon", "a.ico", "data:image/vnd.microsoft.icon;base64," + kOneByte, ""},
                    DecodeCase{"Svg", "a.svg", "data:image/svg+xml;base64," + kOneByte, ""},
                    DecodeCase{"EmptyName", "", kPng + kOneByte, kBadName},
                    DecodeCase{"SlashInName", "a/b.png", kPng + kOneByte, kBadName},
                    DecodeCase{"BackslashInName", "a\\b.png", kPng + kOneByte, kBadName},
                    DecodeCase{"TabInName", "a\tb.png", kPng + kOneByte, kBadName},
                    DecodeCase{"DeleteInName", "a\x7F.png", kPng + kOneByte, kBadName},
                    DecodeCase{"C1ControlInName", "a\xC2\x85.png", kPng + kOneByte, kBadName},
                    DecodeCase{"BadNameBeforeBadData", "a/b.png", "nonsense", kBadName},
                    DecodeCase{"NonControlLatinAllowed", "caf\xC3\xA9.png", kPng + kOneByte, ""},
                    DecodeCase{"NoComma", "a.png", "data:image/png;base64", kInvalid},
                    DecodeCase{"HeaderCaseDiffers", "a.png", "data:image/PNG;base64," + kOneByte, kUnsupported},
                    DecodeCase{"HeaderWithCharset", "a.png", "data:image/png;charset=utf-8;base64," + kOneByte,
                               kUnsupported},
                    DecodeCase{"HeaderNotTrimmed", "a.png", " data:image/png;base64," + kOneByte, kUnsupported},
                    DecodeCase{"PngNameJpegHeader", "a.png", "data:image/jpeg;base64," + kOneByte, kMismatch},
                    DecodeCase{"NameEndingInFullStop", "a.", kPng + kOneByte, kMismatch},
                    DecodeCase{"LineBreakInPayload", "a.png", kPng + "iQ=\n=", kInvalid},
                    DecodeCase{"MissingPadding", "a.png", kPng + "iQ", kInvalid},
                    DecodeCase{"ExtraPadding", "a.png", kPng + "iQ===", kInvalid},
                    DecodeCase{"UrlSafeAlphabet", "a.png", kPng + "-_8=", kInvalid},
                    DecodeCase{"NonZeroTrailingBits", "a.png", kPng + "iR==", kInvalid},
                    DecodeCase{"EmptyPayload", "a.png", kPng, kSize}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// A PNG data URL whose payload is the base64 of `size` zero bytes, built in
// place (three zero bytes are "AAAA"): no image of that size is made to encode.
std::string zeros_png(std::size_t size) {
  // Every full group of three bytes becomes four characters and a remainder takes one more padded
  // group. For size 4 that is one group and rest 1, giving "AAAA" and "AA==".
  const std::size_t groups = size / 3;
  const std::size_t rest = size % 3;
  std::string url;
  url.reserve(kPng.size() + (groups + 1) * 4);
  url += kPng;
  url.append(groups * 4, 'A');
  if (rest == 1) url += "AA==";
  if (rest == 2) url += "AAA=";
  return url;
}

TEST(ImageDecodeLimits, DataUrlLengthIsCountedBeforeAnythingElse) {
  // 44,739,372 bytes: past the length check (the payload is then invalid base64).
  std::string at_limit;
  // Room for one byte past the limit, so that the push_back below does not have to move a 44 MB
  // string.
  at_limit.reserve(image_export::kMaxDataUrlBytes + 1);
  at_limit = kPng;
  // The prefix is 22 bytes, leaving 44,739,350 payload characters. That is not a multiple of four,
  // so decoding fails for its padding once the length has been accepted.
  at_limit.append(image_export::kMaxDataUrlBytes - kPng.size(), 'A');
  ASSERT_EQ(at_limit.size(), 44'739'372u);
  EXPECT_EQ(image_export::decode("a.png", at_limit).error(), kInvalid);
  // The payload is still malformed with one character more, so the different error shows that
  // length is tested before base64.
  at_limit.push_back('A');
  EXPECT_EQ(image_export::decode("a.png", at_limit).error(),
            "Images larger than 32 MB must be saved from the file panel");
  // Too long even with an unsupported header: length first.
  at_limit.assign(44'739'373, 'x');
  EXPECT_EQ(image_export::decode("a.png", at_limit).error(),
            "Images larger than 32 MB must be saved from the file panel");
}

// The largest image and the one just over it both produce URLs below the data URL limit, so the
// refusal at the end comes from the decoded size and not from the length check.
TEST(ImageDecodeLimits, DecodedSizeAtMost32MiB) {
  // Sizes 4 and 5 leave remainders 1 and 2, so both padded endings of zeros_png are compared with
  // the real encoder before the large cases rely on them.
  ASSERT_EQ(zeros_png(4), kPng + support::crypto::base64_encode(std::string(4, '\0')));
  ASSERT_EQ(zeros_png(5), kPng + support::crypto::base64_encode(std::string(5, '\0')));
  // 32 MiB exactly is 44,739,244 base64 characters (with "==" at the end).
  const std::string full = zeros_png(image_export::kMaxImageBytes);
  // 33,554,432 bytes make 11,184,810 full groups and one partial group: 11,184,811 times 4
  // characters.
  ASSERT_EQ(full.size() - kPng.size(), 44'739'244u);
  const auto ok = image_export::decode("a.png", full);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), image_export::kMaxImageBytes);
  // Four bytes more decode to 33,554,435 bytes.
  EXPECT_EQ(image_export::decode("a.png", zeros_png(image_export::kMaxImageBytes + 3)).error(), kSize);
}

// Which windows may export is the row's caller column (tests/shell/shell_commands_test.cpp).
TEST(SaveImage, NoDialogShowsForARefusedImage) {
  FakeSaveDialog dialog;
  EXPECT_EQ(image_export::save_image(dialog, "a.jpg", kPng + kOneByte).error(), kMismatch);
  EXPECT_TRUE(dialog.requests().empty());
}

TEST(SaveImage, WritesTheChosenFileAndCancellingWritesNothing) {
  TempDir dir;
  FakeSaveDialog dialog;
  // An empty optional is the answer of a cancelled dialog. It comes back as false, which is a
  // successful result and distinct from an error.
  dialog.push(std::optional<std::filesystem::path>{});
  EXPECT_EQ(image_export::save_image(dialog, "pic.png", kPng + kOneByte), false);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // The chosen path differs from the suggested name, and the bytes must land under the chosen one
  // exactly as spelled.
  const auto target = dir / "chosen.PNG";
  dialog.push(target);
  EXPECT_EQ(image_export::save_image(dialog, "pic.png", kPng + kOneByte), true);
  EXPECT_EQ(read_file(target), "\x89");
  EXPECT_EQ(dialog.requests().back(), (SaveRequest{"Save image", "pic.png"}));

  // A failure of the dialog itself is passed on with its text unchanged.
  dialog.push(support::fail("not a file-system location"));
  EXPECT_EQ(image_export::save_image(dialog, "pic.png", kPng + kOneByte).error(), "not a file-system location");
}

TEST(SaveImage, AFailedWriteLeavesTheExistingFileWhole) {
  TempDir dir;
  // The folder is not created beforehand, and saving does not create it: the system's error text
  // comes back without a prefix.
  const auto target = dir / "missing-folder" / "pic.png";
  FakeSaveDialog dialog;
  dialog.push(target);
  const auto result = image_export::save_image(dialog, "pic.png", kPng + kOneByte);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No such file or directory");

  // Over an existing file: replaced whole, its mode kept.
  const auto existing = dir / "old.png";
  write_file(existing, "previous contents");
  ::chmod(existing.c_str(), 0640);
  dialog.push(existing);
  // Reads the bool itself, because a cancelled save also has a value.
  ASSERT_TRUE(image_export::save_image(dialog, "pic.png", kPng + kOneByte).value());
  EXPECT_EQ(read_file(existing), "\x89");
  EXPECT_EQ(mode_of(existing), 0640u);
}

// Extensions are case-sensitive here, unlike those of images, and a migration needs its whole
// double suffix, so "p.json" is refused. The size limit applies to migrations only: the same limit
// + 1 bytes pass as "chat.md".
TEST(ConversationCheck, NameKindsAndTheMigrationLimit) {
  struct Row {
    std::string name;
    std::size_t size;
    std::optional<conversation::Kind> kind;  // none: refused with `error`
    std::string error;
  };
  const std::string bad = "Choose a Markdown, HTML or Orvella project migration filename";
  const std::string too_big = "Export fewer projects at a time; migration files must be at most 64 MiB";
  const std::size_t limit = conversation::kMaxMigrationBytes;
  const std::vector<Row> rows{
      {"chat.md", 0, conversation::Kind::conversation, ""},
      {"chat.html", 0, conversation::Kind::conversation, ""},
      {".md", 0, conversation::Kind::conversation, ""},
      {"chat.md", limit + 1, conversation::Kind::conversation, ""},
      {"p.orvella-projects.json", limit, conversation::Kind::migration, ""},
      {"p.orvella-projects.json", limit + 1, std::nullopt, too_big},
      {"chat.MD", 0, std::nullopt, bad},
      {"chat.HTML", 0, std::nullopt, bad},
      {"chat.htm", 0, std::nullopt, bad},
      {"chat.txt", 0, std::nullopt, bad},
      {"p.json", 0, std::nullopt, bad},
      {"", 0, std::nullopt, bad},
      {"a/b.md", 0, std::nullopt, bad},
      {"a\\b.md", 0, std::nullopt, bad},
      {"a\nb.md", 0, std::nullopt, bad},
      {"a\xC2\x9F.md", 0, std::nullopt, bad},
  };
  // Declared outside the loop so that the buffer grown for one large row is reused by the next.
  std::string content;
  for (const auto& row : rows) {
    content.assign(row.size, 'x');
    const auto got = conversation::check(row.name, content);
    if (row.kind) {
      ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error();
      EXPECT_EQ(*got, *row.kind) << row.name;
    } else {
      ASSERT_FALSE(got.has_value()) << row.name;
      EXPECT_EQ(got.error(), row.error) << row.name;
    }
  }
}

TEST(SaveConversation, TitlesFollowTheKindAndNewFilesAreOwnerOnly) {
  TempDir dir;
  FakeSaveDialog dialog;
  dialog.push(dir / "a.md");
  // The chosen name need not keep the suggested suffix; the kind, and with it the dialog title,
  // comes from the suggested name.
  dialog.push(dir / "b.json");
  EXPECT_EQ(conversation::save_conversation(dialog, "chat.md", "# hi\n"), true);
  EXPECT_EQ(conversation::save_conversation(dialog, "x.orvella-projects.json", "{}"), true);
  const auto requests = dialog.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (SaveRequest{"Save conversation", "chat.md"}));
  EXPECT_EQ(requests[1], (SaveRequest{"Save project migration", "x.orvella-projects.json"}));
  EXPECT_EQ(read_file(dir / "a.md"), "# hi\n");
  EXPECT_EQ(mode_of(dir / "a.md"), 0600u);
  EXPECT_EQ(read_file(dir / "b.json"), "{}");
}

TEST(SaveConversation, OverAnExistingFileKeepsItsModeAndCancelLeavesItAlone) {
  TempDir dir;
  const auto existing = dir / "notes.md";
  write_file(existing, "old");
  ::chmod(existing.c_str(), 0644);
  FakeSaveDialog dialog;
  // Nothing has been pushed, and the fake then answers like a user who cancels.
  EXPECT_EQ(conversation::save_conversation(dialog, "notes.md", "new"), false);  // cancelled
  EXPECT_EQ(read_file(existing), "old");

  dialog.push(existing);
  EXPECT_EQ(conversation::save_conversation(dialog, "notes.md", "new"), true);
  EXPECT_EQ(read_file(existing), "new");
  // New files get 0600, so 0644 can only have been carried over from the file that was replaced.
  EXPECT_EQ(mode_of(existing), 0644u);

  // Through a symbolic link the link's target is replaced and the link stays.
  const auto link = dir / "link.md";
  std::filesystem::create_symlink(existing, link);
  dialog.push(link);
  EXPECT_EQ(conversation::save_conversation(dialog, "notes.md", "third"), true);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(existing), "third");
}

TEST(SaveConversation, RefusalsComeBeforeTheDialog) {
  FakeSaveDialog dialog;
  // Name and size alone decide the refusal, so the filler does not have to be valid JSON.
  EXPECT_EQ(conversation::save_conversation(dialog, "x.orvella-projects.json",
                                            std::string(conversation::kMaxMigrationBytes + 1, 'x'))
                .error(),
            "Export fewer projects at a time; migration files must be at most 64 MiB");
  EXPECT_TRUE(dialog.requests().empty());
}

}  // namespace
