/*
 * Works out where the helper's executable lies inside its bundle folder, and lays out private
 * copies of that bundle. A copy is described and checked first, then the executable, its modules,
 * the Info.plist and the scripted desktop are put in place in that order. The first failing step
 * ends the work with a message, and what earlier steps wrote stays on disk.
 */
#include "src/computer/link/helper_bundle.hpp"

#include <sys/stat.h>

#include "src/config/identity.hpp"
#include "support/files.hpp"

namespace helper_bundle {

namespace helper_info = support::helper_info;

namespace {

std::filesystem::path app_folder_in(const std::filesystem::path& folder) {
  return folder / std::string(helper_info::kBundleFolder);
}

}  // namespace

std::filesystem::path built_helper_next_to(const std::filesystem::path& program) {
  // The path is tidied as text only, so nothing has to exist yet and symbolic links are not
  // followed.
  return executable_in((program.parent_path() / std::string(helper_info::kHelpersFolder)).lexically_normal());
}

std::filesystem::path executable_in(const std::filesystem::path& folder) {
  return app_folder_in(folder) / "Contents" / "MacOS" / std::string(helper_info::kBundleName);
}

support::Result<std::filesystem::path> make_private_copy(const std::filesystem::path& folder,
                                                         const std::filesystem::path& built_helper_executable,
                                                         const std::vector<std::filesystem::path>& parent_programs,
                                                         helper_info::Facilities facilities,
                                                         helper_info::FakePermissions fake_permissions,
                                                         const CopyOptions& options) {
  std::error_code error;
  // Made absolute because the parent programs are written relative to it, and a relative path can
  // only be formed between two absolute ones.
  const auto app = std::filesystem::absolute(app_folder_in(folder), error).lexically_normal();
  if (error) return support::fail("The helper's folder cannot be named: " + error.message());
  helper_info::Info info;
  info.parent_bundle_identifier = std::string(identity::app_identifier);
  info.facilities = facilities;
  info.fake_permissions = fake_permissions;
  info.assume_active_session = options.assume_active_session;
  for (const auto& program : parent_programs) {
    // For a relative program `lexically_relative` would give an empty path, and the plist would
    // name no usable parent.
    if (!program.is_absolute()) return support::fail("A parent program of the helper must be an absolute path");
    // For an app at /tmp/t/H.app and a program /tmp/build/test this gives ../../build/test: up out
    // of H.app and t, then down.
    info.parent_programs.push_back(program.lexically_normal().lexically_relative(app).string());
  }
  // Rendered before any folder is made, so a description that cannot be written leaves the disk
  // untouched.
  const auto xml = TRY(helper_info::to_xml(info));
  const auto executable = app / "Contents" / "MacOS" / std::string(helper_info::kBundleName);
  std::filesystem::create_directories(executable.parent_path(), error);
  if (error) return support::fail("The helper's bundle cannot be made: " + error.message());
  // Copied beside its place and renamed over it: a copy that a helper of an
  // earlier run still executes cannot be opened for writing.
  auto copy = executable;
  // The same folder means the same file system, which lets the rename replace the old name in one
  // step.
  copy += ".new";
  std::filesystem::copy_file(built_helper_executable, copy, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return support::fail("The helper " + built_helper_executable.string() + " cannot be copied: " + error.message());
  // Done before the rename, so the final name never stands for a copy that cannot be run.
  if (::chmod(copy.c_str(), 0755) != 0) return support::fail("The helper copy cannot be made executable");
  std::filesystem::rename(copy, executable, error);
  if (error) return support::fail("The helper copy cannot be put in place: " + error.message());
  // The helper's own modules (its panels), when the build has them.
  const auto built_frameworks = built_helper_executable.parent_path().parent_path() / "Frameworks";
  // A build without this folder simply skips the step. An error left by the test does no harm, as
  // the next file system call that takes `error` resets it.
  if (std::filesystem::is_directory(built_frameworks, error)) {
    const auto frameworks = app / "Contents" / "Frameworks";
    std::filesystem::create_directories(frameworks, error);
    if (error) return support::fail("The helper's modules cannot be placed: " + error.message());
    for (const auto& module : std::filesystem::directory_iterator(built_frameworks, error)) {
      // Only regular files directly in the folder are copied; subfolders are passed over.
      if (!module.is_regular_file(error)) continue;
      auto staged = frameworks / module.path().filename();
      staged += ".new";
      std::filesystem::copy_file(module.path(), staged, std::filesystem::copy_options::overwrite_existing, error);
      // Staged and renamed like the executable, and skipped if the copy failed, so a half-written
      // module never takes the final name.
      if (!error) std::filesystem::rename(staged, frameworks / module.path().filename(), error);
      if (error) return support::fail("The helper's module " + module.path().string() + " cannot be copied: " +
                                      error.message());
    }
    // If the folder cannot be opened, the loop runs zero times and the error shows up here.
    if (error) return support::fail("The helper's modules cannot be listed: " + error.message());
  }
  TRY_STATUS(support::files::write_atomic(app / "Contents" / "Info.plist", xml, {.mode = 0644}));
  const auto world = app / std::string(helper_info::kFakeWorldFile);
  if (options.fake_world) {
    std::filesystem::create_directories(world.parent_path(), error);
    if (error) return support::fail("The helper's resources cannot be made: " + error.message());
    TRY_STATUS(support::files::write_atomic(world, *options.fake_world, {.mode = 0644}));
  } else {
    // Removing a file that is not there is no error, so a fresh folder passes. Without this step,
    // a copy laid over an earlier one would keep serving the earlier scripted desktop.
    std::filesystem::remove(world, error);
    if (error) return support::fail("The helper's old world cannot be removed: " + error.message());
  }
  return executable;
}

}  // namespace helper_bundle
