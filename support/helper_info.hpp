// The Computer Use helper's bundle and its Info.plist: the names of the bundle,
// and the settings the helper takes from its Info.plist (the parent it serves,
// the facilities it uses). The application's build and its tests write the
// file, the helper reads it; both go through this one source.
//
//   helper_info::Info info{.parent_bundle_identifier = "edu.orvella.desk",
//                          .parent_programs = {"../../bin/OrvellaEdu"}};
//   auto xml = TRY(helper_info::to_xml(info));
//   auto back = TRY(helper_info::from_xml(xml));
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace support::helper_info {

// The bundle's folder, its executable's name and its identifier.
inline constexpr std::string_view kBundleName = "Orvella Edu Computer Use";
inline constexpr std::string_view kBundleFolder = "Orvella Edu Computer Use.app";
inline constexpr std::string_view kBundleIdentifier = "edu.orvella.desk.computer-use";
// Where the build puts the bundle, relative to the folder of the programs.
inline constexpr std::string_view kHelpersFolder = "../Helpers";

// The keys of the Info.plist.
inline constexpr std::string_view kKeyIdentifier = "CFBundleIdentifier";
inline constexpr std::string_view kKeyExecutable = "CFBundleExecutable";
inline constexpr std::string_view kKeyName = "CFBundleName";
inline constexpr std::string_view kKeyParentIdentifier = "OVParentBundleIdentifier";
inline constexpr std::string_view kKeyParentPrograms = "OVParentPrograms";
inline constexpr std::string_view kKeyFacilities = "OVFacilities";
inline constexpr std::string_view kKeyFakePermissions = "OVFakePermissions";
// Optional, written only when true: the desktop facilities take the session
// as active instead of asking logind (a private display has no logind).
inline constexpr std::string_view kKeyAssumeActiveSession = "OVAssumeActiveSession";
inline constexpr std::string_view kKeyScreenRecording = "screenRecording";
inline constexpr std::string_view kKeyAccessibility = "accessibility";

// An Info.plist longer than this is refused unread.
inline constexpr std::size_t kInfoLimit = 64 * 1024;

// The scripted desktop a helper with the fake facilities serves, relative to
// the .app folder (no file: an empty desktop), and the most it may hold.
inline constexpr std::string_view kFakeWorldFile = "Contents/Resources/fake-world.json";
inline constexpr std::size_t kFakeWorldLimit = 8 << 20;

// Which facilities the helper uses: the desktop it runs in, or values that
// the bundle states (for tests).
enum class Facilities { desktop, fake };
// "linux" and "fake", as the Info.plist writes them.
std::string_view facilities_name(Facilities facilities);

struct FakePermissions {
  bool screen_recording = false;
  bool accessibility = false;
};

struct Info {
  // The identifier of the application the helper serves.
  std::string parent_bundle_identifier;
  // The programs accepted as the helper's parent, relative to the .app folder.
  std::vector<std::string> parent_programs;
  Facilities facilities = Facilities::desktop;
  FakePermissions fake_permissions;
  bool assume_active_session = false;
};

// The Info.plist as XML. Fails on an absolute or empty parent program.
Result<std::string> to_xml(const Info& info);
// Reads an Info.plist's text; every key above must be there with its type.
Result<Info> from_xml(std::string_view xml);
// Reads the file, at most kInfoLimit bytes.
Result<Info> read(const std::filesystem::path& info_plist);

}  // namespace support::helper_info
