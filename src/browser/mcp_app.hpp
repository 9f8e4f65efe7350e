// Sandboxed views of MCP apps, served under the "mcp-app" URL scheme.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "src/commands/named_type.hpp"

namespace mcp_app {

struct Policy : named_type::Opaque {};

// Managed state: the open tool views by token; registered empty by the builder.
class Sandbox {
 public:
  Sandbox() = default;
  Sandbox(Sandbox&& other) noexcept : views_(std::move(other.views_)) {}
  // The HTML of the view with this token, if it is open.
  std::optional<std::string> html(const std::string& token) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> views_;
};

// The complete answer to one request of the "mcp-app" scheme.
host::SchemeResponse response(host::App& app, const host::SchemeRequest& request);

}  // namespace mcp_app
