// The page scripts of the browser panel and the MCP proxy, kept as .js files
// beside this header (scripts/) and embedded at build.
#pragma once

#include <string_view>

namespace browser_scripts {

extern const std::string_view result_bridge;
extern const std::string_view post_hook;
extern const std::string_view agent_driver;
extern const std::string_view mcp_proxy;

}  // namespace browser_scripts
