/*
 * Turns volume operations into runs of gocryptfs and fusermount3, and judges an image by its
 * configuration file without running a tool. The object holds options only: info() reads the mount
 * table afresh each time, so mounts made by other processes appear too. isencrypted() and header()
 * share the test wrapped_key(), but the first reports its outcome as a value and the second as a
 * status.
 */
#include "platform/volume/volume_gocryptfs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/json.hpp"

namespace platform::volume {

namespace {

using support::fail;

constexpr std::string_view kConfig = "gocryptfs.conf";
constexpr std::size_t kConfigLimit = 8192;
constexpr std::size_t kTableLimit = 4 * 1024 * 1024;

// A configuration that wraps its master key with a password (never a
// plaintext or reverse-mode folder).
bool wrapped_key(std::string_view bytes) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, which is not an
  // object and so fails the next test.
  const auto conf = nlohmann::json::parse(bytes, nullptr, false);
  if (!conf.is_object()) return false;
  const auto key = conf.find("EncryptedKey");
  const auto scrypt = conf.find("ScryptObject");
  const auto version = conf.find("Version");
  // Each type test must stand before its read, because get_ref throws on a value of another kind.
  // The version has to be the integer 2; a 2.0 is parsed as a float and refused.
  return key != conf.end() && key->is_string() && !key->get_ref<const std::string&>().empty() && scrypt != conf.end() &&
         scrypt->is_object() && version != conf.end() && version->is_number_integer() && version->get<long long>() == 2;
}

// The kernel writes a space in a path as a backslash and 040, which becomes 0 * 64 + 4 * 8 + 0 =
// 32, the space again. A backslash without three octal digits after it is copied as it stands.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        // Together with the loop's own step this passes the backslash and its three digits.
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The fields are views into the line, so they last only as long as the table text. Two spaces in a
// row give an empty field, while a space at the end adds none.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto end = line.find(' ', at);
    fields.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return fields;
}

// One run of a tool of this backend; its output is never needed, and the
// daemon that serves a mount must not hold our pipe.
Run tool_run(const fs::path& tool, std::vector<std::string> arguments, std::optional<support::Secret> input,
             std::chrono::milliseconds limit) {
  Run spec;
  spec.executable = tool;
  spec.arguments = std::move(arguments);
  spec.input = std::move(input);
  spec.capture_output = false;
  spec.limit = limit;
  return spec;
}

}  // namespace

std::optional<std::vector<Image>> parse_mount_table(std::string_view table) {
  std::vector<Image> images;
  std::size_t at = 0;
  while (at < table.size()) {
    auto end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const auto line = table.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const auto fields = split(line);
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::size_t dash = 0;
    // Six fixed fields come first and a varying number of optional ones may follow, so the
    // separator is searched for from index 6. In "36 35 0:50 / /mnt rw shared:1 - fuse.gocryptfs
    // /data rw" dash is 7, the type is field 8 and the image path field 9.
    for (std::size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    // Zero can only mean that no separator was found. The last test makes sure that the source
    // field exists before it is read.
    if (fields.size() < 7 || dash == 0 || dash + 2 >= fields.size()) return std::nullopt;
    if (fields[dash + 1] != "fuse.gocryptfs") continue;
    Image image;
    image.image_path = unescape(fields[dash + 2]);
    image.image_encrypted = true;
    image.system_entities.push_back(Entity{unescape(fields[4])});
    images.push_back(std::move(image));
  }
  return images;
}

support::Result<std::vector<Image>> GocryptfsVolume::info() {
  auto table = support::files::read_bounded(options_.mount_table, kTableLimit);
  // An unreadable table is a failure, not an empty list, which would tell the caller that nothing
  // is attached.
  if (!table) return fail(std::string(kImagesUnreadable));
  auto images = parse_mount_table(*table);
  if (!images) return fail(std::string(kImagesUnreadable));
  return std::move(*images);
}

support::Status GocryptfsVolume::create(const fs::path& image, std::string_view, const support::Secret& key) {
  // mkdir fails when the path already exists, so an existing folder is never initialised again.
  // Mode 0700 leaves access to the owner alone.
  if (::mkdir(image.c_str(), 0700) != 0) return fail(std::string(kFailed));
  // The "--" ends the options, so a path that starts with a dash is still taken as a path.
  TRY(run(tool_run(options_.gocryptfs, {"-init", "-q", "--", image.string()}, terminated(key, '\n'), options_.limit)));
  return support::ok();
}

support::Result<bool> GocryptfsVolume::isencrypted(const fs::path& image) {
  bool encrypted = false;
  auto read = check_header(image, kConfig, kConfigLimit, false, [&](std::string_view bytes) {
    // The callback keeps the verdict aside and accepts whatever it read, so a configuration
    // without a wrapped key yields false and not an error.
    encrypted = wrapped_key(bytes);
    return true;
  });
  if (!read) return fail(std::string(kEncryptionUnverified));
  return encrypted;
}

support::Status GocryptfsVolume::attach(const fs::path& image, const fs::path& mount_point,
                                        const support::Secret& key) {
  TRY(run(tool_run(options_.gocryptfs, {"-q", "--", image.string(), mount_point.string()}, terminated(key, '\n'),
                   options_.limit)));
  return support::ok();
}

support::Status GocryptfsVolume::detach(const fs::path& mount_point) {
  TRY(run(tool_run(options_.fusermount, {"-u", "--", mount_point.string()}, std::nullopt, options_.detach_limit)));
  return support::ok();
}

support::Status GocryptfsVolume::header(const fs::path& image) {
  return check_header(image, kConfig, kConfigLimit, false, wrapped_key);
}

std::optional<std::string> fuse_unavailable(const GocryptfsOptions& options) {
  if (::access(options.gocryptfs.c_str(), X_OK) != 0) return options.gocryptfs.string() + " is not installed";
  if (::access(options.fusermount.c_str(), X_OK) != 0) return options.fusermount.string() + " is not installed";
  // Opening the device for reading and writing tests more than its presence: it also fails when
  // this user lacks the rights.
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse cannot be opened: " + support::files::os_error(errno);
  ::close(fd);
  return std::nullopt;
}

}  // namespace platform::volume
