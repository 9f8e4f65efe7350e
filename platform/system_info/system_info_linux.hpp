// The system facts of the diagnostics archive on Linux.
#pragma once

#include "platform/system_info/system_info.hpp"

namespace platform::system_info {

// Linux: the system version from `uname -r`; no code-signing entitlements and no
// translation setting (the probe fails with ENOENT, as on a system without it).
class LinuxSystemInfo final : public SystemInfo {
 public:
  std::string os() const override;
  std::string cpu_arch() const override;
  ToolOrReason os_version_tool() const override;
  ToolOrReason entitlements_tool(const std::filesystem::path& executable) const override;
  std::expected<std::int32_t, ProbeError> read_translated() const override;
};

}  // namespace platform::system_info
