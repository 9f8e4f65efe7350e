// A fresh student root in a temporary folder, removed afterwards, with small
// helpers to read and plant the store's files.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace gateway_providers_test {

class StudentDir {
 public:
  StudentDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "edu-providers-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~StudentDir() {
    std::error_code ec;
    // Undo read-only folders a test may have left, so the tree can go.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(root_, ec);
  }
  StudentDir(const StudentDir&) = delete;
  StudentDir& operator=(const StudentDir&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Every regular file under the root, by relative path, with its content.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
      if (entry.is_regular_file()) out[std::filesystem::relative(entry.path(), root_).string()] = read(entry.path());
    return out;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void plant(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static unsigned mode(const std::filesystem::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace gateway_providers_test
