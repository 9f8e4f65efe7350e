// A stand-in for the disk-image tool. Tests link it into a scratch folder as
// "hdiutil" and point the volume layer at it; its state lives in the folder of
// the name it was started as (argv[0]):
//   calls.log                one line per call: the arguments, the environment and
//                            standard input, each hex-encoded, separated by tabs
//   attached                 "image\tmount point" while an image is attached
//   answers/<op>.plist       printed instead of the default answer of info or isencrypted
//   answers/<op>.exit        the exit code of that operation
//   answers/<op>.sleep       seconds to sleep before answering
// create makes the image folder with an encrypted header. Nothing is mounted:
// attach moves the image's saved "contents" into the mount point and records
// the attachment, detach moves the mount point's entries back, so the mount
// point looks covered while attached and empty after.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else
      out.push_back(c);
  }
  return out;
}

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";

}  // namespace

int main(int argc, char** argv) {
  // Children are reaped by us, never by the kernel for a SIGCHLD left ignored by our parent.
  support::process::reset_child_signal();
  const fs::path dir = fs::path(argv[0]).parent_path();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string op = args.empty() ? std::string() : args.front();
  if (op == "--help" || op == "-h") {
    std::cout << "usage: hdiutil <create|isencrypted|attach|info|detach> ...\n"
                 "A recording stand-in for the disk-image tool; its state lives beside the name it runs as.\n";
    return 0;
  }

  std::string input((std::istreambuf_iterator<char>(std::cin)), {});
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + hex(args[i]);
  line += "\t";
  for (char** e = environ; *e; ++e) line += (e == environ ? "" : " ") + hex(*e);
  line += "\t" + hex(input) + "\n";
  std::ofstream(dir / "calls.log", std::ios::app) << line;

  const fs::path answers = dir / "answers";
  if (fs::exists(answers / (op + ".sleep"))) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(read_file(answers / (op + ".sleep")).c_str())));
  }
  if (fs::exists(answers / (op + ".exit"))) {
    const int code = std::atoi(read_file(answers / (op + ".exit")).c_str());
    if (code != 0) return code;
  }
  if (fs::exists(answers / (op + ".plist"))) {
    std::cout << read_file(answers / (op + ".plist"));
    return 0;
  }

  if ((op == "create" || op == "attach") && args.size() < 2) {
    std::cerr << "hdiutil: " << op << " needs an image (see --help)\n";
    return 1;
  }
  if (op == "create") {
    const fs::path image = args.back();
    fs::create_directory(image);
    fs::permissions(image, fs::perms::owner_all);
    write_file(image / "token", std::string("encrcdsa\0\0\0\2", 12) + std::string(64, 'x'));
  } else if (op == "isencrypted") {
    std::cout << kHead << "<dict>\n<key>encrypted</key>\n<true/>\n</dict>\n</plist>\n";
  } else if (op == "attach") {
    std::string mount;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-mountpoint") mount = args[i + 1];
    }
    const fs::path contents = fs::path(args[1]) / "contents";
    if (fs::exists(contents)) {
      for (const auto& entry : fs::directory_iterator(contents))
        fs::rename(entry.path(), mount / entry.path().filename());
    }
    write_file(dir / "attached", args[1] + "\t" + mount);
  } else if (op == "detach") {
    const std::string attached = read_file(dir / "attached");
    if (const auto tab = attached.find('\t'); tab != std::string::npos) {
      const fs::path contents = fs::path(attached.substr(0, tab)) / "contents";
      fs::create_directories(contents);
      for (const auto& entry : fs::directory_iterator(attached.substr(tab + 1))) {
        fs::rename(entry.path(), contents / entry.path().filename());
      }
    }
    fs::remove(dir / "attached");
  } else if (op == "info") {
    std::cout << kHead << "<dict>\n<key>images</key>\n<array>\n";
    const std::string attached = read_file(dir / "attached");
    if (const auto tab = attached.find('\t'); tab != std::string::npos) {
      std::cout << "<dict>\n<key>image-path</key>\n<string>" << escape(attached.substr(0, tab))
                << "</string>\n<key>image-encrypted</key>\n<true/>\n<key>system-entities</key>\n<array>\n"
                << "<dict>\n<key>content-hint</key>\n<string>EFI</string>\n</dict>\n"
                << "<dict>\n<key>mount-point</key>\n<string>" << escape(attached.substr(tab + 1))
                << "</string>\n</dict>\n</array>\n</dict>\n";
    }
    std::cout << "</array>\n</dict>\n</plist>\n";
  } else {
    std::cerr << "hdiutil: unknown verb " << (op.empty() ? std::string("(none)") : "'" + op + "'")
              << " (see --help)\n";
    return 1;
  }
  return 0;
}
