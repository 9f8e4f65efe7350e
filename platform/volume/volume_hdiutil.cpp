/*
 * Runs the macOS disk-image tool through command() and reads its answers as XML property lists.
 * For info() and isencrypted(), parse() gives an owning pointer to the tree, and small typed
 * readers copy values out of nodes that still belong to it. create(), attach() and detach() use
 * only the success or failure of the run. header() runs no tool and looks at a file of the image
 * instead.
 */
#include "platform/volume/volume_hdiutil.hpp"

#include <cstdlib>
#include <memory>
#include <plist/plist.h>
#include <string>
#include <vector>

namespace platform::volume {

namespace {

using support::fail;

bool is_container(plist_t node) {
  const auto type = plist_get_node_type(node);
  return type == PLIST_ARRAY || type == PLIST_DICT;
}

// libplist frees a tree recursively, one stack frame per level, so a deeply
// nested answer would overflow the stack. The containers are detached from
// the deepest up instead, so that each free goes one level down at most.
void free_flat(plist_t root) {
  std::vector<plist_t> containers;  // parents before their children
  if (is_container(root)) containers.push_back(root);
  // The vector grows while it is walked, so the loop goes by index: push_back may move the storage
  // and invalidate iterators.
  for (std::size_t i = 0; i < containers.size(); ++i) {
    plist_t node = containers[i];
    if (plist_get_node_type(node) == PLIST_ARRAY) {
      for (uint32_t k = 0, n = plist_array_get_size(node); k < n; ++k)
        if (plist_t item = plist_array_get_item(node, k); item && is_container(item)) containers.push_back(item);
    } else {
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      for (;;) {
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, nullptr, &value);
        // A null value marks the end of the dictionary.
        if (!value) break;
        if (is_container(value)) containers.push_back(value);
      }
      std::free(iter);
    }
  }
  // Going backwards reaches children before their parents. For nested arrays A holding B holding C
  // the list is A, B, C: C has nothing to detach, B then drops C, and A drops the now empty B. A
  // container is thus freed only after its own containers are gone.
  for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
    plist_t node = *it;
    if (plist_get_node_type(node) == PLIST_ARRAY) {
      // Removal shifts the later items down, so counting from the end keeps the indexes still to
      // be visited valid.
      for (uint32_t k = plist_array_get_size(node); k-- > 0;)
        if (is_container(plist_array_get_item(node, k))) plist_array_remove_item(node, k);
    } else {
      // Keys are gathered first and removed after the walk, because removing an entry during it
      // could leave the iterator on a freed node.
      std::vector<std::string> keys;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        if (!value) {
          std::free(key);
          break;
        }
        if (key && is_container(value)) keys.emplace_back(key);
        // The iterator hands out a copy of each key, which the caller has to free.
        std::free(key);
      }
      std::free(iter);
      for (const auto& key : keys) plist_dict_remove_item(node, key.c_str());
    }
  }
  plist_free(root);
}

// plist_t is a void pointer, so the owning pointer is one to void with this deleter. Every early
// return in the parsers then releases the tree through free_flat().
struct PlistFree {
  void operator()(void* node) const {
    if (node) free_flat(static_cast<plist_t>(node));
  }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The tool prints XML property lists. Other forms are refused: libplist reads
// the binary form recursively, one stack frame per level of nesting.
PlistPtr parse(std::string_view bytes) {
  const auto first = bytes.find_first_not_of(" \t\r\n");
  // Blank input, input that does not open as XML, and input whose size would be cut by the cast to
  // 32 bits all give a null pointer. The binary form starts with "bplist" and so stops here.
  if (first == std::string_view::npos || bytes[first] != '<' || bytes.size() > UINT32_MAX) return nullptr;
  plist_t root = nullptr;
  plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return PlistPtr(root);
}

// A key missing from a dictionary arrives as a null node, so missing and wrong kind both come out
// as nullopt. The text belongs to the node and is copied, which lets the result outlive the tree.
std::optional<std::string> string_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text) return std::nullopt;
  return std::string(text, length);
}

std::optional<bool> bool_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

}  // namespace

// One bad entry discards those already read, so the caller never works from a partial list.
std::optional<std::vector<Image>> parse_images(std::string_view bytes) {
  auto root = parse(bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t list = plist_dict_get_item(root.get(), "images");
  if (!list || plist_get_node_type(list) != PLIST_ARRAY) return std::nullopt;
  std::vector<Image> images;
  const uint32_t count = plist_array_get_size(list);
  for (uint32_t i = 0; i < count; ++i) {
    plist_t item = plist_array_get_item(list, i);
    if (!item || plist_get_node_type(item) != PLIST_DICT) return std::nullopt;
    Image image;
    auto path = string_of(plist_dict_get_item(item, "image-path"));
    if (!path) return std::nullopt;
    image.image_path = std::move(*path);
    // This key may be absent, which leaves the field at its default; present but not a boolean, it
    // makes the whole answer malformed.
    if (plist_t encrypted = plist_dict_get_item(item, "image-encrypted")) {
      auto value = bool_of(encrypted);
      if (!value) return std::nullopt;
      image.image_encrypted = *value;
    }
    plist_t entities = plist_dict_get_item(item, "system-entities");
    if (!entities || plist_get_node_type(entities) != PLIST_ARRAY) return std::nullopt;
    const uint32_t n = plist_array_get_size(entities);
    for (uint32_t k = 0; k < n; ++k) {
      plist_t entity = plist_array_get_item(entities, k);
      if (!entity || plist_get_node_type(entity) != PLIST_DICT) return std::nullopt;
      Entity e;
      // An entity without a mount point is still added to the list. Only a mount point that is not
      // a string is refused.
      if (plist_t mount = plist_dict_get_item(entity, "mount-point")) {
        auto text = string_of(mount);
        if (!text) return std::nullopt;
        e.mount_point = std::move(*text);
      }
      image.system_entities.push_back(std::move(e));
    }
    images.push_back(std::move(image));
  }
  return images;
}

std::optional<bool> parse_isencrypted(std::string_view bytes) {
  auto root = parse(bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  return bool_of(plist_dict_get_item(root.get(), "encrypted")).value_or(false);
}

support::Result<std::string> HdiutilVolume::command(std::vector<std::string> arguments,
                                                    std::optional<support::Secret> input) {
  Run spec;
  spec.executable = options_.tool;
  // Chosen before the arguments are moved away below. With the default options "detach" gets 5000
  // ms and any other command 90000 ms. The empty() test guards front(), which is undefined on an
  // empty vector.
  spec.limit = !arguments.empty() && arguments.front() == "detach" ? options_.detach_limit : options_.limit;
  spec.arguments = std::move(arguments);
  spec.input = std::move(input);
  return run(spec);
}

support::Result<std::vector<Image>> HdiutilVolume::info() {
  auto output = TRY(command({"info", "-plist"}, std::nullopt));
  auto images = parse_images(output);
  if (!images) return fail(std::string(kImagesUnreadable));
  return std::move(*images);
}

support::Status HdiutilVolume::create(const fs::path& image, std::string_view size, const support::Secret& key) {
  // The tool reads the passphrase up to a NUL byte; a line feed in its place would count as part
  // of the passphrase.
  TRY(command({"create", "-size", std::string(size), "-type", "SPARSEBUNDLE", "-fs", "APFS", "-volname",
               "Orvella Private", "-encryption", "AES-256", "-stdinpass", "-nospotlight", "-quiet", image.string()},
              terminated(key, '\0')));
  return support::ok();
}

support::Result<bool> HdiutilVolume::isencrypted(const fs::path& image) {
  auto output = command({"isencrypted", image.string(), "-plist"}, std::nullopt);
  // A failed run and an unreadable answer give the same refusal, so neither can pass for "not
  // encrypted".
  if (!output) return fail(std::string(kEncryptionUnverified));
  auto encrypted = parse_isencrypted(*output);
  if (!encrypted) return fail(std::string(kEncryptionUnverified));
  return *encrypted;
}

support::Status HdiutilVolume::attach(const fs::path& image, const fs::path& mount_point, const support::Secret& key) {
  // "-nobrowse" keeps the volume out of the Finder, and "-owners on" makes the ownership of its
  // files count.
  TRY(command({"attach", image.string(), "-stdinpass", "-nobrowse", "-noautoopen", "-owners", "on", "-mountpoint",
               mount_point.string(), "-quiet"},
              terminated(key, '\0')));
  return support::ok();
}

support::Status HdiutilVolume::detach(const fs::path& mount_point) {
  TRY(command({"detach", mount_point.string(), "-quiet"}, std::nullopt));
  return support::ok();
}

support::Status HdiutilVolume::header(const fs::path& image) {
  return check_header(image, "token", 12, true, [](std::string_view bytes) {
    // The size is tested first because substr throws when its start lies past the end. The version
    // view needs its explicit length 4: built from the literal alone it would stop at the first
    // NUL and be empty.
    return bytes.size() == 12 && bytes.substr(0, 8) == "encrcdsa" && bytes.substr(8) == std::string_view("\0\0\0\2", 4);
  });
}

}  // namespace platform::volume
