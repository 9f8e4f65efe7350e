#include "support/files.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "support/settings_file.hpp"
#include "tests/harness/pipe_trap.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = support::files;

class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/files-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(path_)) out.insert(entry.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
};

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WriteAtomic, ReplacesTheWholeFileAndLeavesNoTemporary) {
  Folder folder;
  const auto file = folder.path() / "state.json";
  ASSERT_TRUE(files::write_atomic(file, "first, and longer"));
  files::WriteOptions named;
  named.temporary_name = "state-chosen.tmp";
  ASSERT_TRUE(files::write_atomic(file, "second", named));
  EXPECT_EQ(contents(file), "second");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(folder.names(), std::set<std::string>{"state.json"});
}

TEST(WriteAtomic, RefusesWhatIsNotARegularFileAndLeavesIt) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& at, const fs::path& folder);
    files::AtomicStep step;
    const char* says;
  };
  const Case cases[] = {
      {"a link", [](const fs::path& at, const fs::path& folder) { fs::create_symlink(folder / "elsewhere", at); },
       files::AtomicStep::prepare, "is a symbolic link"},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, files::AtomicStep::rename,
       "is not a regular file"},
      {"a pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       files::AtomicStep::rename, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const auto file = folder.path() / "state.json";
    c.plant(file, folder.path());
    const auto type = fs::symlink_status(file).type();
    const auto written = files::write_atomic_steps(file, "bytes");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, c.step);
    EXPECT_EQ(written.error().message, file.string() + " " + c.says);
    EXPECT_EQ(fs::symlink_status(file).type(), type) << "left as it was";
    EXPECT_EQ(folder.names(), std::set<std::string>{"state.json"}) << "no temporary stays";
  }
}

TEST(SettingsFile, WritesThroughItsOwnTemporaryAndRefusesALink) {
  Folder folder;
  const auto file = folder.path() / "deeper" / "choice.json";
  ASSERT_TRUE(support::settings_file::write(file, "choice-", R"({"choice":"a"})"));
  EXPECT_EQ(contents(file), R"({"choice":"a"})");
  EXPECT_EQ(mode_of(file), 0600u);

  // A link put in the file's place is neither followed nor replaced.
  const auto aside = folder.path() / "aside.json";
  std::ofstream(aside) << "untouched";
  fs::remove(file);
  fs::create_symlink(aside, file);
  const auto written = support::settings_file::write(file, "choice-", R"({"choice":"b"})");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), support::settings_file::WriteFailure::file);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(contents(aside), "untouched");
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("choice-")) << "no temporary stays";

  // A file where the folder belongs.
  std::ofstream(folder.path() / "blocked") << "a file";
  const auto blocked = support::settings_file::write(folder.path() / "blocked" / "choice.json", "choice-", "{}");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), support::settings_file::WriteFailure::folder);
}

TEST(CreatePrivateDir, MakesOrClosesTheFolderAndRefusesWhatIsNotOne) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& at, const fs::path& folder);
    const char* says;  // empty: made, 0700
  };
  const Case cases[] = {
      {"missing, with a missing parent", [](const fs::path&, const fs::path&) {}, ""},
      {"a folder others may enter",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at);
         ::chmod(at.c_str(), 0755);
       },
       ""},
      {"a link to a folder",
       [](const fs::path& at, const fs::path& folder) {
         fs::create_directory(folder / "elsewhere");
         ::chmod((folder / "elsewhere").c_str(), 0755);
         fs::create_directories(at.parent_path());
         fs::create_directory_symlink(folder / "elsewhere", at);
       },
       " is a symbolic link"},
      {"a file",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at.parent_path());
         std::ofstream(at) << "file";
       },
       " is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const auto dir = folder.path() / "parent" / "private";
    c.plant(dir, folder.path());
    const auto made = files::create_private_dir(dir);
    if (std::string_view(c.says).empty()) {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(mode_of(dir), 0700u);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), dir.string() + c.says);
    }
  }
  // The link's target is left as it was.
  Folder folder;
  fs::create_directory(folder.path() / "elsewhere");
  ::chmod((folder.path() / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(folder.path() / "elsewhere", folder.path() / "private");
  EXPECT_FALSE(files::create_private_dir(folder.path() / "private"));
  EXPECT_EQ(mode_of(folder.path() / "elsewhere"), 0755u);
}

TEST(OpenPrivateDirSteps, SaysWhereTheFolderWasRefused) {
  using Fault = files::PrivateDirFault;
  struct Case {
    const char* name;
    void (*plant)(const fs::path& at);
    Fault fault;
    int error;
    bool needs_root = false;  // to give a folder to another user
  };
  const Case cases[] = {
      {"missing, its parent too", [](const fs::path& at) { fs::remove(at.parent_path()); }, Fault::create, ENOENT},
      {"beneath a file",
       [](const fs::path& at) {
         fs::remove(at.parent_path());
         std::ofstream(at.parent_path()) << "file";
       },
       Fault::create, ENOTDIR},
      {"a link to nothing", [](const fs::path& at) { fs::create_symlink(at.parent_path() / "nothing", at); },
       Fault::link, 0},
      {"a file", [](const fs::path& at) { std::ofstream(at) << "file"; }, Fault::not_folder, 0},
      {"another user's folder",
       [](const fs::path& at) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0755);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       Fault::not_owned, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    Folder folder;
    fs::create_directory(folder.path() / "parent");
    const auto dir = folder.path() / "parent" / "private";
    c.plant(dir);
    const auto opened = files::open_private_dir_steps(dir);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().fault, c.fault);
    EXPECT_EQ(opened.error().error, c.error);
    EXPECT_EQ(opened.error().message, files::open_private_dir(dir).error());
    if (c.fault == Fault::not_owned) {
      EXPECT_EQ(mode_of(dir), 0755u) << "another user's folder is left as it was";
    }
  }
  const auto nul = files::open_private_dir_steps(std::string("/tmp/private\0x", 14));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().fault, Fault::path);
}

// What a reader of a small file may find at its path. A pipe nobody writes to
// is a trap that lets a waiting open go on after its bound, so that a reader
// that waits fails by its answer instead of hanging the suite.
enum class Found { regular, too_large, pipe, link_to_pipe, folder, socket, link_to_device, link_to_regular };

void put(Found found, const fs::path& at, std::optional<test_support::PipeTrap>& trap,
         std::optional<support::UniqueFd>& socket) {
  const auto beside = at.parent_path() / "beside";
  switch (found) {
    case Found::regular:
      std::ofstream(at) << "small";
      break;
    case Found::too_large:
      std::ofstream(at) << std::string(17, 'x');
      break;
    case Found::pipe:
      trap.emplace(at);
      break;
    case Found::link_to_pipe:
      trap.emplace(beside);
      fs::create_symlink(beside, at);
      break;
    case Found::folder:
      fs::create_directory(at);
      break;
    case Found::socket: {
      socket.emplace(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.c_str());
      ASSERT_EQ(::bind(socket->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(socket->get(), 1), 0);
      break;
    }
    case Found::link_to_device:
      fs::create_symlink("/dev/zero", at);
      break;
    case Found::link_to_regular:
      std::ofstream(beside) << "small";
      fs::create_symlink(beside, at);
      break;
  }
}

TEST(ReadSmall, OnlyARegularFileIsReadAndNothingIsWaitedFor) {
  struct Reader {
    const char* name;
    support::Result<std::string> (*read)(const fs::path& path);
    bool follows_links;
  };
  const Reader readers[] = {
      {"read_bounded", [](const fs::path& path) { return files::read_bounded(path, 16); }, true},
      {"read_private", [](const fs::path& path) { return files::read_private(path, 16); }, false},
      {"read_head",
       [](const fs::path& path) -> support::Result<std::string> {
         auto head = files::read_head(path, 16, files::Links::follow);
         if (!head) return support::fail(head.error().message);
         return std::move(head->bytes);
       },
       true},
  };
  struct Case {
    const char* name;
    Found found;
    const char* says;         // empty: read, "small"
    const char* says_linked;  // for a reader that refuses links, when it differs
  };
  const Case cases[] = {
      {"a regular file", Found::regular, "", nullptr},
      {"a file past the bound", Found::too_large, " is larger than 16 bytes", nullptr},
      {"a named pipe", Found::pipe, " is a named pipe, not a regular file", nullptr},
      {"a link to a named pipe", Found::link_to_pipe, " is a named pipe, not a regular file", " is a symbolic link"},
      {"a folder", Found::folder, " is a folder, not a regular file", nullptr},
      {"a socket", Found::socket, " is a socket, not a regular file", nullptr},
      {"a link to a device", Found::link_to_device, " is a device, not a regular file", " is a symbolic link"},
      {"a link to a regular file", Found::link_to_regular, "", " is a symbolic link"},
  };
  for (const auto& reader : readers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + ", " + c.name);
      Folder folder;
      const auto file = folder.path() / "state.json";
      std::optional<test_support::PipeTrap> trap;
      std::optional<support::UniqueFd> socket;
      put(c.found, file, trap, socket);
      const auto read = reader.read(file);
      const std::string says = !reader.follows_links && c.says_linked ? c.says_linked : c.says;
      if (c.found == Found::too_large && std::string_view(reader.name) == "read_head") {
        // A head is the file's first bytes, however long the file.
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, std::string(16, 'x'));
      } else if (says.empty()) {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, "small");
      } else {
        ASSERT_FALSE(read) << "read: " << *read;
        EXPECT_EQ(read.error(), file.string() + says);
      }
      if (trap) {
        EXPECT_FALSE(trap->sprung()) << "the reader waited at the pipe";
      }
    }
  }
}

}  // namespace
