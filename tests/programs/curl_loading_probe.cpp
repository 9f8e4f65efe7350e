// Says whether libcurl is mapped into this process before and after it makes
// an HTTP client, one line each ("before a client: no", "after a client:
// yes"). The program links the support library as every program does; libcurl
// must come only with the first client.
#include <cstdio>
#include <fstream>
#include <string>

#include "support/command_line.hpp"
#include "support/http_client.hpp"

namespace {

bool curl_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libcurl.so") != std::string::npos) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr support::command_line::Program program{
      "curl_loading_probe",
      "",
      "Says whether libcurl is loaded in this process before and after it makes an HTTP client.",
      {},
      0,
      0};
  if (auto line = support::command_line::parse_main(program, argc, argv); !line.parsed) return line.exit_code;
  std::printf("before a client: %s\n", curl_mapped() ? "yes" : "no");
  auto client = support::http::Client::create({});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  std::printf("after a client: %s\n", curl_mapped() ? "yes" : "no");
  return 0;
}
