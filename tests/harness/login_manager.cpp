/*
 * Runs a dbus-daemon out of a temporary folder and, as a client of it, a GLib D-Bus service that
 * owns org.freedesktop.login1 and answers from one StandInSession. The bus has to be up first,
 * because the service connects to the address it is given. The service's main loop has a thread of
 * its own, and D-Bus callbacks run there. Once that thread is going, the session and the
 * connection are used only there: State::run carries work over and waits for it, so they need no
 * lock. The question counter is read from other threads and is atomic.
 */
#include "tests/harness/login_manager.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "tests/harness/daemon.hpp"

namespace test_support {

namespace {

// The last part is the session id "1", which Display returns beside this path, with its digit
// escaped as hex 31.
constexpr const char* kStandInSessionPath = "/org/freedesktop/login1/session/_31";
constexpr const char* kStandInUserPath = "/org/freedesktop/login1/user/_1000";

// State::start picks the interfaces by position (0 Manager, 1 Session, 2 User), so their order
// here matters. GDBus turns away calls that don't match these declarations before method_call sees
// them, and serves org.freedesktop.DBus.Properties itself.
constexpr const char* kStandInInterfaces = R"xml(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetUser"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="SessionNew"><arg type="s"/><arg type="o"/></signal>
    <signal name="SessionRemoved"><arg type="s"/><arg type="o"/></signal>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="Active" type="b" access="read"/>
    <property name="LockedHint" type="b" access="read"/>
    <property name="Type" type="s" access="read"/>
  </interface>
  <interface name="org.freedesktop.login1.User">
    <property name="Display" type="(so)" access="read"/>
  </interface>
</node>)xml";

std::string bus_config(const std::filesystem::path& folder, int match_rules) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>system</type>\n"
         "  <listen>unix:path=" +
         (folder / "system_bus_socket").string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "  <limit name=\"max_match_rules_per_connection\">" +
         std::to_string(match_rules) +
         "</limit>\n"
         "</busconfig>\n";
}

}  // namespace

support::Result<std::unique_ptr<PrivateSystemBus>> PrivateSystemBus::start(int match_rules) {
  const auto dbus_daemon = find_on_path("dbus-daemon");
  if (!dbus_daemon) return support::fail("dbus-daemon is not installed");
  std::string folder = (std::filesystem::temp_directory_path() / "orvella-system-bus-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, hence the mutable string.
  if (::mkdtemp(folder.data()) == nullptr) return support::fail("no folder for the system bus");
  std::unique_ptr<PrivateSystemBus> bus(new PrivateSystemBus());
  // From here the destructor removes the folder, also when the daemon fails to start.
  bus->folder_ = folder;
  const auto config = bus->folder_ / "system.conf";
  // The temporary stream is flushed and closed at the end of this statement, before the daemon
  // reads the file.
  std::ofstream(config) << bus_config(bus->folder_, match_rules);

  TRY(bus->run_daemon());
  return bus;
}

// Shared by start() and restart(); expects system.conf in the folder. The daemon prints its
// address once it listens, so the line read from the pipe is the sign that clients can connect.
support::Status PrivateSystemBus::run_daemon() {
  const auto dbus_daemon = find_on_path("dbus-daemon");
  if (!dbus_daemon) return support::fail("dbus-daemon is not installed");
  std::error_code ignored;
  std::filesystem::remove(folder_ / "system_bus_socket", ignored);
  int fds[2];
  if (::pipe(fds) != 0) return support::fail("pipe failed");
  support::UniqueFd read_end(fds[0]);
  support::UniqueFd write_end(fds[1]);
  support::process::Options options;
  options.executable = *dbus_daemon;
  options.arguments = {"--config-file=" + (folder_ / "system.conf").string(), "--nofork", "--nopidfile",
                       "--print-address=" + std::to_string(write_end.get())};
  // The child inherits the write end under the same number that --print-address names.
  options.keep_fds = {write_end.get()};
  options.stdout_ = support::process::Stdio::null;
  options.stderr_ = support::process::Stdio::null;
  daemon_ = std::make_unique<support::process::Child>(TRY(support::process::spawn(options)));
  // With our copy closed, a daemon that dies before printing ends the pipe, and the read below
  // returns at once instead of waiting out its 20 seconds.
  write_end.reset();
  support::process::LineReader reader(std::move(read_end), 4096);
  auto line = TRY(reader.next(std::chrono::seconds(20)));
  if (line.kind != support::process::LineReader::Kind::line || line.text.empty())
    return support::fail("dbus-daemon gave no address");
  // Without the daemon's guid: the same address reaches a restarted daemon.
  address_ = "unix:path=" + (folder_ / "system_bus_socket").string();
  return support::ok();
}

// Works on a running or a stopped bus, as stop() does nothing without a daemon. The folder and its
// configuration stay, so the match rule limit carries over too.
support::Status PrivateSystemBus::restart() {
  stop();
  return run_daemon();
}

void PrivateSystemBus::stop() {
  if (!daemon_) return;
  (void)daemon_->kill(SIGTERM);
  (void)daemon_->wait_for(std::chrono::seconds(10));
  daemon_.reset();
}

PrivateSystemBus::~PrivateSystemBus() {
  // The daemon goes before the folder that holds its socket.
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// The stand-in's connection and objects, used on its own thread's context.
struct LoginManagerStandIn::State {
  // A context of its own keeps the callbacks off the default main context, which the code under
  // test may be using.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* interfaces = nullptr;
  std::vector<guint> registrations;
  StandInSession session;
  std::atomic<std::uint64_t> questions{0};

  // Runs `work` on the stand-in's thread and waits for it.
  void run(const std::function<void()>& work) {
    // The job sits on the caller's stack; the wait at the end keeps it alive until the loop's
    // thread has finished with it.
    struct Job {
      const std::function<void()>* work;
      std::mutex lock;
      std::condition_variable done;
      bool finished = false;
    } job;
    job.work = &work;
    // Called from another thread, this queues the job; one queued before the loop runs waits for
    // it to start.
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          (*job->work)();
          // Notifying under the lock keeps the caller from waking and destroying the job while
          // `done` is still in use here.
          std::lock_guard hold(job->lock);
          job->finished = true;
          job->done.notify_all();
          return G_SOURCE_REMOVE;
        },
        &job);
    std::unique_lock hold(job.lock);
    job.done.wait(hold, [&] { return job.finished; });
  }

  // The arguments are not looked at: whatever PID or uid is asked for, the answer is the one
  // session or user. Counting comes before the answer, so a client that holds a reply has already
  // been counted.
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    ++self->questions;
    const std::string_view name(method);
    if (name == "GetSessionByPID")
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kStandInSessionPath));
    else if (name == "GetUser")
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kStandInUserPath));
    else
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }

  // GDBus calls this once for each property, so a GetAll on the session adds three to `questions`.
  // The returned value is floating and GDBus takes it over; a null return has to come with `error`
  // set.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError** error, gpointer data) {
    auto* self = static_cast<State*>(data);
    ++self->questions;
    const std::string_view name(property);
    if (name == "Active") return g_variant_new_boolean(self->session.active);
    if (name == "LockedHint") return g_variant_new_boolean(self->session.locked);
    if (name == "Type") return g_variant_new_string(self->session.type.c_str());
    if (name == "Display") return g_variant_new("(so)", "1", kStandInSessionPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // Must run on the loop's thread, since GDBus delivers an object's calls to the context that is
  // the thread's default at registration. The objects are registered before the name is requested,
  // so a client that sees the name finds them in place. After a failure, ~State releases what was
  // made.
  bool start(const std::string& address) {
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    if (connection == nullptr) return false;
    // Losing the bus, as when a test stops it, must not end the test process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    interfaces = g_dbus_node_info_new_for_xml(kStandInInterfaces, nullptr);
    static const GDBusInterfaceVTable vtable{&State::method_call, &State::get_property, nullptr, {}};
    const std::pair<const char*, int> objects[] = {
        {"/org/freedesktop/login1", 0}, {kStandInSessionPath, 1}, {kStandInUserPath, 2}};
    for (const auto& [path, index] : objects) {
      const guint id = g_dbus_connection_register_object(connection, path, interfaces->interfaces[index], &vtable, this,
                                                         nullptr, nullptr);
      if (id == 0) return false;
      registrations.push_back(id);
    }
    // If another connection already owns the name, the bus answers 3 (exists) rather than 1, and
    // the start fails.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer == 1;  // the primary owner
  }

  // When `locked` goes from false to true, `values` sends {LockedHint: true} and no names, while
  // `names_only` sends an empty map and ["LockedHint"]. If nothing differs, the signal still goes
  // out with both empty.
  void announce(const StandInSession& before, Announce how) {
    if (how == Announce::nothing) return;
    GVariantBuilder values;
    GVariantBuilder names;
    g_variant_builder_init(&values, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    auto changed = [&](const char* name, GVariant* value, bool differs) {
      if (!differs) {
        // The value is floating and nobody has taken it; sinking the reference and dropping it
        // frees it.
        g_variant_unref(g_variant_ref_sink(value));
        return;
      }
      if (how == Announce::values)
        g_variant_builder_add(&values, "{sv}", name, value);
      else {
        g_variant_builder_add(&names, "s", name);
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    changed("Active", g_variant_new_boolean(session.active), before.active != session.active);
    changed("LockedHint", g_variant_new_boolean(session.locked), before.locked != session.locked);
    changed("Type", g_variant_new_string(session.type.c_str()), before.type != session.type);
    // No destination makes it a broadcast; g_variant_new ends both builders.
    g_dbus_connection_emit_signal(
        connection, nullptr, kStandInSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &values, &names), nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }

  ~State() {
    if (thread.joinable()) {
      // Unregistering on the thread that dispatches the callbacks ensures that none runs later
      // with this State.
      run([this] {
        if (connection != nullptr) {
          for (const auto id : registrations) g_dbus_connection_unregister_object(connection, id);
          g_dbus_connection_close_sync(connection, nullptr, nullptr);
          g_object_unref(connection);
          connection = nullptr;
        }
        // Quitting from inside the job still lets it finish, so run() returns before the join.
        g_main_loop_quit(loop);
      });
      thread.join();
    }
    if (interfaces != nullptr) g_dbus_node_info_unref(interfaces);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

LoginManagerStandIn::LoginManagerStandIn(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoginManagerStandIn::~LoginManagerStandIn() = default;

support::Result<std::unique_ptr<LoginManagerStandIn>> LoginManagerStandIn::start(const std::string& address,
                                                                                 StandInSession session) {
  auto state = std::make_unique<State>();
  state->session = std::move(session);
  // The pointer stays valid when `state` is moved into the result below, as the State itself
  // doesn't move.
  State* raw = state.get();
  state->thread = std::thread([raw] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  bool started = false;
  raw->run([&] { started = raw->start(address); });
  // Returning here destroys `state`, which ends the loop and joins the thread.
  if (!started) return support::fail("the stand-in login manager could not take its name on " + address);
  return std::unique_ptr<LoginManagerStandIn>(new LoginManagerStandIn(std::move(state)));
}

void LoginManagerStandIn::set(StandInSession session, Announce announce) {
  // Swap and signal are one job, so a client's property read sees the old session or the new one,
  // never a mix.
  state_->run([&] {
    const auto before = state_->session;
    state_->session = std::move(session);
    state_->announce(before, announce);
  });
}

std::uint64_t LoginManagerStandIn::questions() const { return state_->questions.load(); }

}  // namespace test_support
