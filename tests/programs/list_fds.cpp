// Prints the numbers of the descriptors open in this process, one a line
// (the directory handle used to list them is left out).
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include "support/command_line.hpp"

int main(int argc, char** argv) {
  static constexpr support::command_line::Program program{
      "list_fds", "", "Prints the numbers of the descriptors open in this process, one a line.", {}, 0, 0};
  if (auto line = support::command_line::parse_main(program, argc, argv); !line.parsed) return line.exit_code;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 2;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (std::atoi(name.c_str()) == own) continue;
    std::printf("%s\n", name.c_str());
  }
  closedir(dir);
  return 0;
}
