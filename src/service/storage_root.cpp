/*
 * Compares two optional paths by their components alone, without asking the file system, so
 * symbolic links and ".." are not resolved.
 */
#include "src/service/storage_root.hpp"

namespace storage_root {

bool same_root(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (!a || !b) return !a && !b;
  auto x = a->begin(), y = b->begin();
  const auto skip = [](std::filesystem::path::iterator& it, const std::filesystem::path& p) {
    while (it != p.end() && it->empty()) ++it;  // a trailing separator reads as an empty component
  };
  for (;;) {
    skip(x, *a);
    skip(y, *b);
    // Both must run out together: "/a/b/" equals "/a/b", while "/a" against "/a/b" ends on one
    // side first and differs.
    if (x == a->end() || y == b->end()) return x == a->end() && y == b->end();
    if (*x != *y) return false;
    ++x;
    ++y;
  }
}

}  // namespace storage_root
