/*
 * Decides which D-Bus addresses may be used, connects to one within a deadline, and finds the
 * accessibility bus. connect() blocks its caller while GDBus's handshake is asynchronous, so it
 * drives the handshake on a private main context: run_for() iterates that context in slices and
 * attempt_ended() writes the outcome to an Attempt on connect()'s stack. That Attempt must outlive
 * the handshake, so connect() does not return while one is pending.
 */
#include "platform/glib/bus.hpp"

#include <algorithm>
#include <cstdlib>

#include "support/runtime.hpp"

namespace platform::glib::bus {

namespace {

constexpr std::string_view kAutolaunch = "autolaunch:";

// The end of a connect, set in the attempt's own context.
struct Attempt {
  bool ended = false;
  bool connected = false;
};

// Runs inside an iteration of the attempt's context, on the thread that called connect(). The
// error is taken into a holder just to be freed; the caller learns no more than connected or not.
void attempt_ended(GObject* source, GAsyncResult* result, gpointer data) {
  auto* attempt = static_cast<Attempt*>(data);
  GError* error = nullptr;
  attempt->connected = g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, &error) != FALSE;
  const Error failure(error);
  attempt->ended = true;
}

// Runs `context` until the attempt ends or `left` of real time has passed;
// with no time left, dispatches only what is ready.
void run_for(GMainContext* context, std::chrono::nanoseconds left, const Attempt& attempt) {
  if (left <= std::chrono::nanoseconds::zero()) {
    while (!attempt.ended && g_main_context_iteration(context, FALSE)) {
    }
    return;
  }
  bool rang = false;
  // Rounded up: 0.4 ms becomes 1 ms, where cutting it to 0 would ring at once and make the caller
  // spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<long long>(ms, G_MAXUINT)));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &rang, nullptr);
  g_source_attach(timer, context);
  while (!attempt.ended && !rang) g_main_context_iteration(context, TRUE);
  // The callback holds a pointer to `rang`, so the timer must leave the context before this frame
  // ends, whether it rang or not.
  g_source_destroy(timer);
  g_source_unref(timer);
}

}  // namespace

bool usable_address(std::string_view address) {
  // GDBus takes an empty list for a valid one; it names no bus.
  const std::string text(address);
  if (text.empty() || !g_dbus_is_supported_address(text.c_str(), nullptr)) return false;
  // For "a;b" (size 3) the entries are [0,1) and [2,3); `start` then becomes 4 and ends the loop.
  // A trailing semicolon gives an empty entry at start == size, which substr still accepts.
  for (std::size_t start = 0; start <= address.size();) {
    const auto end = std::min(address.find(';', start), address.size());
    if (address.substr(start, end - start).starts_with(kAutolaunch)) return false;
    start = end + 1;
  }
  return true;
}

Object<GDBusConnection> connect(const std::string& address, const support::Clock& clock,
                                support::Clock::Monotonic deadline) {
  if (!usable_address(address)) return nullptr;
  // Made here, so that its closing is told in the caller's context; only the
  // handshake runs in the attempt's own.
  Object<GDBusConnection> connection(
      G_DBUS_CONNECTION(g_object_new(G_TYPE_DBUS_CONNECTION, "address", address.c_str(), "flags",
                                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                     nullptr)));
  Object<GCancellable> cancellable(g_cancellable_new());
  Attempt attempt;
  GMainContext* own = g_main_context_new();
  // The result is reported to the context that is the thread's default when init_async is called,
  // so the push has to come first.
  g_main_context_push_thread_default(own);
  g_async_initable_init_async(G_ASYNC_INITABLE(connection.get()), G_PRIORITY_DEFAULT, cancellable.get(), &attempt_ended,
                              &attempt);
  runtime::wait_on(clock, deadline, [&](std::chrono::nanoseconds left) {
    run_for(own, left, attempt);
    return attempt.ended;
  });
  if (!attempt.ended) {
    // Cancelling only asks for the end: attempt_ended still has to run, and it writes to this
    // frame's `attempt`.
    g_cancellable_cancel(cancellable.get());
    while (!attempt.ended) g_main_context_iteration(own, TRUE);
  }
  g_main_context_pop_thread_default(own);
  g_main_context_unref(own);
  if (!attempt.connected) return nullptr;
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

std::optional<std::string> address_in_environment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<AccessibilityAddress> accessibility_address(const std::function<GDBusConnection*()>& session_bus,
                                                          std::chrono::milliseconds call_limit) {
  if (auto named = address_in_environment("AT_SPI_BUS_ADDRESS")) return AccessibilityAddress{std::move(*named), true};
  GDBusConnection* session = session_bus();
  if (session == nullptr) return std::nullopt;
  GError* error = nullptr;
  // With the reply type given, GDBus fails an answer that is not a single string, so the unpacking
  // below can rely on the shape.
  const Variant reply(g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(call_limit.count()), nullptr, &error));
  const Error failure(error);
  if (!reply) return std::nullopt;
  const gchar* text = nullptr;
  // "&s" borrows the text from `reply`, hence the copy made before `reply` is released.
  g_variant_get(reply.get(), "(&s)", &text);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return AccessibilityAddress{std::string(text), false};
}

}  // namespace platform::glib::bus
