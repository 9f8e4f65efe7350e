/*
 * Answers each fact from constants fixed at build time and runs nothing itself: the version tool
 * is only handed back as a command for the caller to run.
 */
#include <cerrno>
#include <cstring>

#include "platform/system_info/system_info_linux.hpp"

namespace platform::system_info {

std::string LinuxSystemInfo::os() const { return "linux"; }

// Settled by the compiler's target macros, so it names the build's architecture, not the
// machine's.
std::string LinuxSystemInfo::cpu_arch() const {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

ToolOrReason LinuxSystemInfo::os_version_tool() const { return tools::Command{"/usr/bin/uname", {"-r"}}; }

ToolOrReason LinuxSystemInfo::entitlements_tool(const std::filesystem::path&) const {
  return std::string("Code signing entitlements are not available on Linux");
}

std::expected<std::int32_t, ProbeError> LinuxSystemInfo::read_translated() const {
  return std::unexpected(ProbeError{ENOENT, std::strerror(ENOENT)});
}

}  // namespace platform::system_info
