// The recording disk-image tool of tests/programs/hdiutil_stand_in, linked into
// a scratch folder as "hdiutil", and the workspace tools around it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/volume/volume_hdiutil.hpp"
#include "src/workspace/private_storage_keychain.hpp"
#include "src/workspace/private_storage_volume.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"

namespace workspace_test {

namespace fs = std::filesystem;

// Turns each pair of hex digits into one byte, so "2d6e" gives "-n". An odd last digit is ignored;
// a pair that does not start with a hex digit makes stoi throw.
inline std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Splits on single spaces before decoding, so "61 62" gives "a" and "b", and a decoded word may
// itself contain spaces. An empty field gives no words.
inline std::vector<std::string> unhex_words(const std::string& field) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < field.size()) {
    auto end = field.find(' ', at);
    if (end == std::string::npos) end = field.size();
    out.push_back(unhex(field.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// A file that cannot be opened reads as an empty string, which attached() relies on when nothing
// was mounted yet.
inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test and the tool process share only files in the scratch folder: answer() writes what the
// tool should reply, while calls() and attached() read back what it recorded. Each query reads the
// files again, so it shows the state at that moment.
class StandIn {
 public:
  struct Call {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string input;
  };

  StandIn() {
    fs::create_directories(tool_dir());
    fs::create_directories(tool_dir() / "answers");
    // The link needs its folder, so tool_dir() has to be created first.
    fs::create_symlink(test_support::bin_dir() / "hdiutil_stand_in", tool());
  }

  fs::path root() const { return scratch_.path(); }
  fs::path tool_dir() const { return scratch_ / "tool"; }
  fs::path tool() const { return tool_dir() / "hdiutil"; }

  // Builds a new volume object on each call. A shorter detach_limit lets a test reach the time
  // limit sooner.
  std::shared_ptr<platform::volume::HdiutilVolume> volume(
      std::chrono::milliseconds detach_limit = std::chrono::seconds(5)) const {
    platform::volume::HdiutilOptions options;
    options.tool = tool();
    options.detach_limit = detach_limit;
    return std::make_shared<platform::volume::HdiutilVolume>(options);
  }

  // Scripts an answer: answers/<op>.<kind> (plist, exit or sleep).
  void answer(const std::string& op, const std::string& kind, const std::string& content) const {
    // Truncates, so a second answer for the same op and kind replaces the first.
    std::ofstream(tool_dir() / "answers" / (op + "." + kind), std::ios::trunc) << content;
  }

  // With no log file yet the result is empty, which is how a test sees that the tool was not run.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::ifstream in(tool_dir() / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
      // Fields are hex, so the raw line has tabs only as separators. For example, "2d6e 61", tab,
      // tab, "62" gives the arguments "-n" and "a", no environment and the input "b".
      const auto a = line.find('\t');
      const auto b = line.find('\t', a + 1);
      out.push_back(
          {unhex_words(line.substr(0, a)), unhex_words(line.substr(a + 1, b - a - 1)), unhex(line.substr(b + 1))});
    }
    return out;
  }

  // The mount point the stand-in has attached, if any.
  std::optional<fs::path> attached() const {
    const auto text = slurp(tool_dir() / "attached");
    const auto tab = text.find('\t');
    if (tab == std::string::npos) return std::nullopt;
    return fs::path(text.substr(tab + 1));
  }

  // Workspace tools on the stand-in: a mount point it attached shows as a
  // device of its own, as a real mount does.
  private_storage::volume::Tools tools(std::shared_ptr<private_storage::keychain::WorkspaceKeyStore> keys) const {
    private_storage::volume::Tools t;
    t.volume = volume();
    t.keys = std::move(keys);
    // Captures this, so the StandIn has to outlive the returned tools.
    t.device = [this](const fs::path& path) -> std::optional<dev_t> {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
      // The mount point is really a plain folder on the same device as its parent. Adding 1000
      // makes the two differ, as they would across a real mount.
      if (attached() && fs::path(*attached()) == path) return st.st_dev + 1000;
      return st.st_dev;
    };
    return t;
  }

 private:
  test_support::ScratchDir scratch_;
};

}  // namespace workspace_test
