// Who may call a command: the caller column of its row. The host's access table
// has let the call through by then; this rule is the command's own, checked
// once by the dispatcher (src/commands/dispatch.hpp), before the parameters are
// decoded or after them as the row says, and a refused caller is answered with
// the text the row carries. No body checks its caller itself; a body that
// waits (for the main thread, a dialog, a file) and must know that the caller
// still qualifies afterwards asks the row's rule again through `check`, and an
// internal step that hands a page something asks a rule of the same
// vocabulary of the web view it found by label.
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
//   computer_access                               main_app with Computer Use's two texts
//                                                 (kUnverifiedCaller, kComputerAccessOnly)
//
// followed, where the command also looks at the page, by `.showing(&rule)`
// with a page rule of src/config/own_pages.hpp or the owner's, where only some
// windows' labels qualify, by `.labelled(&rule)`, where a caller whose page
// address cannot be read gets a text of its own, by `.unverified_as(text)`, where
// the owner records a refusal, by `.noting(&note)`, and by
// `.before_decoding()` for a command whose caller is checked before its
// arguments are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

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
// Whether a window label is one the command takes calls from.
using LabelRule = bool (*)(std::string_view label);
// What the owner records when the dispatcher refuses a caller of its command.
using RefusalNote = void (*)(host::App& app);

struct Caller {
  Callers callers = Callers::any;
  PageRule page = nullptr;   // none: any page
  std::string_view refusal;  // the whole answer to a caller the rule refuses
  CheckedWhen when = CheckedWhen::after_decoding;
  // The answer to a caller whose page address cannot be read (page_address),
  // given before anything else is looked at; empty: such a caller is judged
  // by the rest of the rule, and refused with `refusal`.
  std::string_view unverified{};
  LabelRule label = nullptr;   // none: any label the callers take
  RefusalNote note = nullptr;  // none: a refusal is only answered

  // Whether the rule lets every caller through: the dispatcher checks nothing.
  constexpr bool admits_everyone() const {
    return callers == Callers::any && page == nullptr && label == nullptr && unverified.empty();
  }

  constexpr Caller showing(PageRule rule) const {
    Caller out = *this;
    out.page = rule;
    return out;
  }
  constexpr Caller labelled(LabelRule rule) const {
    Caller out = *this;
    out.label = rule;
    return out;
  }
  constexpr Caller unverified_as(std::string_view text) const {
    Caller out = *this;
    out.unverified = text;
    return out;
  }
  constexpr Caller noting(RefusalNote recorded) const {
    Caller out = *this;
    out.note = recorded;
    return out;
  }
  constexpr Caller before_decoding() const {
    Caller out = *this;
    out.when = CheckedWhen::before_decoding;
    return out;
  }
};

// The page address of `webview`, when it can be read: none for a closed web
// view, one whose window has gone, one with no address, or an address that is
// not a URL.
std::optional<std::string> page_address(const host::Webview& webview);

// Nothing when `rule` takes a call from `webview`, else the text the rule
// answers: `unverified` for an address that cannot be read (when the rule has
// one), `refusal` otherwise. The dispatcher answers with it; a body that asks
// again after a wait, and an internal step, ask the same.
support::Status check(const Caller& rule, const host::Webview& webview);

// Whether `rule` takes a call from `webview`.
bool admits(const Caller& rule, const host::Webview& webview);

// What a web view says about who is asking.
enum class MainApp : std::uint8_t {
  unreadable,  // its page address cannot be read (page_address)
  foreign,     // another web view, or "main" showing a page of another origin
  own,         // the web view labelled exactly "main" at the application's origin
};
// The one test of "the application's own main page", which the caller kind
// main_app asks. The address comes first: an unreadable one is unreadable
// whatever the label.
MainApp main_app_page(const host::Webview& webview);

// The calling-window rule of the commands that reach other applications
// (Computer Use, its helper link, its history, dictation, the shortcuts, the
// menu bar): the main window's own page passes; a caller whose page address
// cannot be read is refused with kUnverifiedCaller, whatever its label, and
// every other with kComputerAccessOnly. Internal steps ask it of the web view
// labelled "main" before they hand that page anything.
inline constexpr std::string_view kUnverifiedCaller = "Could not verify the requesting app";
inline constexpr std::string_view kComputerAccessOnly = "Computer access is available only from the main Orvella app";
inline constexpr Caller computer_access =
    Caller{Callers::main_app, nullptr, kComputerAccessOnly}.unverified_as(kUnverifiedCaller);

}  // namespace commands
