// Whether two private storage roots are the same, as the recovery of the local
// service and of its model connection compare the root a binding was made
// with to the current one.
#pragma once

#include <filesystem>
#include <optional>

namespace storage_root {

// Component by component; two absent roots are equal.
bool same_root(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b);

}  // namespace storage_root
