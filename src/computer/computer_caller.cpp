#include "src/computer/computer_caller.hpp"

#include <string>

#include "host/window.hpp"
#include "src/config/own_pages.hpp"

namespace computer {

support::Status caller(host::App&, const host::Webview& webview) {
  if (webview.is_closed()) return support::fail(std::string(kUnverifiedCaller));
  switch (own_pages::main_app(webview.label(), webview.url())) {
    case own_pages::MainApp::own:
      return support::ok();
    case own_pages::MainApp::unreadable:
      return support::fail(std::string(kUnverifiedCaller));
    case own_pages::MainApp::foreign:
      break;
  }
  return support::fail(std::string(kMainAppOnly));
}

}  // namespace computer
