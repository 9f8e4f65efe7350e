#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "platform/volume/volume_gocryptfs.hpp"
#include "platform/volume/volume_hdiutil.hpp"
#include "tests/workspace/stand_in.hpp"

namespace workspace_test {
namespace {

using namespace std::chrono_literals;
namespace platform_volume = platform::volume;

// Sixty-four equal letters are easy to search for: the command test looks for this exact run in
// every argument and environment entry.
const support::Secret kKey(std::string(64, 'a'));

// Drops the value and keeps only success or the error, so that operations with different result
// types fit the one signature of the failure table below.
template <class T>
support::Status status_of(const support::Result<T>& result) {
  if (!result) return support::fail(result.error());
  return support::ok();
}

// Each case must start the tool exactly once. Arguments are compared as a whole list, so a changed
// order or an extra flag fails as surely as a missing one.
TEST(HdiutilVolume, EveryOperationSpeaksItsExactCommandLineWithTheKeyOnlyOnStandardInput) {
  StandIn stand_in;
  auto tool = stand_in.volume();
  const fs::path image = stand_in.root() / "acct" / "creating.sparsebundle";
  const fs::path data = stand_in.root() / "acct" / "data.sparsebundle";
  const fs::path mount = stand_in.root() / "acct" / "mount";
  fs::create_directories(image.parent_path());
  fs::create_directories(data);
  fs::create_directories(mount);
  // The tool is to receive the key plus one zero byte, 65 bytes in all. The byte is added as a
  // counted string because appending the literal "\0" would stop at its terminator and add
  // nothing.
  const std::string with_nul = std::string(kKey.expose()) + std::string(1, '\0');

  struct Case {
    const char* what;
    std::function<bool()> run;
    std::vector<std::string> args;
    std::string input;
  };
  // The bool hides the different result types. For isencrypted, value_or(false) makes an error and
  // an answer of "not encrypted" fail alike, so only a true answer passes.
  const Case cases[] = {
      {"create",
       [&] { return tool->create(image, "1t", kKey).has_value(); },
       {"create", "-size", "1t", "-type", "SPARSEBUNDLE", "-fs", "APFS", "-volname", "Orvella Private", "-encryption",
        "AES-256", "-stdinpass", "-nospotlight", "-quiet", image.string()},
       with_nul},
      {"isencrypted",
       [&] { return tool->isencrypted(data).value_or(false); },
       {"isencrypted", data.string(), "-plist"},
       ""},
      {"attach",
       [&] { return tool->attach(data, mount, kKey).has_value(); },
       {"attach", data.string(), "-stdinpass", "-nobrowse", "-noautoopen", "-owners", "on", "-mountpoint",
        mount.string(), "-quiet"},
       with_nul},
      {"info", [&] { return tool->info().has_value(); }, {"info", "-plist"}, ""},
      {"detach", [&] { return tool->detach(mount).has_value(); }, {"detach", mount.string(), "-quiet"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = stand_in.calls().size();
    EXPECT_TRUE(c.run());
    const auto calls = stand_in.calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.args, c.args);
    EXPECT_EQ(call.input, c.input);
    // A substring search, not a comparison, so a key hidden inside a longer text such as NAME=key
    // is found too.
    for (const auto& arg : call.args) EXPECT_EQ(arg.find(kKey.expose()), std::string::npos) << arg;
    for (const auto& entry : call.environment) EXPECT_EQ(entry.find(kKey.expose()), std::string::npos) << entry;
  }
}

TEST(HdiutilVolume, RunnerFailuresAreThePlainMessages) {
  StandIn stand_in;
  const fs::path mount = stand_in.root() / "mount";
  struct Case {
    const char* what;
    std::function<void()> script;
    std::function<support::Status(platform_volume::Volume&)> run;
    std::string_view message;
  };
  // Each case scripts a different operation, so an answer left over from one cannot decide the
  // outcome of another.
  const Case cases[] = {
      {"a failed exit", [&] { stand_in.answer("attach", "exit", "1"); },
       [&](platform_volume::Volume& v) { return v.attach(stand_in.root() / "img", mount, kKey); },
       platform_volume::kFailed},
      {"a detach past its 5 s limit (here shortened)", [&] { stand_in.answer("detach", "sleep", "3"); },
       [&](platform_volume::Volume& v) { return v.detach(mount); }, platform_volume::kTimedOut},
      {"a list without images",
       [&] { stand_in.answer("info", "plist", "<plist version=\"1.0\"><dict><key>other</key><true/></dict></plist>"); },
       [&](platform_volume::Volume& v) { return status_of(v.info()); }, platform_volume::kImagesUnreadable},
      {"an unreadable encryption answer", [&] { stand_in.answer("isencrypted", "plist", "not a plist"); },
       [&](platform_volume::Volume& v) { return status_of(v.isencrypted(stand_in.root())); },
       platform_volume::kEncryptionUnverified},
  };
  // One limit serves the whole table. It has to stay well below the scripted sleep, or the detach
  // case would end normally instead of timing out, and well above what the other cases need to
  // answer.
  auto tool = stand_in.volume(300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The answer must be in place before the operation runs, since the tool is started within run.
    c.script();
    const auto result = c.run(*tool);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
  // Here no process comes into being at all, which has a message of its own, distinct from that of
  // a tool that ran and failed.
  platform_volume::HdiutilVolume missing({.tool = stand_in.root() / "no-such-tool"});
  EXPECT_EQ(missing.detach(mount).error(), platform_volume::kCannotStart);
}

// Leaves the plist element open: whoever uses it adds a body and then "</plist>".
constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";

TEST(HdiutilVolume, PropertyListAnswersAreReadStrictly) {
  // The dictionary is left open on purpose, so that a case can add more keys before closing it
  // with "</dict>".
  const std::string image = "<dict><key>image-path</key><string>/p/data.sparsebundle</string>";
  // Two entities, of which only the second has a mount point. Both must come back, the first with
  // an empty mount_point.
  const std::string entities =
      "<key>system-entities</key><array><dict><key>content-hint</key><string>GUID</string></dict>"
      "<dict><key>mount-point</key><string>/p/mount</string></dict></array>";
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::size_t> images;  // nullopt: unreadable
    bool encrypted = false;
  };
  const Case cases[] = {
      {"an encrypted image",
       "<dict><key>images</key><array>" + image + "<key>image-encrypted</key><true/>" + entities +
           "</dict></array></dict>",
       1, true},
      {"encryption absent means false", "<dict><key>images</key><array>" + image + entities + "</dict></array></dict>",
       1, false},
      {"no images", "<dict><key>images</key><array/></dict>", 0},
      {"an image without its path", "<dict><key>images</key><array><dict>" + entities + "</dict></array></dict>",
       std::nullopt},
      {"an image without entities", "<dict><key>images</key><array>" + image + "</dict></array></dict>", std::nullopt},
      {"a list that is not a list", "<dict><key>images</key><string>x</string></dict>", std::nullopt},
      {"no dictionary", "<array/>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = platform_volume::parse_images(std::string(kHead) + c.body + "</plist>");
    // Unreadable cases end after this comparison. The others go on to the size, and an empty list
    // stops before front(), which needs an element.
    ASSERT_EQ(parsed.has_value(), c.images.has_value());
    if (!parsed) continue;
    ASSERT_EQ(parsed->size(), *c.images);
    if (parsed->empty()) continue;
    EXPECT_EQ(parsed->front().image_path, "/p/data.sparsebundle");
    EXPECT_EQ(parsed->front().image_encrypted, c.encrypted);
    ASSERT_EQ(parsed->front().system_entities.size(), 2u);
    EXPECT_FALSE(parsed->front().system_entities[0].mount_point);
    EXPECT_EQ(parsed->front().system_entities[1].mount_point, "/p/mount");
  }

  // Three outcomes are kept apart: true, false and unreadable. A dictionary whose key is absent or
  // not a boolean counts as false, while an answer that is no dictionary gives nullopt.
  struct Answer {
    const char* body;
    std::optional<bool> encrypted;
  };
  for (const auto& a : {Answer{"<dict><key>encrypted</key><true/></dict>", true},
                        Answer{"<dict><key>encrypted</key><false/></dict>", false},
                        Answer{"<dict><key>encrypted</key><string>yes</string></dict>", false},
                        Answer{"<dict/>", false}, Answer{"<array/>", std::nullopt}}) {
    SCOPED_TRACE(a.body);
    EXPECT_EQ(platform_volume::parse_isencrypted(std::string(kHead) + a.body + "</plist>"), a.encrypted);
  }
  EXPECT_EQ(platform_volume::parse_isencrypted("garbage"), std::nullopt);
}

// Runs `f` on a thread with a stack of `bytes`, so that a depth of nesting far
// smaller than the main thread's stack takes stays out of reach of anything
// that recurses once per level (a stack frame is 16 bytes at least).
void on_stack_of(std::size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  // The callable is copied to the heap because the thread takes a single pointer. Ownership passes
  // to the thread only if pthread_create succeeds.
  auto* call = new std::function<void()>(f);
  const int created = ::pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        // The thread owns the copy from here on and frees it when the call has returned.
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(argument));
        (*run)();
        return nullptr;
      },
      call);
  ::pthread_attr_destroy(&attributes);
  // No thread took the copy, so it is freed here. This must come before the assertion, which
  // returns from the function and so also keeps pthread_join from using an unset thread.
  if (created != 0) delete call;
  ASSERT_EQ(created, 0);
  ::pthread_join(thread, nullptr);
}

// Answers nested deeper than any recursion over their levels survives (the
// tool's output may be megabytes long) are read and let go without overflowing
// the stack; the binary form, which the tool never prints and libplist reads
// recursively, is refused.
TEST(HdiutilVolume, DeepOrBinaryAnswersNeverOverflowTheStack) {
  // 40,000 levels on a 512 KiB stack: libplist's own recursive free ends there.
  constexpr int levels = 40000;
  // 524,288 bytes over 40,000 levels leaves about 13 bytes a level, less than the smallest stack
  // frame of 16. Raising the stack or lowering the levels would let a recursive reader pass
  // unnoticed.
  constexpr std::size_t stack = 512 << 10;
  // Writes all openings, then all closings. With dictionaries the innermost key has no value, and
  // the answer is still expected to be read.
  auto nested = [&](std::string_view open, std::string_view close) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += open;
    for (int i = 0; i < levels; ++i) out += close;
    return out;
  };
  const auto deep_arrays = nested("<array>", "</array>");
  const auto deep_dicts = nested("<dict><key>k</key>", "</dict>");
  // The deep values sit under keys the reader has no use for, beside an empty images list. The
  // right result is therefore a list without entries, not a failure.
  const auto images_answer = std::string(kHead) + "<dict><key>images</key><array/><key>x</key>" + deep_arrays +
                             "<key>y</key>" + deep_dicts + "</dict></plist>";
  const auto encrypted_answer =
      std::string(kHead) + "<dict><key>encrypted</key><true/><key>x</key>" + deep_dicts + "</dict></plist>";
  std::optional<std::vector<platform_volume::Image>> images;
  std::optional<bool> encrypted;
  // The results are written through references. The helper joins the thread before it returns, so
  // reading them afterwards is no race.
  on_stack_of(stack, [&] {
    images = platform_volume::parse_images(images_answer);
    encrypted = platform_volume::parse_isencrypted(encrypted_answer);
  });
  // A failed assertion inside the helper leaves only the helper. The optionals would then still be
  // unset, and this stops the test.
  ASSERT_TRUE(images);
  EXPECT_TRUE(images->empty());
  EXPECT_EQ(encrypted, true);

  // {"encrypted": true} in the binary form.
  const std::string binary(
      "bplist00\xd1\x01\x02\x59"
      "encrypted"
      "\x09\x08\x0b\x15\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00"
      "\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x16",
      57);
  // The content says true, so nullopt shows that the form was refused rather than the value
  // misread.
  EXPECT_EQ(platform_volume::parse_isencrypted(binary), std::nullopt);
  EXPECT_EQ(platform_volume::parse_images(binary), std::nullopt);
}

TEST(HdiutilVolume, TheImageHeaderMustBeTheEncryptedFormatVersionTwo) {
  test_support::ScratchDir dir;
  // The old entry is removed first, because opening an existing link for writing would change the
  // file behind it. The stream is a temporary, so the bytes are on file before the header is
  // checked.
  const auto write = [&](const std::string& bytes) {
    fs::remove(dir / "token");
    std::ofstream(dir / "token", std::ios::binary) << bytes;
  };
  platform_volume::HdiutilVolume tool;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string_view> message;  // nullopt: accepted
  };
  // The cases run in this order on one directory, and each one arranges the token anew. The length
  // of 12 is given because the header contains zero bytes, at which a plain literal would be cut
  // to 8. Versions 2 and 1 differ in the last byte alone.
  const Case cases[] = {
      {"version 2", [&] { write(std::string("encrcdsa\0\0\0\2", 12) + "rest"); }, std::nullopt},
      {"version 1", [&] { write(std::string("encrcdsa\0\0\0\1", 12)); }, platform_volume::kHeaderNotEncrypted},
      {"shorter than 12 bytes", [&] { write("encrcdsa"); }, platform_volume::kHeaderUnverified},
      {"missing", [&] { fs::remove(dir / "token"); }, platform_volume::kHeaderUnverified},
      {"a link to a valid header",
       [&] {
         // The file behind the link is valid, so the refusal can come only from the link itself.
         fs::remove(dir / "token");
         std::ofstream(dir / "real", std::ios::binary) << std::string("encrcdsa\0\0\0\2", 12);
         fs::create_symlink(dir / "real", dir / "token");
       },
       platform_volume::kHeaderUnverified},
      {"a second hard link",
       [&] {
         // After the case before, the token is a link; remove takes away the link, not its target,
         // so the real file is removed separately.
         fs::remove(dir / "token");
         fs::remove(dir / "real");
         std::ofstream(dir / "real", std::ios::binary) << std::string("encrcdsa\0\0\0\2", 12);
         // Both names now lead to one regular file with a valid header. The extra name alone is
         // the reason for refusal, and it has a message different from that of a symbolic link.
         fs::create_hard_link(dir / "real", dir / "token");
       },
       platform_volume::kHeaderUnsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto checked = tool.header(dir.path());
    // An empty message means acceptance. The error is read for the output only when the check has
    // failed, so it is never asked of a good result.
    if (!c.message) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.message);
    }
  }
}

// In the table, \040 is the octal escape for a space (4 * 8 = 32), and it must be undone in both
// the source and the mount point. The ext4 line is well formed but is left out of the result.
TEST(GocryptfsVolume, MountTableListsOnlyGocryptfsMountsWithTheirPathsUnescaped) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "45 27 0:40 / /tmp/a\\040b/mount rw,nosuid,nodev,relatime - fuse.gocryptfs /tmp/a\\040b/data.sparsebundle "
      "rw,user_id=0,group_id=0\n";
  const auto images = platform_volume::parse_mount_table(table);
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ(images->front().image_path, "/tmp/a b/data.sparsebundle");
  EXPECT_TRUE(images->front().image_encrypted);
  ASSERT_EQ(images->front().system_entities.size(), 1u);
  EXPECT_EQ(images->front().system_entities.front().mount_point, "/tmp/a b/mount");
  // One line that cannot be read makes the whole table unreadable; it is not skipped, which would
  // look like a table without mounts.
  EXPECT_FALSE(platform_volume::parse_mount_table("broken line\n"));
}

}  // namespace
}  // namespace workspace_test
