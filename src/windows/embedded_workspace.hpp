// The resource hook of the application's windows: lets the application's own
// pages frame the two embedded workspace pages, which the content-security
// policy otherwise forbids being framed.
#pragma once

#include <string_view>

#include "host/app.hpp"

namespace embedded_workspace {

// Whether the web view labelled `label` is one of the application's windows that
// install the hook (main, further main, workflow, loading and sign-in).
bool hooked(std::string_view label);

// For a 2xx "text/html" answer to "/plugins-workspace/index.html" or
// "/workflow-workspace/index.html" whose policy holds "frame-ancestors 'none'",
// rewrites that directive to "frame-ancestors 'self'". Every other answer passes
// unchanged.
void response(const host::SchemeRequest& request, host::SchemeResponse& response);

}  // namespace embedded_workspace
