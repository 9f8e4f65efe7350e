#include "platform/archive/archive_fake.hpp"

#include <fstream>

namespace platform::archive {

support::Status FakeArchiver::zip_folder(const std::filesystem::path& folder, const std::filesystem::path& archive) {
  folders.push_back(folder);
  if (!failure) return real_.zip_folder(folder, archive);
  if (leave_partial) std::ofstream(archive) << "PK";
  return support::fail(*failure);
}

}  // namespace platform::archive
