// The commands of the browser panel and MCP apps, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/browser/browser_capture.hpp"
#include "src/browser/browser_eval.hpp"
#include "src/browser/browser_panel.hpp"
#include "src/browser/browser_signals.hpp"
#include "src/browser/mcp_app.hpp"
#include "src/computer/control/computer_control.hpp"

namespace command_table {
using Epoch = computer::control::ComputerControlEpoch;
namespace bp = browser_panel;
}  // namespace command_table

// clang-format off
#define ORVELLA_BROWSER_COMMANDS(X) \
  X(browser_panel_message, sync, any, Done(App, Text), ("app", "raw"), " Receive a message from the panel page's injected bridge, check that it is JSON and pass it on to the front end.", bp::browser_panel_message) \
  X(mcp_app_sandbox_close, sync, any, void(Text, State<mcp_app::Sandbox>), ("token", "state"), "", mcp_app::mcp_app_sandbox_close) \
  X(mcp_app_sandbox_create, sync, any, R<Text>(Text, Opt<mcp_app::Policy>, State<mcp_app::Sandbox>), ("html", "csp", "state"), "", mcp_app::mcp_app_sandbox_create) \
  X(browser_panel_agent_navigate, async, any, R<bool>(App, State<bp::BrowserPanelState>, Text), ("app", "state", "url"), " Navigate the panel for the agent: at once when the panel is attached, otherwise keep the URL and ask the page to open the panel.", bp::browser_panel_agent_navigate) \
  X(browser_panel_capture, async, bp::kCaptureCaller, R<Text>(App, Webview, bp::BrowserBounds, Opt<bp::BrowserCaptureContext>), ("app", "webview", "region", "context"), " Capture a region of the panel as a PNG data URL; native bounds and the display scale are checked, not taken from the page.", bp::browser_panel_capture) \
  X(browser_panel_close, async, any, Done(App, State<bp::BrowserPanelState>, Opt<Text>), ("app", "state", "id"), "", bp::browser_panel_close) \
  X(browser_panel_eval, async, any, Done(App, State<bp::BrowserPanelState>, Opt<Text>, Text), ("app", "state", "id", "js"), " Run a script in the panel's web view without a result.", bp::browser_panel_eval) \
  X(browser_panel_eval_result, async, any, R<Text>(App, State<bp::BrowserPanelState>, Opt<Text>, Text, Opt<Epoch>, Opt<Text>), ("app", "state", "id", "expression", "control_epoch", "operation_id"), " Evaluate an expression in the panel and return its value through the page-title transport, which works on every origin.", bp::browser_panel_eval_result) \
  X(browser_panel_history, async, any, Done(App, State<bp::BrowserPanelState>, Opt<Text>, bool), ("app", "state", "id", "forward"), " Go back, or forward when `forward` is true, through the page's own history.", bp::browser_panel_history) \
  X(browser_panel_is_loaded, async, any, R<bool>(State<bp::BrowserPanelState>, Opt<Text>), ("state", "id"), " Whether the panel's current page finished loading; agent tools wait for it instead of evaluating against a half-built page.", bp::browser_panel_is_loaded) \
  X(browser_panel_navigate, async, any, Done(App, State<bp::BrowserPanelState>, Opt<Text>, Text, Opt<Epoch>), ("app", "state", "id", "url", "control_epoch"), "", bp::browser_panel_navigate) \
  X(browser_panel_open, async, any, Done(App, State<bp::BrowserPanelState>, Text, Text, bp::BrowserBounds, Opt<Epoch>), ("app", "state", "id", "url", "bounds", "control_epoch"), " Create the embedded browser panel at `bounds`, or reuse it and navigate.\n Asynchronous because the child web view is added on the main thread.", bp::browser_panel_open) \
  X(browser_panel_reload, async, any, Done(App, State<bp::BrowserPanelState>, Opt<Text>), ("app", "state", "id"), "", bp::browser_panel_reload) \
  X(browser_panel_set_bounds, async, any, Done(App, State<bp::BrowserPanelState>, Opt<Text>, bp::BrowserBounds), ("app", "state", "id", "bounds"), "", bp::browser_panel_set_bounds) \
  X(browser_panel_set_visible, async, any, Done(App, State<bp::BrowserPanelState>, Opt<Text>, bool), ("app", "state", "id", "visible"), "", bp::browser_panel_set_visible) \
  X(browser_panel_set_zoom, async, any, Done(App, State<bp::BrowserPanelState>, Opt<Text>, double), ("app", "state", "id", "zoom"), " Set the panel web view's page zoom, which the front end keeps equal to the application's own zoom.", bp::browser_panel_set_zoom) \
  X(browser_panel_status, async, any, R<Opt<Text>>(App, State<bp::BrowserPanelState>, Opt<Text>), ("app", "state", "id"), " The panel's current URL, so that its address bar follows real navigation; the title comes from `browser_panel_title`.", bp::browser_panel_status) \
  X(browser_panel_title, async, any, R<Opt<Text>>(App, State<bp::BrowserPanelState>, Opt<Text>), ("app", "state", "id"), " The page's own title for the panel, if one has been seen.", bp::browser_panel_title)
// clang-format on
