// Writes the Computer Use helper's Info.plist for the build:
//   orvella_helper_info_plist OUTPUT FACILITIES PARENT_PROGRAM...
// FACILITIES is "linux" or "fake"; each PARENT_PROGRAM is relative to the
// bundle's .app folder. The parent identifier is the application's own.
#include <cstdio>
#include <fstream>
#include <string_view>

#include "src/config/identity.hpp"
#include "support/helper_info.hpp"

namespace {
constexpr const char* kUsage =
    "usage: orvella_helper_info_plist OUTPUT FACILITIES PARENT_PROGRAM...\n"
    "Writes the Computer Use helper's Info.plist to OUTPUT: FACILITIES is \"linux\" or \"fake\", each\n"
    "PARENT_PROGRAM a program the helper accepts as its parent, relative to the bundle's .app folder.\n";
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  namespace helper_info = support::helper_info;
  helper_info::Info info;
  info.parent_bundle_identifier = std::string(identity::app_identifier);
  const std::string_view facilities = argv[2];
  if (facilities == helper_info::facilities_name(helper_info::Facilities::fake))
    info.facilities = helper_info::Facilities::fake;
  else if (facilities != helper_info::facilities_name(helper_info::Facilities::desktop)) {
    std::fprintf(stderr, "orvella_helper_info_plist: unknown facilities \"%s\"\n", argv[2]);
    return 2;
  }
  for (int index = 3; index < argc; ++index) info.parent_programs.emplace_back(argv[index]);
  const auto xml = helper_info::to_xml(info);
  if (!xml) {
    std::fprintf(stderr, "orvella_helper_info_plist: %s\n", xml.error().c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << *xml;
  out.close();
  if (!out) {
    std::fprintf(stderr, "orvella_helper_info_plist: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
