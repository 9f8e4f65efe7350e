// Who may call a command: the caller column of its row. The host's access table
// has let the call through by then; this rule is the command's own, checked
// once by the dispatcher (src/commands/dispatch.hpp), before the parameters are
// decoded or after them as the row says, and a refused caller is answered with
// the text the row carries. No body checks its caller itself.
//
// A row writes its caller with the vocabulary of src/commands/row.hpp:
//
//   any                                           every caller
//   own_window(text)                              a window's own web view, any window
//   main_window(text)                             a main window's own web view: "main" or "main-..."
//   sign_in_window(text)                          the sign-in window's own web view, "license"
//   main_or_sign_in(text)                         either of the two above
//   first_main(text)                              the web view labelled exactly "main"
//   main_app(text)                                "main" at the application's origin
//                                                 (main_app_page)
//
// followed, where the command also looks at the page, by `.showing(&rule)`
// with a page rule of src/config/context.hpp, and by `.before_decoding()` for a
// command whose caller is checked before its arguments are read.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/result.hpp"

namespace host {
class Webview;
}

namespace commands {

// The windows whose calls a command takes. "Own web view": the web view that
// fills its window and carries the window's label, never a child web view
// placed inside it (such as the browser panel's).
enum class Callers : std::uint8_t {
  any,              // every caller
  own_window,       // a window's own web view, whatever the window
  main_window,      // a main window's own web view: "main", or "main-" and more (further main
                    // windows, conversation windows "main-chat-ses_...")
  sign_in_window,   // the sign-in window's own web view, "license"
  main_or_sign_in,  // either of the two above
  first_main,       // the web view labelled exactly "main"; no other web view can carry that label
  main_app,         // first_main showing a page of the application's origin (main_app_page)
};

// When the dispatcher checks the caller: once every declared parameter (and a
// with_state body's state) has been had, as the first step of the body would;
// or before the first parameter is read.
enum class CheckedWhen : std::uint8_t { after_decoding, before_decoding };

// Whether a page address is one the command takes calls from.
using PageRule = bool (*)(std::string_view url);

struct Caller {
  Callers callers = Callers::any;
  PageRule page = nullptr;   // none: any page
  std::string_view refusal;  // the whole answer to a caller the rule refuses
  CheckedWhen when = CheckedWhen::after_decoding;

  // Whether the rule lets every caller through: the dispatcher checks nothing.
  constexpr bool admits_everyone() const { return callers == Callers::any && page == nullptr; }

  constexpr Caller showing(PageRule rule) const {
    Caller out = *this;
    out.page = rule;
    return out;
  }
  constexpr Caller before_decoding() const {
    Caller out = *this;
    out.when = CheckedWhen::before_decoding;
    return out;
  }
};

// Whether `rule` takes a call from `webview`.
bool admits(const Caller& rule, const host::Webview& webview);

// What a web view says about who is asking.
enum class MainApp : std::uint8_t {
  unreadable,  // its page address cannot be read: closed, none, or not a URL
  foreign,     // another web view, or "main" showing a page of another origin
  own,         // the web view labelled exactly "main" at the application's origin
};
// The one test of "the application's own main page": the caller kind main_app
// (the SSH forwards) and Computer Use's calling-window check (computer::caller,
// also asked by internal steps of the web view labelled "main") both ask it.
// The address comes first: an unreadable one is unreadable whatever the label.
MainApp main_app_page(const host::Webview& webview);

// The calling-window check of the commands that reach other applications
// (Computer Use, its history, dictation, the shortcuts): nothing for the main
// window's own page, else kUnverifiedCaller when the page address cannot be
// read (a closed web view, no address, not a URL), whatever the label, and
// kComputerAccessOnly otherwise.
inline constexpr std::string_view kUnverifiedCaller = "Could not verify the requesting app";
inline constexpr std::string_view kComputerAccessOnly = "Computer access is available only from the main Orvella app";
support::Status computer_access_caller(const host::Webview& webview);

}  // namespace commands
