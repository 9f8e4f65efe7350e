// The Linux volume for real: a gocryptfs folder mounted through FUSE.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/volume/volume_gocryptfs.hpp"
#include "src/workspace/private_storage_processes.hpp"
#include "src/workspace/private_storage_volume.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/workspace/stand_in.hpp"

namespace workspace_test {
namespace {

namespace volume = private_storage::volume;

// Detaches whatever is still mounted when the test ends.
struct Unmount {
  // Empty means there is nothing to detach. The test sets it once the volume is open and clears it
  // after the last detach.
  fs::path mount_point;
  ~Unmount() {
    if (!mount_point.empty()) (void)volume::detach(mount_point);
  }
};

// Looks in file names as well as contents, because either could give away plain text.
bool tree_holds(const fs::path& dir, const std::string& text) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().find(text) != std::string::npos) return true;
    if (entry.is_regular_file() && slurp(entry.path()).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(GocryptfsVolume, AWorkspaceIsEncryptedAtRestAndOpensAgainWithItsKey) {
  if (const auto why = platform::volume::fuse_unavailable()) GTEST_SKIP() << "FUSE is not available here: " << *why;
  test_support::ScratchDir scratch;
  // Both opens share this store, so the second one can find the key that the first one made.
  auto keys = std::make_shared<private_storage::keychain::FakeKeyStore>();
  volume::Tools tools;
  tools.volume = std::make_shared<platform::volume::GocryptfsVolume>();
  tools.keys = keys;
  tools.lsof = "/usr/bin/lsof";
  // `open_with_keychain_status` takes no tools argument and works with the installed ones, so this
  // has to come before the first open.
  volume::install(tools);
  const fs::path private_dir = scratch / "edu.orvella.desk" / "private";
  const auto open = [&] {
    return volume::open_with_keychain_status(private_dir, "edu.orvella.desk", "student-1", false, {});
  };

  // Declared after `scratch` and therefore destroyed before it: the volume is detached before the
  // scratch directory goes, even when a failed ASSERT returns early.
  Unmount unmount;
  fs::path mount;
  fs::path image;
  {
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // Recorded straight after the open, so that a failure in any later check still detaches the
    // volume.
    mount = unmount.mount_point = opened->mount_point;
    image = mount.parent_path() / "data.sparsebundle";
    ASSERT_TRUE(volume::mounted(mount).has_value());
    EXPECT_EQ(keys->size(), 1u);
    EXPECT_TRUE(volume::encrypted_mounted(image).has_value());
    std::ofstream(mount / "ui" / "notes.txt") << "my thesis draft";
    EXPECT_EQ(slurp(mount / "owner.json"), R"({"account":"student-1","version":1})");

    // The listing is the whole system's: volumes of other processes may be in it.
    const auto listed = volume::images();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    const auto ours = std::ranges::find(*listed, image.string(), &platform::volume::Image::image_path);
    ASSERT_NE(ours, listed->end());
    EXPECT_EQ(std::ranges::count(*listed, image.string(), &platform::volume::Image::image_path), 1);
    EXPECT_EQ(ours->system_entities.front().mount_point, mount.string());

    // A program holding a file in the volume is named by the holders check.
    if (::access("/usr/bin/lsof", X_OK) == 0) {
      support::process::Options options;
      options.executable = "/bin/sh";
      // The shell receives the file's path as `$0`, opens it as descriptor 3 and only then prints
      // "ready". `exec` puts sleep in the shell's place with the same PID and descriptor, which is
      // why the check below expects the name sleep together with the child's PID.
      options.arguments = {"-c", "exec 3<\"$0\"; echo ready; exec sleep 30", (mount / "ui" / "notes.txt").string()};
      options.stdout_ = support::process::Stdio::pipe;
      auto child = support::process::spawn(options);
      ASSERT_TRUE(child.has_value());
      support::process::LineReader lines(child->take_stdout(), 64);
      // Waiting for the line guarantees that the file is open before the holders check runs.
      ASSERT_TRUE(lines.next(std::chrono::seconds(10)));
      const auto held = runtime::block_on(private_storage::processes::check(tools.lsof, mount, std::nullopt, {}));
      ASSERT_FALSE(held.has_value());
      EXPECT_NE(held.error().find("sleep (PID " + std::to_string(child->pid()) + ")"), std::string::npos)
          << held.error();
      (void)child->kill(SIGKILL);
      (void)child->wait();
      // The child has been killed and waited for, so its descriptor is closed and the same check
      // must now pass.
      const auto free = runtime::block_on(private_storage::processes::check(tools.lsof, mount, std::nullopt, {}));
      EXPECT_TRUE(free.has_value()) << free.error();
    }
  }  // the lease goes with the open result

  // The end of the lease leaves the volume mounted, so the detach is a separate step.
  ASSERT_TRUE(volume::detach(mount).has_value());
  EXPECT_EQ(volume::mounted(mount).error(), volume::kNotMounted);
  // With the volume gone, `lstat` sees the directory that the mount had covered. Mode 000 stops an
  // ordinary user's program from leaving unencrypted files there while nothing is mounted.
  struct stat st {};
  ASSERT_EQ(::lstat(mount.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u) << "the covered directory takes no writes";
  EXPECT_FALSE(tree_holds(image, "my thesis draft")) << "contents are encrypted at rest";
  EXPECT_FALSE(tree_holds(image, "notes")) << "names are encrypted at rest";

  // Opening again must read the old draft with the stored key; a newly made key could not decrypt
  // it.
  auto again = open();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(slurp(mount / "ui" / "notes.txt"), "my thesis draft");
  EXPECT_EQ(keys->size(), 1u) << "the same key, no second one";
  ASSERT_TRUE(volume::detach(mount).has_value());
  // The volume is already detached, so the guard must not try again.
  unmount.mount_point.clear();
}

}  // namespace
}  // namespace workspace_test
