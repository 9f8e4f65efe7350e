// Facts about the system for the diagnostics report: which system it is, the
// architecture the application was built for, the tools that report the system
// version and the executable's entitlements, and the translation probe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "platform/tools/tools.hpp"
#include "support/result.hpp"

namespace platform::system_info {

// A tool to run for a fact, or the reason why this system has none.
using ToolOrReason = std::variant<tools::Command, std::string>;

struct ProbeError {
  int code = 0;      // errno-style code; ENOENT when the setting does not exist
  std::string text;  // the system's description
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual std::string os() const = 0;        // "linux"
  virtual std::string cpu_arch() const = 0;  // the architecture built for, "x86_64"
  virtual ToolOrReason os_version_tool() const = 0;
  virtual ToolOrReason entitlements_tool(const std::filesystem::path& executable) const = 0;
  // The setting that tells whether the process runs translated, as a 32-bit integer.
  virtual std::expected<std::int32_t, ProbeError> read_translated() const = 0;
};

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

// Scripted facts for tests.
class FakeSystemInfo final : public SystemInfo {
 public:
  std::string os_name = "linux";
  std::string arch = "x86_64";
  ToolOrReason os_version = tools::Command{"/bin/echo", {"12.5"}};
  ToolOrReason entitlements = std::string("Code signing is not available on this system");
  std::expected<std::int32_t, ProbeError> translated = std::unexpected(ProbeError{2, "No such file or directory"});

  std::string os() const override { return os_name; }
  std::string cpu_arch() const override { return arch; }
  ToolOrReason os_version_tool() const override { return os_version; }
  ToolOrReason entitlements_tool(const std::filesystem::path&) const override { return entitlements; }
  std::expected<std::int32_t, ProbeError> read_translated() const override { return translated; }
};

}  // namespace platform::system_info
