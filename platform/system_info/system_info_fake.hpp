// The system facts of the diagnostics archive as tests script them.
#pragma once

#include "platform/system_info/system_info.hpp"

namespace platform::system_info {

// Scripted facts for tests.
class FakeSystemInfo final : public SystemInfo {
 public:
  // Tests assign these fields directly. Each override returns a copy of its field, so a change
  // shows from the next call on.
  std::string os_name = "linux";
  std::string arch = "x86_64";
  ToolOrReason os_version = tools::Command{"/bin/echo", {"12.5"}};
  // The variant holds the string here, so by default the caller gets a reason and no command to
  // run.
  ToolOrReason entitlements = std::string("Code signing is not available on this system");
  // Code 2 is ENOENT on Linux: the setting does not exist.
  std::expected<std::int32_t, ProbeError> translated = std::unexpected(ProbeError{2, "No such file or directory"});

  std::string os() const override { return os_name; }
  std::string cpu_arch() const override { return arch; }
  ToolOrReason os_version_tool() const override { return os_version; }
  ToolOrReason entitlements_tool(const std::filesystem::path&) const override { return entitlements; }
  std::expected<std::int32_t, ProbeError> read_translated() const override { return translated; }
};

}  // namespace platform::system_info
