// How one command's invocation is answered, for any command declaration:
// checking its caller, decoding its parameters by kind, running its body on the
// main thread or as a task, and forming the one reply. src/app/commands.cpp
// instantiates it for every row of the command table. The signature traits are
// src/commands/signature.hpp's.
//
// A declaration provides `name`, `mode`, `caller` (who may call,
// src/commands/caller.hpp), `Function` (the signature) and `parameters` (the
// declared names, in order). A body is a function pointer of
// exactly that signature (a task of the declared result for an asynchronous
// command), `dispatch::with_state<function>` for a body that also takes a
// facility chosen at start, or `dispatch::pending` for a command whose owner has
// not landed.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "host/app.hpp"
#include "host/channel.hpp"
#include "host/errors.hpp"
#include "src/commands/caller.hpp"
#include "src/commands/kinds.hpp"
#include "src/commands/row.hpp"
#include "src/commands/signature.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/secret.hpp"

namespace dispatch {

using Mode = commands::Mode;

// The body of a command whose owning subsystem has not landed yet.
using Pending = commands::Pending;
inline constexpr Pending pending{};

// The body of a command that also needs a managed state its declaration does not
// show: a facility that the application chooses once at start. The function's
// first parameter is commands::State<T>, the others are exactly the declared
// parameters. The declared parameters are decoded first, as for any body, then
// the state; while no T is registered the call answers the state error under
// the key T::state_key. The metadata, made from the declaration, never sees it.
template <auto Function>
using WithState = commands::WithState<Function>;
template <auto Function>
inline constexpr WithState<Function> with_state{};

// "<command> is not available yet"
inline std::string not_available(std::string_view command) { return std::string(command) + " is not available yet"; }

// The JSON key of a declared parameter name: leading underscores dropped, then
// camelCase ("_backend" is "backend", "expected_epoch" is "expectedEpoch").
inline std::string key_of(std::string_view name) {
  while (!name.empty() && name.front() == '_') name.remove_prefix(1);
  return support::json::camel_case(name);
}

namespace detail {

using Json = support::json::Json;
using commands::CallingWebview;
using commands::CallingWindow;
using commands::Channel;
using commands::State;
using commands::WindowWithWebview;

// What the parameters of one invocation are decoded from.
struct Call {
  std::string_view command;
  const host::Payload& payload;
  const std::shared_ptr<host::Webview>& webview;
  const std::shared_ptr<host::App>& app;
};

using commands::signature::is_channel;
using commands::signature::is_optional;
using commands::signature::is_result;
using commands::signature::is_state;

inline std::string type_mismatch(const Json& value, std::string_view expected) {
  return std::string("invalid type: ") + value.type_name() + ", expected " + std::string(expected);
}

// A JSON value as T. Integers must be integers within T's range (the JSON
// library alone would truncate 1.5 and wrap -1); a token is text kept in a
// Secret from the start.
template <class T>
support::Result<T> from_json(const Json& value) {
  if constexpr (is_optional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = from_json<typename T::value_type>(value);
    if (!inner) return std::unexpected(std::move(inner).error());
    return T(std::move(*inner));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!value.is_number_integer()) return support::fail(type_mismatch(value, "an integer"));
    bool fits;
    if (value.is_number_unsigned()) {
      fits = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else {
      const auto n = value.get<std::int64_t>();
      fits = n < 0 ? std::is_signed_v<T> && n >= static_cast<std::int64_t>(std::numeric_limits<T>::min())
                   : static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    }
    if (!fits) return support::fail("invalid value: " + value.dump() + ", out of range for this integer");
    return value.get<T>();
  } else if constexpr (std::is_same_v<T, support::Secret>) {
    if (!value.is_string()) return support::fail(type_mismatch(value, "a string"));
    return support::Secret(value.get_ref<const std::string&>());
  } else {
    return support::json::decode<T>(value);
  }
}

// The member under `key`; a payload that is not an object has no members.
inline const Json* member(const Json& payload, const std::string& key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// How a parameter of type P is kept between decoding and the call: the
// application handle is held by its owner for as long as the call lasts.
template <class P>
struct Slot {
  using type = P;
  static P&& give(P& value) { return std::move(value); }
};
template <>
struct Slot<host::App&> {
  using type = std::shared_ptr<host::App>;
  static host::App& give(type& value) { return *value; }
};

// Decodes one parameter, declared as `name`, by its kind.
template <class S>
support::Result<S> decode(const Call& call, std::string_view name) {
  if constexpr (std::is_same_v<S, std::shared_ptr<host::App>>) {
    (void)name;
    return call.app;
  } else if constexpr (std::is_same_v<S, CallingWebview>) {
    (void)name;
    return call.webview;
  } else if constexpr (std::is_same_v<S, CallingWindow>) {
    (void)name;
    auto window = call.webview->window();
    if (!window) return support::fail("the calling window has closed");
    return window;
  } else if constexpr (std::is_same_v<S, WindowWithWebview>) {
    (void)name;
    auto window = call.webview->window();
    if (!window || !call.webview->is_window_webview())
      return support::fail(std::string(host::errors::not_window_webview));
    return WindowWithWebview{std::move(window), call.webview};
  } else if constexpr (is_state<S>::value) {
    auto state = call.app->state<typename is_state<S>::type>();
    if (!state) return support::fail(host::errors::state_not_managed(key_of(name), call.command));
    return S(std::move(*state));
  } else {
    // A JSON argument, an optional one, or a page channel: the member under the key.
    const auto key = key_of(name);
    const auto invalid = [&](std::string_view reason) -> support::Result<S> {
      return support::fail(host::errors::invalid_argument(key, call.command, reason));
    };
    if (std::holds_alternative<std::string>(call.payload)) return invalid(host::errors::raw_body_reason);
    const Json* value = member(std::get<Json>(call.payload), key);
    if constexpr (is_optional<S>::value) {
      if (!value || value->is_null()) return S{};
    }
    if (!value) return invalid(host::errors::missing_key_reason(call.command, key));
    if constexpr (is_channel<S>::value) {
      if (!value->is_string()) return invalid(type_mismatch(*value, "a string"));
      return S::from_reference(call.webview, value->get_ref<const std::string&>());
    } else {
      auto decoded = from_json<S>(*value);
      if (!decoded) return invalid(decoded.error());
      return decoded;
    }
  }
}

// The declared signature, with a slot for each parameter while it is decoded.
template <class F>
struct Decompose;
template <class Ret, class... Params>
struct Decompose<Ret(Params...)> : commands::signature::Of<Ret(Params...)> {
  using Slots = std::tuple<std::optional<typename Slot<Params>::type>...>;
};

// Decodes every parameter in order; at the first that cannot be had, gives its
// error and decodes nothing after it.
template <class Decl>
support::Result<typename Decompose<typename Decl::Function>::Slots> decode_all(const Call& call) {
  using D = Decompose<typename Decl::Function>;
  typename D::Slots slots;
  std::string error;
  const bool complete = [&]<std::size_t... N>(std::index_sequence<N...>) {
    return ([&] {
      using Stored = typename Slot<std::tuple_element_t<N, typename D::Parameters>>::type;
      auto value = decode<Stored>(call, Decl::parameters[N]);
      if (!value) {
        error = std::move(value).error();
        return false;
      }
      std::get<N>(slots).emplace(std::move(*value));
      return true;
    }() && ...);
  }
  (std::make_index_sequence<D::arity>{});
  if (!complete) return support::fail(std::move(error));
  return slots;
}

template <class Decl, class F, class Slots>
decltype(auto) call_with(F function, Slots& slots) {
  using D = Decompose<typename Decl::Function>;
  return [&]<std::size_t... N>(std::index_sequence<N...>)->decltype(auto) {
    return function(Slot<std::tuple_element_t<N, typename D::Parameters>>::give(*std::get<N>(slots))...);
  }
  (std::make_index_sequence<D::arity>{});
}

// A success value in its JSON form. The reply travels as JSON text, so a value
// that cannot be written (text that is not UTF-8) is answered with the
// serialiser's message instead.
template <class T>
void resolve_value(host::Reply& reply, const T& value) {
  try {
    host::Reply::Wire json = value;
    if (auto text = support::json::dump(json); !text) return reply.reject(std::move(text).error());
    reply.resolve(std::move(json));
  } catch (const std::exception& e) {
    reply.reject(e.what());
  }
}

// The reply of a body's result: a value, or a value-or-error whose error text
// goes back unchanged; success with nothing is null.
template <class R>
void answer(host::Reply& reply, R& result) {
  if constexpr (std::is_same_v<R, support::Status>) {
    if (result)
      reply.resolve(nullptr);
    else
      reply.reject(std::move(result).error());
  } else if constexpr (is_result<R>::value) {
    if (result)
      resolve_value(reply, *result);
    else
      reply.reject(std::move(result).error());
  } else {
    resolve_value(reply, result);
  }
}

// A with_state body: the state it takes and the signature it answers for.
template <class F>
struct HiddenState {
  using declared = void;  // the first parameter is not a State<T>
};
template <class Ret, class T, class... Params>
struct HiddenState<Ret (*)(State<T>, Params...)> {
  using state = T;
  using declared = Ret (*)(Params...);
};
template <class B>
struct WithStateBody : std::false_type {};
template <auto Function>
struct WithStateBody<WithState<Function>> : std::true_type {
  using hidden = HiddenState<decltype(Function)>;
  static constexpr auto function = Function;
};

}  // namespace detail

template <auto Body>
constexpr bool is_pending = std::is_same_v<std::remove_cv_t<decltype(Body)>, Pending>;
template <auto Body>
using BodyKind = detail::WithStateBody<std::remove_cv_t<decltype(Body)>>;

// Whether Body may answer Decl: pending, or exactly the declared signature (after
// the hidden state of a with_state body).
template <class Decl, auto Body>
constexpr bool body_matches() {
  using Expected = typename commands::signature::Of<typename Decl::Function>::template Body<Decl::mode>;
  if constexpr (is_pending<Body>)
    return true;
  else if constexpr (BodyKind<Body>::value)
    return std::is_same_v<typename BodyKind<Body>::hidden::declared, Expected>;
  else
    return std::is_same_v<std::remove_cv_t<decltype(Body)>, Expected>;
}

namespace detail {

// A with_state body with its state in front of the declared parameters.
template <auto Function, class T>
struct StateBound {
  State<T> state;
  template <class... Args>
  decltype(auto) operator()(Args&&... args) const {
    return Function(state, std::forward<Args>(args)...);
  }
};

// The body as a callable of the declared parameters: the body itself, or a
// with_state body with its state looked up. None when that state is not
// registered; the call has then been answered with the state error.
template <class Decl, auto Body>
auto bind_body(const host::App& app, host::Reply& reply) {
  if constexpr (BodyKind<Body>::value) {
    using T = typename BodyKind<Body>::hidden::state;
    using Bound = StateBound<BodyKind<Body>::function, T>;
    auto found = app.state<T>();
    if (!found) {
      reply.reject(host::errors::state_not_managed(T::state_key, Decl::name));
      return std::optional<Bound>();
    }
    return std::optional<Bound>(Bound{State<T>(std::move(*found))});
  } else {
    return std::optional<std::remove_cv_t<decltype(Body)>>(Body);
  }
}

// The row's caller rule at the step `when`: true when it refused the caller,
// who has then been answered with the rule's text (after the owner's note of
// the refusal, when the row has one). A row that takes any caller checks
// nothing.
template <class Decl, commands::CheckedWhen when>
bool caller_refused(host::App& app, host::Invocation& invocation) {
  constexpr commands::Caller rule = Decl::caller;
  if constexpr (rule.when != when || rule.admits_everyone()) {
    (void)app;
    return false;
  } else {
    auto checked = commands::check(rule, *invocation.webview);
    if (checked) return false;
    if constexpr (rule.note != nullptr) rule.note(app);
    invocation.reply.reject(std::move(checked).error());
    return true;
  }
}

}  // namespace detail

// A synchronous command: check the caller and decode (in the order its row
// says), run the body here (the main thread), answer.
template <class Decl, auto Body>
void run_sync(host::Invocation& invocation) {
  using Result = typename detail::Decompose<typename Decl::Function>::Result;
  const auto app = invocation.webview->app();
  if (!app) return;  // the application is gone; the reply says it was never sent
  using commands::CheckedWhen;
  if (detail::caller_refused<Decl, CheckedWhen::before_decoding>(*app, invocation)) return;
  auto slots = detail::decode_all<Decl>(detail::Call{Decl::name, invocation.payload, invocation.webview, app});
  if (!slots) return invocation.reply.reject(std::move(slots).error());
  if constexpr (is_pending<Body>) {
    if (detail::caller_refused<Decl, CheckedWhen::after_decoding>(*app, invocation)) return;
    invocation.reply.reject(not_available(Decl::name));
  } else {
    auto body = detail::bind_body<Decl, Body>(*app, invocation.reply);
    if (!body) return;
    if (detail::caller_refused<Decl, CheckedWhen::after_decoding>(*app, invocation)) return;
    try {
      if constexpr (std::is_void_v<Result>) {
        detail::call_with<Decl>(*body, *slots);
        invocation.reply.resolve(nullptr);
      } else {
        auto result = detail::call_with<Decl>(*body, *slots);
        detail::answer(invocation.reply, result);
      }
    } catch (const std::exception& e) {
      invocation.reply.reject(e.what());
    }
  }
}

// An asynchronous command's task: check the caller and decode (in the order its
// row says), run the body to its end, answer.
template <class Decl, auto Body>
runtime::Task<void> run_async(host::Invocation invocation) {
  using Result = typename detail::Decompose<typename Decl::Function>::Result;
  const auto app = invocation.webview->app();
  if (!app) co_return;  // the application is gone; the reply says it was never sent
  using commands::CheckedWhen;
  if (detail::caller_refused<Decl, CheckedWhen::before_decoding>(*app, invocation)) co_return;
  auto slots = detail::decode_all<Decl>(detail::Call{Decl::name, invocation.payload, invocation.webview, app});
  if (!slots) {
    invocation.reply.reject(std::move(slots).error());
    co_return;
  }
  if constexpr (is_pending<Body>) {
    if (detail::caller_refused<Decl, CheckedWhen::after_decoding>(*app, invocation)) co_return;
    invocation.reply.reject(not_available(Decl::name));
  } else {
    auto body = detail::bind_body<Decl, Body>(*app, invocation.reply);
    if (!body) co_return;
    if (detail::caller_refused<Decl, CheckedWhen::after_decoding>(*app, invocation)) co_return;
    std::optional<std::string> failure;
    try {
      if constexpr (std::is_void_v<Result>) {
        auto work = detail::call_with<Decl>(*body, *slots);
        co_await std::move(work);
        invocation.reply.resolve(nullptr);
      } else {
        // Named first: g++ 12 destroys a co_await expression's temporaries twice
        // when the awaited task ends with an exception.
        auto work = detail::call_with<Decl>(*body, *slots);
        auto result = co_await std::move(work);
        detail::answer(invocation.reply, result);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) invocation.reply.reject(std::move(*failure));
  }
}

// One command's arm: a synchronous command is answered before it returns; an
// asynchronous one moves the whole invocation into a detached task, which
// decodes its own arguments. Always true: the name was a registered command.
template <class Decl, auto Body>
bool arm(host::Invocation&& invocation) {
  static_assert(Decl::parameters.size() == detail::Decompose<typename Decl::Function>::arity,
                "every parameter needs its declared name");
  static_assert(body_matches<Decl, Body>(), "a command's body must have exactly its declared signature");
  static_assert(Decl::caller.admits_everyone() || !Decl::caller.refusal.empty(),
                "a command's caller rule carries the text a refused caller gets");
  if constexpr (Decl::mode == Mode::sync) {
    run_sync<Decl, Body>(invocation);
  } else {
    runtime::spawn(
        [invocation = std::move(invocation)]() mutable -> runtime::Task<void> {
          return run_async<Decl, Body>(std::move(invocation));
        },
        std::string(Decl::name));
  }
  return true;
}

}  // namespace dispatch
