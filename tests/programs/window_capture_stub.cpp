// A stand-in for orvella-window-capture, scripted through the folder named by
// ORVELLA_CAPTURE_STUB_DIR:
//   "args"  written here: one argument per line (argv[1..]), then "pid <pid>"
//   "plan"  read here, one word and an optional number:
//             copy        copy "image" to the image path (the last argument), exit 0
//             copy N      the same, then exit N
//             link        a symbolic link to "image" at the image path, exit 0
//             hang        write "running" and sleep until killed
//   "image" the bytes to copy
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  const char* dir_text = std::getenv("ORVELLA_CAPTURE_STUB_DIR");
  if (dir_text == nullptr || argc < 2) return 2;
  const std::filesystem::path dir(dir_text);
  {
    std::ofstream args(dir / "args.tmp");
    for (int i = 1; i < argc; ++i) args << argv[i] << '\n';
    args << "pid " << ::getpid() << '\n';
  }
  std::filesystem::rename(dir / "args.tmp", dir / "args");
  std::ifstream plan_file(dir / "plan");
  std::string mode;
  int code = 0;
  plan_file >> mode >> code;
  const std::filesystem::path out(argv[argc - 1]);
  std::error_code ec;
  if (mode == "copy") {
    std::filesystem::copy_file(dir / "image", out, ec);
    return ec ? 3 : code;
  }
  if (mode == "link") {
    std::filesystem::create_symlink(dir / "image", out, ec);
    return ec ? 3 : 0;
  }
  if (mode == "hang") {
    std::ofstream(dir / "running") << "yes\n";
    for (;;) ::pause();
  }
  return 4;
}
