/*
 * Converts an `Info` to and from an XML property list with libplist, and reads one from disk
 * within a size bound. `to_xml` and `from_xml` share the key constants, `facilities_name` and
 * `usable_relative`, so a change to the format has to be made on both sides. The bundle's own
 * identifier, executable and name are written but not looked at when reading. `read` only fetches
 * the bytes and words the failures; the judging is left to `from_xml`.
 */
#include "support/helper_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <plist/plist.h>

#include "support/fd.hpp"
#include "support/files.hpp"

namespace support::helper_info {

namespace {

// `plist_free` releases a node with everything below it, so only the root needs an owner; nodes
// fetched from it are borrowed and must not be freed.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// libplist takes NUL-terminated strings, which a `string_view` does not promise. The temporary
// lives until the end of the full expression, long enough for a call using its `c_str()`.
std::string key(std::string_view name) { return std::string(name); }

Result<std::string> string_at(plist_t dict, std::string_view name) {
  const plist_t node = plist_dict_get_item(dict, key(name).c_str());
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING)
    return fail("the helper's Info.plist has no string \"" + key(name) + "\"");
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  // The text belongs to the node, so it is copied out before the tree goes away.
  return std::string(text, static_cast<std::size_t>(length));
}

Result<bool> bool_at(plist_t dict, std::string_view name) {
  const plist_t node = plist_dict_get_item(dict, key(name).c_str());
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN)
    return fail("the helper's Info.plist has no boolean \"" + key(name) + "\"");
  std::uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// An empty path also counts as relative, hence the separate test. A NUL would cut the name short
// once passed as a C string. "../../bin/tool" passes, "/bin/tool" does not.
bool usable_relative(std::string_view program) {
  return !program.empty() && program.find('\0') == std::string_view::npos &&
         std::filesystem::path(program).is_relative();
}

}  // namespace

std::string_view facilities_name(Facilities facilities) {
  return facilities == Facilities::fake ? "fake" : "linux";
}

Result<std::string> to_xml(const Info& info) {
  Plist root(plist_new_dict());
  // The dictionary takes over the item, so nothing handed to `put` may be freed afterwards.
  const auto put = [&](std::string_view name, plist_t item) { plist_dict_set_item(root.get(), key(name).c_str(), item); };
  put(kKeyIdentifier, plist_new_string(key(kBundleIdentifier).c_str()));
  put(kKeyExecutable, plist_new_string(key(kBundleName).c_str()));
  put(kKeyName, plist_new_string(key(kBundleName).c_str()));
  put(kKeyParentIdentifier, plist_new_string(info.parent_bundle_identifier.c_str()));
  plist_t programs = plist_new_array();
  for (const auto& program : info.parent_programs) {
    if (!usable_relative(program)) {
      // Until `put` attaches it below, the array has no owner, so this early return has to free it
      // along with the names already appended.
      plist_free(programs);
      return fail("a parent program of the helper must be a relative path: \"" + program + "\"");
    }
    plist_array_append_item(programs, plist_new_string(program.c_str()));
  }
  put(kKeyParentPrograms, programs);
  put(kKeyFacilities, plist_new_string(key(facilities_name(info.facilities)).c_str()));
  plist_t fake = plist_new_dict();
  plist_dict_set_item(fake, key(kKeyScreenRecording).c_str(), plist_new_bool(info.fake_permissions.screen_recording));
  plist_dict_set_item(fake, key(kKeyAccessibility).c_str(), plist_new_bool(info.fake_permissions.accessibility));
  put(kKeyFakePermissions, fake);
  if (info.assume_active_session) put(kKeyAssumeActiveSession, plist_new_bool(true));
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  // A failed conversion leaves the pointer null, which is the sign tested here. The buffer is
  // libplist's own and goes back through `plist_to_xml_free` after the copy.
  if (xml == nullptr) return fail("the helper's Info.plist could not be written as XML");
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

Result<Info> from_xml(std::string_view xml) {
  // The bound also keeps the cast to 32 bits below from losing any of the length.
  if (xml.size() > kInfoLimit) return fail("the helper's Info.plist is too large");
  plist_t parsed = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &parsed);
  Plist root(parsed);
  // Text that does not parse leaves `parsed` null, so it gets the same message as a list whose top
  // level is, say, an array.
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return fail("the helper's Info.plist is not a dictionary");
  Info info;
  info.parent_bundle_identifier = TRY(string_at(root.get(), kKeyParentIdentifier));
  const plist_t programs = plist_dict_get_item(root.get(), key(kKeyParentPrograms).c_str());
  if (programs == nullptr || plist_get_node_type(programs) != PLIST_ARRAY)
    return fail("the helper's Info.plist has no array \"" + key(kKeyParentPrograms) + "\"");
  const auto count = plist_array_get_size(programs);
  // An empty array is accepted and leaves `parent_programs` empty; one bad entry fails the whole
  // read.
  for (std::uint32_t index = 0; index < count; ++index) {
    const plist_t item = plist_array_get_item(programs, index);
    if (plist_get_node_type(item) != PLIST_STRING) return fail("a parent program in the helper's Info.plist is not a string");
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    std::string program(text, static_cast<std::size_t>(length));
    if (!usable_relative(program)) return fail("a parent program in the helper's Info.plist is not a relative path");
    info.parent_programs.push_back(std::move(program));
  }
  // Compared with the names `to_xml` writes, so "linux" yields `Facilities::desktop`; any other
  // spelling, "desktop" included, is an error.
  const auto facilities = TRY(string_at(root.get(), kKeyFacilities));
  if (facilities == facilities_name(Facilities::fake))
    info.facilities = Facilities::fake;
  else if (facilities == facilities_name(Facilities::desktop))
    info.facilities = Facilities::desktop;
  else
    return fail("the helper's Info.plist names unknown facilities \"" + facilities + "\"");
  const plist_t fake = plist_dict_get_item(root.get(), key(kKeyFakePermissions).c_str());
  if (fake == nullptr || plist_get_node_type(fake) != PLIST_DICT)
    return fail("the helper's Info.plist has no dictionary \"" + key(kKeyFakePermissions) + "\"");
  info.fake_permissions.screen_recording = TRY(bool_at(fake, kKeyScreenRecording));
  info.fake_permissions.accessibility = TRY(bool_at(fake, kKeyAccessibility));
  // An absent key leaves the default false, matching `to_xml`, which omits it then. A key that is
  // present must still be a boolean.
  if (plist_dict_get_item(root.get(), key(kKeyAssumeActiveSession).c_str()) != nullptr)
    info.assume_active_session = TRY(bool_at(root.get(), kKeyAssumeActiveSession));
  return info;
}

Result<Info> read(const std::filesystem::path& info_plist) {
  // Through the small-file opener: anything but a regular file (a link to one is followed) is refused at once.
  auto text = files::read_small(info_plist, kInfoLimit, files::Links::follow);
  if (!text) {
    // A file of exactly 65536 bytes is read, one byte more is `too_large`. With links followed,
    // `open_small` never reports `link`, so the default branch is reached for `not_regular`, such
    // as a folder or a pipe.
    switch (text.error().fault) {
      case files::SmallFault::too_large:
        return fail("the helper's Info.plist is too large");
      case files::SmallFault::missing:
      case files::SmallFault::system:
        return fail("the helper's Info.plist cannot be opened: " + text.error().message);
      default:
        return fail("the helper's Info.plist cannot be read: " + text.error().message);
    }
  }
  return from_xml(text->bytes);
}

}  // namespace support::helper_info
