// What a command's declared signature says, in one set of traits that the row
// checks, the dispatcher and the metadata all read: the result and parameter
// types, which parameters the host supplies, and the exact type of a body.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "src/commands/kinds.hpp"
#include "support/runtime.hpp"

namespace commands::signature {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_state : std::false_type {};
template <class T>
struct is_state<State<T>> : std::true_type {
  using type = T;
};

template <class T>
struct is_channel : std::false_type {};
template <class T>
struct is_channel<Channel<T>> : std::true_type {
  using payload = T;
};

// A value-or-error text (support::Result<T>, support::Status).
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, std::string>> : std::true_type {};

// A parameter whose value the host supplies: it has no JSON argument.
template <class P>
inline constexpr bool host_supplied =
    std::is_same_v<P, host::App&> || std::is_same_v<P, CallingWebview> || std::is_same_v<P, CallingWindow> ||
    std::is_same_v<P, WindowWithWebview> || is_state<P>::value;

// A declared signature Ret(Params...).
template <class F>
struct Of;
template <class Ret, class... Params>
struct Of<Ret(Params...)> {
  using Result = Ret;
  using Parameters = std::tuple<Params...>;
  static constexpr std::size_t arity = sizeof...(Params);
  // The exact type of a body: a plain function for a synchronous command, a
  // task of the declared result for an asynchronous one.
  template <Mode M>
  using Body = std::conditional_t<M == Mode::sync, Ret (*)(Params...), runtime::Task<Ret> (*)(Params...)>;
};

}  // namespace commands::signature
