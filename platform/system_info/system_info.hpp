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

}  // namespace platform::system_info
