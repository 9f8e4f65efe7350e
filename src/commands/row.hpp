// What a folder's command rows are written with. Each subsystem folder lists
// its commands in its own command_rows.hpp, one row per command:
//
//   X(name, mode, caller, signature, (parameter names), documentation, body)
//
// `mode` is sync (runs on the main thread inside the dispatcher) or async (a
// task); `caller` says who may call (the short names below, from
// src/commands/caller.hpp: `any`, or a rule with the text a refused caller
// gets), checked by the dispatcher and by no body; the signature is written
// with the short names below (parameter kinds in src/commands/kinds.hpp; an
// asynchronous command's body returns runtime::Task of the declared result);
// every parameter, host-supplied ones included, has its declared
// lower_snake_case name (the JSON key is its camelCase form without leading
// underscores); the documentation is the command's own text for the metadata.
// The body is the owner's function with exactly the declared signature,
// `with_state<&f>` for a function that also takes, in front, a managed state
// the declaration does not show (a facility chosen at start), or `pending`
// while the owner has not landed ("<name> is not available yet" once the
// arguments have been decoded).
//
// src/app/command_table.hpp gathers every folder's rows into one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/commands/caller.hpp"
#include "src/commands/kinds.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace commands {

// The body of a command whose owning subsystem has not landed yet.
struct Pending {};

// The body of a command that also needs a managed state its declaration does
// not show. The function's first parameter is commands::State<T>, the others
// are exactly the declared parameters.
template <auto Function>
struct WithState {};

}  // namespace commands

namespace command_table {

using Mode = commands::Mode;

inline constexpr commands::Pending pending{};
template <auto Function>
inline constexpr commands::WithState<Function> with_state{};

// The short names of the rows' caller column (src/commands/caller.hpp), each
// rule with the whole text a refused caller gets.
using Caller = commands::Caller;
inline constexpr Caller any{};
constexpr Caller own_window(std::string_view refusal) { return {commands::Callers::own_window, nullptr, refusal}; }
constexpr Caller main_window(std::string_view refusal) { return {commands::Callers::main_window, nullptr, refusal}; }
constexpr Caller sign_in_window(std::string_view refusal) {
  return {commands::Callers::sign_in_window, nullptr, refusal};
}
constexpr Caller main_or_sign_in(std::string_view refusal) {
  return {commands::Callers::main_or_sign_in, nullptr, refusal};
}
constexpr Caller first_main(std::string_view refusal) { return {commands::Callers::first_main, nullptr, refusal}; }
constexpr Caller main_app(std::string_view refusal) { return {commands::Callers::main_app, nullptr, refusal}; }
inline constexpr Caller computer_access = commands::computer_access;

// The short names of the rows' signatures.
using App = host::App&;
using Webview = commands::CallingWebview;
using Window = commands::CallingWindow;
using WebviewWindow = commands::WindowWithWebview;
template <class T>
using State = commands::State<T>;
template <class T>
using Channel = commands::Channel<T>;
using Text = std::string;
using Secret = support::Secret;  // text that is a token; never logged
template <class T>
using Opt = std::optional<T>;
template <class T>
using List = std::vector<T>;
template <class T>
using R = support::Result<T>;  // a value, or an error text
using Done = support::Status;  // nothing, or an error text

}  // namespace command_table
