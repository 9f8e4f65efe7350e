#include "src/computer/computer_caller.hpp"

#include <string>

#include "src/commands/caller.hpp"

namespace computer {

support::Status caller(host::App&, const host::Webview& webview) {
  switch (commands::main_app_page(webview)) {
    case commands::MainApp::own:
      return support::ok();
    case commands::MainApp::unreadable:
      return support::fail(std::string(kUnverifiedCaller));
    case commands::MainApp::foreign:
      break;
  }
  return support::fail(std::string(kMainAppOnly));
}

}  // namespace computer
