#include "platform/accessibility/accessibility_atspi.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>

#include <atspi/atspi.h>

#include "platform/accessibility/accessibility_linux.hpp"
#include "platform/accessibility/accessibility_vocabulary.hpp"
#include "platform/accessibility/text_offsets.hpp"
#include "platform/glib/context_loop.hpp"
#include "platform/glib/glib.hpp"
#include "support/owner_thread.hpp"

namespace platform::accessibility {

namespace {

namespace words = vocabulary;

// An element's number: the key of the facility's own records.
using Handle = std::uint64_t;

// How long a caller waits for the facility's thread beyond its deadline, and
// the deadline of the questions that come without one (retain, pid, ...).
constexpr std::chrono::seconds kGrace{1};
constexpr std::chrono::seconds kPlainWait{2};
constexpr std::chrono::seconds kStartWait{10};
// How long an application whose question timed out is answered kCannotComplete
// at once, without being asked.
constexpr std::chrono::seconds kStalledHold{5};
// Bounds of what one read hands out.
constexpr gint kMostChildren = 1024;
constexpr std::size_t kQueuedNotifications = 256;
constexpr int kMostAncestors = 64;

// Window activation, heard by activations() observers.
constexpr std::string_view kActivateEvent = "window:activate";
constexpr std::string_view kDeactivateEvent = "window:deactivate";

constexpr std::string_view kNoBus = "Accessibility needs the desktop session's bus, and this process has none";
constexpr std::string_view kNoAccessibilityBus = "The desktop's accessibility bus cannot be reached";

// A libatspi failure as an AX error. The texts read are D-Bus's error names
// and libatspi's own; none of them carries what the application holds.
std::string_view atspi_error(GError* error) {
  std::string message = error->message != nullptr ? error->message : "";
  g_error_free(error);
  std::transform(message.begin(), message.end(), message.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto has = [&](std::string_view part) { return message.find(part) != std::string::npos; };
  // libatspi's own "timeout from dbind", or D-Bus's NoReply.
  if (has("timeout") || has("timed out") || has("noreply") || has("did not receive a reply")) return kCannotComplete;
  if (has("unknownmethod") || has("unknowninterface") || has("unknownproperty")) return kAttributeUnsupported;
  if (has("unknownobject") || has("serviceunknown") || has("namehasnoowner") || has("disconnected") ||
      has("no longer exists") || has("disposed"))
    return kInvalidElement;
  return kFailure;
}

// libatspi's process-wide start. libatspi keeps a failed start as made (and
// answers every later start "already started" with no bus), so a start that
// did not reach the accessibility bus is ended before it is tried again.
std::mutex atspi_start_lock;
enum class AtspiStart { never, up, failed };
AtspiStart atspi_started = AtspiStart::never;

bool atspi_start() {
  std::lock_guard hold(atspi_start_lock);
  if (atspi_started == AtspiStart::up) return true;
  if (atspi_started == AtspiStart::failed) atspi_exit();
  atspi_started = atspi_init() > 1 ? AtspiStart::failed : AtspiStart::up;
  return atspi_started == AtspiStart::up;
}

// A start whose bus does not answer is ended, so the next one connects anew.
void atspi_forget_start() {
  std::lock_guard hold(atspi_start_lock);
  if (atspi_started == AtspiStart::never) return;
  atspi_exit();
  atspi_started = AtspiStart::never;
}

bool atspi_has_state(AtspiAccessible* object, AtspiStateType state) {
  glib::Object<AtspiStateSet> states(atspi_accessible_get_state_set(object));
  return states && atspi_state_set_contains(states.get(), state);
}

bool atspi_is_window(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_FILE_CHOOSER;
}

std::string atspi_bus_name(AtspiAccessible* object) {
  auto* app = ATSPI_OBJECT(object)->app;
  return app != nullptr && app->bus_name != nullptr ? std::string(app->bus_name) : std::string();
}

// The facility's thread runs libatspi's GLib main context: the work handed to
// the thread arrives there as idle calls, behind the bus's own events.
using AtspiLoop = glib::context_loop::ContextLoop;

// The process's main loop, which runs the default GLib main context on the
// thread that made the facility: the work arrives there as idle calls, behind
// the bus's own events and GTK's.
class MainContextHost final : public support::owner_thread::HostLoop {
 public:
  MainContextHost() : thread_(std::this_thread::get_id()) {}

  std::thread::id thread() const override { return thread_; }
  void post(std::function<void()> ready) override {
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(ready)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(idle, g_main_context_default());
    g_source_unref(idle);
  }

 private:
  std::thread::id thread_;
};

// The facility's thread: one of its own with its own context, or the main
// thread with the default one (no context of the facility's then).
support::owner_thread::Options atspi_thread_options(AtspiHome home, const std::shared_ptr<AtspiLoop>& loop) {
  support::owner_thread::Options options;
  options.grace = kGrace;
  options.longest_wait = kPlainWait;
  if (home == AtspiHome::main_loop)
    options.host = std::make_shared<MainContextHost>();
  else
    options.loop = loop;
  return options;
}

}  // namespace

struct AtspiAccessibility::State {
  State(std::shared_ptr<support::Clock> clock_in, AtspiAccessibility* self_in, AtspiHome home)
      : self(self_in),
        clock(std::move(clock_in)),
        loop(home == AtspiHome::own_thread ? std::make_shared<AtspiLoop>() : nullptr),
        context(loop ? loop->context() : nullptr),
        owner("atspi-owner", clock, atspi_thread_options(home, loop)) {}

  AtspiAccessibility* self;  // the facility, which makes the callers' elements
  std::shared_ptr<support::Clock> clock;
  std::shared_ptr<AtspiLoop> loop;  // none on the main loop
  GMainContext* context;            // libatspi's, when it is the facility's own
  // Owns libatspi: everything that touches it runs here (the main thread on
  // the main loop).
  support::owner_thread::OwnerThread owner;
  bool stopping = false;
  // Under `mutex`: connected to the accessibility bus, and the try under way
  // (or the last one).
  bool connected = false;
  std::shared_future<support::Status> connecting;

  // Handles and observers, reached from every thread.
  std::mutex mutex;
  std::condition_variable arrived;
  struct Entry {
    AtspiAccessible* object = nullptr;  // one reference of ours
    long refs = 0;
  };
  std::map<Handle, Entry> handles;
  std::map<AtspiAccessible*, Handle> by_object;
  Handle next_handle = 1;
  struct Registration {
    std::int32_t pid = 0;
    // (element, name); handle 0: from any element of the application.
    std::set<std::pair<Handle, std::string>, std::less<>> names;
    std::deque<std::string> queue;
    Heard heard;              // set: notifications go here, never queued
    bool activations = false; // hears window activation of every application
  };
  std::map<Observer, Registration> observers;
  Observer next_observer = 1;

  // Touched by the facility's thread only.
  std::map<std::string, int, std::less<>> timeouts_ms;  // by application bus name
  std::map<std::string, std::int32_t, std::less<>> pids; // by application bus name
  AtspiEventListener* listener = nullptr;
  // Applications that left a question unanswered for their whole messaging
  // time-out, by bus name: answered kCannotComplete at once until then.
  std::map<std::string, Deadline, std::less<>> stalled_until;
  // What bound() set for the question being asked now: whether the
  // application's own messaging time-out bounds it (not the caller's nearer
  // deadline).
  bool asking_whole_timeout = false;
  // While a batch of reads runs (`together`): the role and extents of the
  // element last asked, read once for the batch. On the main loop a batch's
  // reads come one per turn, with other work between them: the memo belongs
  // to the batch it was read for.
  struct Memo {
    std::uint64_t batch = 0;
    glib::Object<AtspiAccessible> object;
    std::optional<AtspiRole> role;
    std::optional<AtspiRect> rect;
  };
  bool batching = false;
  Memo memo;
  // Numbers the batches (any thread).
  std::atomic<std::uint64_t> next_batch{1};

  bool on_thread() const { return owner.on_thread(); }
  bool hosted() const { return loop == nullptr; }

  Memo& memo_of(AtspiAccessible* object) {
    if (memo.object.get() != object) {
      memo.role.reset();
      memo.rect.reset();
      memo.object.reset(static_cast<AtspiAccessible*>(g_object_ref(object)));
    }
    return memo;
  }

  void forget_memo() {
    memo.batch = 0;
    memo.role.reset();
    memo.rect.reset();
    memo.object.reset();
  }

  // On the facility's thread: the reads of batch `batch` run from now on.
  void begin_batch(std::uint64_t batch) {
    batching = true;
    if (memo.batch != batch) {
      forget_memo();
      memo.batch = batch;
    }
  }

  void end_batch() {
    batching = false;
    forget_memo();
  }

  // On the facility's thread, once batch `batch` has ended.
  void ended_batch(std::uint64_t batch) {
    if (memo.batch == batch) forget_memo();
  }

  // On the facility's thread: whether `bus`'s application is held as
  // stalled now (a hold that has run out is forgotten).
  bool stalled(const std::string& bus) {
    auto found = stalled_until.find(bus);
    if (found == stalled_until.end()) return false;
    if (clock->now() < found->second) return true;
    stalled_until.erase(found);
    return false;
  }

  // On the facility's thread: `answer`, an answer about `bus`'s application
  // just asked, holds that application as stalled when its own messaging
  // time-out ran out.
  template <class T>
  void note_stall(const std::string& bus, const T& answer) {
    if constexpr (requires { typename T::error_type; }) {
      if (!bus.empty() && asking_whole_timeout && !answer && answer.error() == kCannotComplete)
        stalled_until[bus] = clock->now() + kStalledHold;
    }
  }

  // --- the facility's thread ---------------------------------------------
  void post(std::function<void()> work) { owner.post(std::move(work)); }

  // Connects the facility's thread (started by its first work) to the
  // accessibility bus: again on every later call while it is not connected,
  // so a bus that was not there at first is found at the next use. Calls that
  // come while a connection is tried wait for that one try; on the facility's
  // thread itself the try runs in place. Once stopping, nothing is connected:
  // every call answers as without accessibility.
  support::Status start() {
    std::shared_future<support::Status> attempt;
    {
      std::lock_guard hold(mutex);
      if (stopping) return support::fail(std::string(kNoAccessibilityBus));
      if (connected) return support::ok();
    }
    if (on_thread()) return connect_here();
    {
      std::lock_guard hold(mutex);
      if (!connecting.valid() || connecting.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        auto done = std::make_shared<std::promise<support::Status>>();
        connecting = done->get_future().share();
        post([this, done] { done->set_value(connect_here()); });
      }
      attempt = connecting;
    }
    if (attempt.wait_for(kStartWait) != std::future_status::ready)
      return support::fail(std::string(kNoAccessibilityBus));
    return attempt.get();
  }

  // On the facility's thread: connected, else one try.
  support::Status connect_here() {
    {
      std::lock_guard hold(mutex);
      if (connected) return support::ok();
    }
    auto status = connect();
    std::lock_guard hold(mutex);
    connected = status.has_value();
    return status;
  }

  // On the facility's thread: one try at the accessibility bus. On the main
  // loop libatspi stays on the default context, where GTK's accessibility
  // bridge has its connection dispatched; on a thread of its own it moves to
  // the facility's context.
  support::Status connect() {
    // Only a session that names its bus: without one, libdbus would start a
    // bus of its own for the X display (autolaunch), which outlives us.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') return support::fail(std::string(kNoBus));
    if (!atspi_start()) return support::fail(std::string(kNoAccessibilityBus));
    if (context != nullptr) atspi_set_main_context(context);
    glib::Object<AtspiAccessible> desktop(atspi_get_desktop(0));
    GError* error = nullptr;
    if (!desktop || atspi_accessible_get_child_count(desktop.get(), &error) < 0 || error != nullptr) {
      if (error != nullptr) g_error_free(error);
      atspi_forget_start();
      return support::fail(std::string(kNoAccessibilityBus));
    }
    return support::ok();
  }

  // On the facility's thread, as its last work.
  void finish() {
    if (listener != nullptr) {
      for (auto type : words::atspi_event_types())
        atspi_event_listener_deregister(listener, std::string(type).c_str(), nullptr);
      atspi_event_listener_deregister(listener, std::string(kDeactivateEvent).c_str(), nullptr);
      g_object_unref(listener);
      listener = nullptr;
    }
    forget_memo();
    std::lock_guard hold(mutex);
    for (auto& [handle, entry] : handles) g_object_unref(entry.object);
    handles.clear();
    by_object.clear();
  }

  void stop() {
    {
      std::lock_guard hold(mutex);
      stopping = true;
    }
    // The work queued before runs first; finish() ends the thread's work.
    if (owner.started()) owner.post([this] { finish(); });
    owner.stop();
  }

  // What a call to an application held as stalled answers.
  template <class T>
  static T stalled_answer(const T& gave_up) {
    if constexpr (requires { typename T::error_type; })
      return failed(kCannotComplete);
    else
      return gave_up;
  }

  // What a call answers when trees cannot be read at all.
  template <class T>
  static T unavailable(T gave_up) {
    if constexpr (requires { typename T::error_type; })
      return failed(kApiDisabled);
    else
      return gave_up;
  }

  // Takes one more reference to `handle` (any thread).
  void keep(Handle handle) {
    std::lock_guard hold(mutex);
    auto found = handles.find(handle);
    if (found != handles.end()) ++found->second.refs;
  }

  // Gives back one reference to `handle` (any thread).
  void drop(Handle element) {
    AtspiAccessible* gone = nullptr;
    {
      std::lock_guard hold(mutex);
      auto found = handles.find(element);
      if (found == handles.end() || --found->second.refs > 0) return;
      gone = found->second.object;
      by_object.erase(gone);
      handles.erase(found);
      if (stopping) return;  // the process is ending: nothing is given back one by one
    }
    if (!owner.started()) {
      g_object_unref(gone);  // the thread never ran, so nobody else touches it
      return;
    }
    post([gone] { g_object_unref(gone); });
  }

  // Asks the facility's thread (connected first) with the caller's deadline;
  // an answer that comes after the caller gave up ends there, and the
  // elements in it give their references back. A read inside a batch is
  // already on the thread and runs in place; one of a batch that a worker
  // runs on the main loop's facility carries the batch along. A question
  // `about` an element of an application held as stalled answers at once as
  // unavailable (kCannotComplete, or `gave_up`) without asking it.
  template <class T>
  T ask(Deadline deadline, T gave_up, std::function<T()> work, Handle about = 0) {
    if (!start()) return unavailable(std::move(gave_up));
    const std::uint64_t batch = caller_batch();
    T held = gave_up;
    auto asked = [this, about, batch, held = std::move(held), work = std::move(work)]() -> T {
      const bool was_batching = batching;
      if (batch != 0) begin_batch(batch);
      struct Restore {
        State* state;
        bool batching;
        bool restore;
        ~Restore() {
          if (restore) state->batching = batching;
        }
      } restore{this, was_batching, batch != 0};
      std::string bus;
      if (about != 0) {
        AtspiAccessible* object = this->object(about);
        if (object != nullptr) bus = atspi_bus_name(object);
        if (!bus.empty() && stalled(bus)) return stalled_answer(held);
      }
      asking_whole_timeout = false;
      T out = work();
      note_stall(bus, out);
      return out;
    };
    return owner.ask<T>(deadline, std::move(gave_up), std::move(asked));
  }

  // The batch this caller's thread runs reads of now (on the main loop's
  // facility, from another thread), else 0.
  std::uint64_t caller_batch() const;

  Deadline plain_deadline() const { return clock->now() + kPlainWait; }

  // On the facility's thread: the object of a handle, alive until the
  // current task ends (a release on another thread posts its unref behind it).
  AtspiAccessible* object(Handle element) {
    std::lock_guard hold(mutex);
    auto found = handles.find(element);
    return found == handles.end() ? nullptr : found->second.object;
  }

  // On the facility's thread: the caller's element for `taken`, a reference
  // of ours.
  Element hand_out(AtspiAccessible* taken) {
    Handle handle = 0;
    {
      std::lock_guard hold(mutex);
      auto known = by_object.find(taken);
      if (known != by_object.end()) {
        ++handles[known->second].refs;
        g_object_unref(taken);
        handle = known->second;
      } else {
        handle = next_handle++;
        handles[handle] = Entry{taken, 1};
        by_object[taken] = handle;
      }
    }
    return self->adopt(handle);
  }

  // On the facility's thread: bounds each D-Bus call to `object`'s
  // application by its messaging time-out and what is left of `deadline`.
  void bound(AtspiAccessible* object, Deadline deadline) {
    int ms = static_cast<int>(kMessagingTimeout * 1000);
    auto set = timeouts_ms.find(atspi_bus_name(object));
    if (set != timeouts_ms.end()) ms = set->second;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->now()).count();
    asking_whole_timeout = left >= ms;
    ms = static_cast<int>(std::clamp<long long>(std::min<long long>(ms, left), 1, 60'000));
    atspi_set_timeout(ms, ms);
  }

  Answer<std::int32_t> pid_of(AtspiAccessible* object) {
    const auto bus = atspi_bus_name(object);
    if (auto known = pids.find(bus); known != pids.end() && !bus.empty()) return known->second;
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(object, &error);
    if (error != nullptr) return failed(atspi_error(error));
    if (pid == 0) return failed(kInvalidElement);
    if (!bus.empty()) pids[bus] = static_cast<std::int32_t>(pid);
    return static_cast<std::int32_t>(pid);
  }

  Answer<AtspiRole> role_of(AtspiAccessible* object) {
    if (batching && memo_of(object).role) return *memo.role;
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(object, &error);
    if (error != nullptr) return failed(atspi_error(error));
    if (batching) memo_of(object).role = role;
    return role;
  }

  Answer<std::vector<Element>> children(AtspiAccessible* object, std::size_t from, std::size_t count) {
    GError* error = nullptr;
    const gint total = atspi_accessible_get_child_count(object, &error);
    if (error != nullptr) return failed(atspi_error(error));
    std::vector<Element> out;
    const auto available = static_cast<std::size_t>(std::max(total, 0));
    const auto end = from >= available ? from : from + std::min(count, available - from);
    for (std::size_t index = from; index < end && out.size() < static_cast<std::size_t>(kMostChildren); ++index) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(object, static_cast<gint>(index), &error);
      if (error != nullptr) {
        g_error_free(error);
        error = nullptr;
        continue;
      }
      if (child != nullptr) out.push_back(hand_out(child));
    }
    return out;
  }

  Answer<Value> focused_window(AtspiAccessible* application) {
    GError* error = nullptr;
    const gint total = atspi_accessible_get_child_count(application, &error);
    if (error != nullptr) return failed(atspi_error(error));
    for (gint index = 0; index < std::min(total, kMostChildren); ++index) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(application, index, &error);
      if (error != nullptr) {
        g_error_free(error);
        error = nullptr;
        continue;
      }
      glib::Object<AtspiAccessible> window(child);
      if (!window) continue;
      auto role = role_of(window.get());
      if (role && atspi_is_window(*role) && atspi_has_state(window.get(), ATSPI_STATE_ACTIVE)) {
        return Value(hand_out(window.release()));
      }
    }
    return failed(kNoValue);
  }

  // The element with the focus inside the application's active window, found
  // by the window's own search (one question); none when nothing has it.
  Answer<Value> focused_element(AtspiAccessible* application) {
    auto window = focused_window(application);
    if (!window) return window;
    const Element frame_element = std::get<Element>(std::move(*window));
    AtspiAccessible* frame = object(frame_element.handle());
    Answer<Value> out = failed(kNoValue);
    glib::Object<AtspiCollection> collection(frame != nullptr ? atspi_accessible_get_collection_iface(frame) : nullptr);
    if (collection) {
      GArray* wanted = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
      const AtspiStateType focused = ATSPI_STATE_FOCUSED;
      g_array_append_val(wanted, focused);
      glib::Object<AtspiStateSet> states(atspi_state_set_new(wanted));
      g_array_free(wanted, TRUE);
      glib::Object<AtspiMatchRule> rule(atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                     ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                     nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
      GError* error = nullptr;
      GArray* found = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                   1, TRUE, &error);
      if (error != nullptr) {
        out = failed(atspi_error(error));
      } else if (found != nullptr) {
        for (guint index = 0; index < found->len; ++index) {
          AtspiAccessible* match = g_array_index(found, AtspiAccessible*, index);
          if (match == nullptr) continue;
          if (index == 0 && !out)
            out = Value(hand_out(match));
          else
            g_object_unref(match);
        }
      }
      if (found != nullptr) g_array_free(found, TRUE);
    }
    return out;
  }

  Answer<Value> text_value(AtspiAccessible* object) {
    GError* error = nullptr;
    if (glib::Object<AtspiText> text(atspi_accessible_get_text_iface(object)); text) {
      // -1: to the end of the text, in the one question.
      glib::Text read(atspi_text_get_text(text.get(), 0, -1, &error));
      if (error != nullptr) return failed(atspi_error(error));
      return Value(std::string(read ? read.get() : ""));
    }
    if (glib::Object<AtspiValue> value(atspi_accessible_get_value_iface(object)); value) {
      const double current = atspi_value_get_current_value(value.get(), &error);
      if (error != nullptr) return failed(atspi_error(error));
      return Value(current);
    }
    return failed(kNoValue);
  }

  Answer<Value> extents(AtspiAccessible* object, bool position) {
    const auto of = [position](const AtspiRect& rect) {
      return position ? Value(Point{static_cast<double>(rect.x), static_cast<double>(rect.y)})
                      : Value(Size{static_cast<double>(rect.width), static_cast<double>(rect.height)});
    };
    if (batching && memo_of(object).rect) return of(*memo.rect);
    glib::Object<AtspiComponent> component(atspi_accessible_get_component_iface(object));
    if (!component) return failed(kAttributeUnsupported);
    GError* error = nullptr;
    AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
    // On a failed call libatspi still hands back a copy of an empty rectangle.
    if (error != nullptr) {
      if (rect != nullptr) g_boxed_free(ATSPI_TYPE_RECT, rect);
      return failed(atspi_error(error));
    }
    if (rect == nullptr) return failed(kNoValue);
    const AtspiRect read = *rect;
    g_boxed_free(ATSPI_TYPE_RECT, rect);
    if (batching) memo_of(object).rect = read;
    return of(read);
  }

  // The window `object` lies in: the nearest frame, window or dialog above
  // it (itself when it is one); none below an application.
  Answer<Value> window_of(AtspiAccessible* object) {
    glib::Object<AtspiAccessible> at(static_cast<AtspiAccessible*>(g_object_ref(object)));
    for (int level = 0; level < kMostAncestors; ++level) {
      auto role = role_of(at.get());
      if (!role) return std::unexpected(role.error());
      if (atspi_is_window(*role)) {
        return Value(hand_out(at.release()));
      }
      if (*role == ATSPI_ROLE_APPLICATION || *role == ATSPI_ROLE_DESKTOP_FRAME) break;
      GError* error = nullptr;
      glib::Object<AtspiAccessible> parent(atspi_accessible_get_parent(at.get(), &error));
      if (error != nullptr) return failed(atspi_error(error));
      if (!parent) break;
      at = std::move(parent);
    }
    return failed(kNoValue);
  }

  Answer<Value> read(AtspiAccessible* object, std::string_view name) {
    const auto role = role_of(object);
    if (!role) return std::unexpected(role.error());
    if (name == kRole) return Value(std::string(words::ax_role(*role, *role == ATSPI_ROLE_TEXT &&
                                                                          atspi_has_state(object, ATSPI_STATE_MULTI_LINE))));
    // No subroles, and no protected content, on AT-SPI.
    if (name == kSubrole || name == kProtectedContent) return failed(kAttributeUnsupported);
    if (name == kParent) {
      GError* error = nullptr;
      AtspiAccessible* parent = atspi_accessible_get_parent(object, &error);
      if (error != nullptr) return failed(atspi_error(error));
      if (parent == nullptr) return failed(kNoValue);
      glib::Object<AtspiAccessible> held(parent);
      // An application's parent is the desktop, which is no element here.
      auto parent_role = role_of(parent);
      if (!parent_role || *parent_role == ATSPI_ROLE_DESKTOP_FRAME) return failed(kNoValue);
      return Value(hand_out(held.release()));
    }
    // Password text answers nothing beyond its role and parent.
    if (*role == ATSPI_ROLE_PASSWORD_TEXT)
      return name == kChildren ? Answer<Value>(Value(std::vector<Element>{})) : failed(kNoValue);
    if (name == kEnabled) return Value(atspi_has_state(object, ATSPI_STATE_ENABLED));
    if (name == kSelectedTextRange) return text_selection(object);
    if (name == kTitle || name == kDescription) {
      GError* error = nullptr;
      glib::Text text(name == kTitle ? atspi_accessible_get_name(object, &error)
                                : atspi_accessible_get_description(object, &error));
      if (error != nullptr) return failed(atspi_error(error));
      if (!text || *text == '\0') return failed(kNoValue);
      return Value(std::string(text.get()));
    }
    if (name == kValue) return text_value(object);
    if (name == kPosition || name == kSize) return extents(object, name == kPosition);
    if (name == kChildren) {
      auto list = children(object, 0, static_cast<std::size_t>(kMostChildren));
      if (!list) return std::unexpected(list.error());
      return Value(std::move(*list));
    }
    if (name == kWindow) return window_of(object);
    if (name == kFocusedWindow) {
      if (*role != ATSPI_ROLE_APPLICATION) return failed(kAttributeUnsupported);
      return focused_window(object);
    }
    if (name == kFocusedElement) {
      if (*role != ATSPI_ROLE_APPLICATION) return failed(kAttributeUnsupported);
      return focused_element(object);
    }
    return failed(kAttributeUnsupported);
  }

  // Runs `write` on the facility's thread for `element`, unless it is gone or
  // password text (which takes nothing); what it answers.
  support::Status deliver(const Element& element, Deadline deadline,
                          std::function<support::Status(AtspiAccessible*)> write) {
    return ask<support::Status>(deadline, failed(kCannotComplete),
                                [this, element = element.handle(), deadline, write = std::move(write)]() -> support::Status {
      AtspiAccessible* target = object(element);
      if (target == nullptr) return failed(kInvalidElement);
      bound(target, deadline);
      auto role = role_of(target);
      if (!role) return std::unexpected(role.error());
      if (*role == ATSPI_ROLE_PASSWORD_TEXT) return failed(kAttributeUnsupported);
      return write(target);
    }, element.handle());
  }

  // Starts the process's one event listener: success, or why not.
  support::Status listen() {
    auto listening = ask<support::Status>(plain_deadline(), failed(kCannotComplete), [this] {
      ensure_listener();
      return support::ok();
    });
    if (listening) return listening;
    return start() ? listening : failed(kApiDisabled);
  }

  void ensure_listener() {
    if (listener != nullptr) return;
    listener = atspi_event_listener_new(
        [](AtspiEvent* event, void* data) { static_cast<State*>(data)->changed(event); }, this, nullptr);
    for (auto type : words::atspi_event_types())
      atspi_event_listener_register(listener, std::string(type).c_str(), nullptr);
    atspi_event_listener_register(listener, std::string(kDeactivateEvent).c_str(), nullptr);
  }

  void changed(AtspiEvent* event) {
    if (event == nullptr) return;
    const std::string_view type = event->type != nullptr ? event->type : "";
    const auto name = words::ax_notification(type, event->detail1);
    const bool activation = type.starts_with(kActivateEvent) || type.starts_with(kDeactivateEvent);
    std::optional<std::int32_t> source;
    if (name && event->source != nullptr && !stalled(atspi_bus_name(event->source))) {
      bound(event->source, clock->now() + std::chrono::milliseconds(static_cast<int>(kMessagingTimeout * 1000)));
      const auto pid = pid_of(event->source);
      note_stall(atspi_bus_name(event->source), pid);
      if (pid) source = *pid;
    }
    // The element a removal took away, which hears its own destruction.
    AtspiAccessible* removed = nullptr;
    if (type.starts_with("object:children-changed:remove") && G_VALUE_HOLDS_OBJECT(&event->any_data))
      removed = ATSPI_IS_ACCESSIBLE(g_value_get_object(&event->any_data))
                    ? ATSPI_ACCESSIBLE(g_value_get_object(&event->any_data))
                    : nullptr;
    std::vector<std::pair<Heard, std::string>> heard;
    {
      std::lock_guard hold(mutex);
      const auto handle_of = [&](AtspiAccessible* object) {
        auto known = object != nullptr ? by_object.find(object) : by_object.end();
        return known == by_object.end() ? Handle{0} : known->second;
      };
      const Handle from = handle_of(event->source);
      const Handle gone = handle_of(removed);
      bool queued = false;
      for (auto& [id, registration] : observers) {
        std::optional<std::string> hears;
        if (registration.activations) {
          if (activation) hears = std::string(kApplicationActivated);
        } else if (name && source && registration.pid == *source) {
          for (const auto& [element, wanted] : registration.names)
            if (wanted == *name && (element == 0 || (from != 0 && element == from) || (gone != 0 && element == gone)))
              hears = std::string(*name);
        }
        if (!hears) continue;
        if (registration.heard) {
          heard.emplace_back(registration.heard, std::move(*hears));
        } else {
          if (registration.queue.size() < kQueuedNotifications) registration.queue.emplace_back(std::move(*hears));
          queued = true;
        }
      }
      if (queued) arrived.notify_all();
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
    for (const auto& [to, what] : heard) to(what);
  }

  // The selection of `object`'s text (the caret when nothing is selected),
  // in UTF-16 code units of its text.
  Answer<Value> text_selection(AtspiAccessible* object) {
    glib::Object<AtspiText> text(atspi_accessible_get_text_iface(object));
    if (!text) return failed(kAttributeUnsupported);
    GError* error = nullptr;
    glib::Text contents(atspi_text_get_text(text.get(), 0, -1, &error));
    if (error != nullptr) return failed(atspi_error(error));
    const std::string_view whole = contents ? contents.get() : "";
    gint start = atspi_text_get_caret_offset(text.get(), &error);
    if (error != nullptr) return failed(atspi_error(error));
    gint end = start;
    const gint selections = atspi_text_get_n_selections(text.get(), &error);
    if (error != nullptr) return failed(atspi_error(error));
    if (selections > 0) {
      AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error);
      if (error != nullptr) {
        g_free(range);
        return failed(atspi_error(error));
      }
      if (range != nullptr) {
        start = std::min(range->start_offset, range->end_offset);
        end = std::max(range->start_offset, range->end_offset);
        g_free(range);
      }
    }
    const auto location = utf16_offset(whole, start);
    const auto stop = utf16_offset(whole, end);
    if (!location || !stop) return failed(kNoValue);
    return Value(TextRange{*location, *stop - *location});
  }

  support::Status set_text_selection(AtspiAccessible* object, TextRange range) {
    glib::Object<AtspiText> text(atspi_accessible_get_text_iface(object));
    if (!text) return failed(kAttributeUnsupported);
    if (range.location < 0 || range.length < 0) return failed(kIllegalArgument);
    GError* error = nullptr;
    glib::Text contents(atspi_text_get_text(text.get(), 0, -1, &error));
    if (error != nullptr) return failed(atspi_error(error));
    const std::string_view whole = contents ? contents.get() : "";
    const auto start = character_offset(whole, range.location);
    const auto end = character_offset(whole, range.location + range.length);
    if (!start || !end) return failed(kIllegalArgument);
    gboolean done = FALSE;
    if (*start == *end) {
      done = atspi_text_set_caret_offset(text.get(), static_cast<gint>(*start), &error);
    } else {
      const gint selections = atspi_text_get_n_selections(text.get(), &error);
      if (error != nullptr) return failed(atspi_error(error));
      done = selections > 0 ? atspi_text_set_selection(text.get(), 0, static_cast<gint>(*start),
                                                       static_cast<gint>(*end), &error)
                            : atspi_text_add_selection(text.get(), static_cast<gint>(*start),
                                                       static_cast<gint>(*end), &error);
    }
    if (error != nullptr) return failed(atspi_error(error));
    return done ? support::ok() : support::Status(failed(kFailure));
  }
};

namespace {

// The batch a worker runs on the main loop's facility: its reads, asked one
// by one from the worker's thread, carry it to the main thread.
struct CallerBatch {
  const AtspiAccessibility::State* state = nullptr;
  std::uint64_t batch = 0;
};
thread_local CallerBatch caller_batch_now;

}  // namespace

std::uint64_t AtspiAccessibility::State::caller_batch() const {
  return caller_batch_now.state == this ? caller_batch_now.batch : 0;
}

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<support::Clock> clock, AtspiHome home)
    : state_(std::make_shared<State>(std::move(clock), this, home)) {}

AtspiAccessibility::~AtspiAccessibility() { state_->stop(); }

void AtspiAccessibility::stop() { state_->stop(); }

support::Status AtspiAccessibility::available() { return state_->start(); }

bool AtspiAccessibility::trusted() { return state_->start().has_value(); }

std::optional<Element> AtspiAccessibility::application(std::int32_t pid) {
  auto* state = state_.get();
  return state->ask<std::optional<Element>>(state->plain_deadline(), std::nullopt,
                                            [state, pid, deadline = state->plain_deadline()]() -> std::optional<Element> {
    glib::Object<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return std::nullopt;
    GError* error = nullptr;
    const gint total = atspi_accessible_get_child_count(desktop.get(), &error);
    if (error != nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
    for (gint index = 0; index < total; ++index) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(desktop.get(), index, &error);
      if (error != nullptr) {
        g_error_free(error);
        error = nullptr;
        continue;
      }
      glib::Object<AtspiAccessible> app(child);
      if (!app) continue;
      // A stalled application is named only by the process it was known by.
      const auto bus = atspi_bus_name(child);
      if (!bus.empty() && state->stalled(bus) && !state->pids.contains(bus)) continue;
      state->bound(child, deadline);
      auto owner = state->pid_of(child);
      state->note_stall(bus, owner);
      if (owner && *owner == pid) {
        return state->hand_out(app.release());
      }
    }
    return std::nullopt;
  });
}

support::Status AtspiAccessibility::set_messaging_timeout(const Element& element, double seconds) {
  auto* state = state_.get();
  if (!(seconds > 0) || seconds > 60) return failed(kIllegalArgument);
  return state->ask<support::Status>(state->plain_deadline(), failed(kCannotComplete),
                                     [state, element = element.handle(), seconds]() -> support::Status {
    AtspiAccessible* object = state->object(element);
    if (object == nullptr) return failed(kInvalidElement);
    state->timeouts_ms[atspi_bus_name(object)] = std::max(1, static_cast<int>(seconds * 1000 + 0.5));
    return support::ok();
  });
}

void AtspiAccessibility::retain(std::uint64_t handle) { state_->keep(handle); }

void AtspiAccessibility::release(std::uint64_t handle) { state_->drop(handle); }

bool AtspiAccessibility::is_element(const Element& element) {
  std::lock_guard hold(state_->mutex);
  return state_->handles.contains(element.handle());
}

Answer<std::int32_t> AtspiAccessibility::pid(const Element& element) {
  auto* state = state_.get();
  const auto deadline = state->plain_deadline();
  return state->ask<Answer<std::int32_t>>(deadline, failed(kCannotComplete),
                                          [state, element = element.handle(), deadline]() -> Answer<std::int32_t> {
    AtspiAccessible* object = state->object(element);
    if (object == nullptr) return failed(kInvalidElement);
    state->bound(object, deadline);
    return state->pid_of(object);
  }, element.handle());
}

Answer<Value> AtspiAccessibility::attribute(const Element& element, std::string_view name, Deadline deadline) {
  auto* state = state_.get();
  return state->ask<Answer<Value>>(deadline, failed(kCannotComplete),
                                   [state, element = element.handle(), name = std::string(name), deadline]() -> Answer<Value> {
    AtspiAccessible* object = state->object(element);
    if (object == nullptr) return failed(kInvalidElement);
    state->bound(object, deadline);
    return state->read(object, name);
  }, element.handle());
}

void AtspiAccessibility::together(const std::function<void()>& reads, Deadline deadline) {
  auto* state = state_.get();
  if (!state->start()) {
    reads();
    return;
  }
  // On the facility's thread (a batch already, or a caller on the main loop's
  // thread) the reads run in place, as one batch unless inside one.
  if (state->on_thread()) {
    if (state->batching) {
      reads();
      return;
    }
    state->begin_batch(state->next_batch++);
    reads();
    state->end_batch();
    return;
  }
  // A worker's batch on the main loop: each read is one question to the main
  // thread, so the main loop's other work runs between two reads; the batch
  // still reads each element's role and extents once.
  if (state->hosted()) {
    if (caller_batch_now.state == state) {
      reads();
      return;
    }
    const std::uint64_t batch = state->next_batch++;
    caller_batch_now = {state, batch};
    struct End {
      AtspiAccessibility::State* state;
      std::uint64_t batch;
      ~End() {
        caller_batch_now = {};
        state->post([state = state, batch = batch] { state->ended_batch(batch); });
      }
    } end{state, batch};
    reads();
    return;
  }
  struct Run {
    std::mutex mutex;
    std::condition_variable finished;
    bool started = false;
    bool done = false;
    bool abandoned = false;
  };
  auto run = std::make_shared<Run>();
  // `reads` is the caller's: it runs on the facility's thread only while the
  // caller waits here for it.
  state->post([state, run, &reads] {
    {
      std::lock_guard hold(run->mutex);
      if (run->abandoned) return;
      run->started = true;
    }
    state->begin_batch(state->next_batch++);
    reads();
    state->end_batch();
    {
      std::lock_guard hold(run->mutex);
      run->done = true;
    }
    run->finished.notify_all();
  });
  const auto left = std::min<std::chrono::nanoseconds>(
      std::max<std::chrono::nanoseconds>(deadline - state->clock->now(), std::chrono::nanoseconds{0}), kPlainWait);
  std::unique_lock hold(run->mutex);
  if (run->finished.wait_for(hold, left + kGrace, [&] { return run->done; })) return;
  // Begun: each of its reads keeps the deadline, so it ends soon.
  if (run->started) {
    run->finished.wait(hold, [&] { return run->done; });
    return;
  }
  // The thread is held up elsewhere: the reads ask one by one from here.
  run->abandoned = true;
  hold.unlock();
  reads();
}

Answer<std::vector<Element>> AtspiAccessibility::values(const Element& element, std::string_view name, std::size_t from,
                                                        std::size_t count, Deadline deadline) {
  auto* state = state_.get();
  if (name != kChildren) return failed(kAttributeUnsupported);
  return state->ask<Answer<std::vector<Element>>>(
      deadline, failed(kCannotComplete), [state, element = element.handle(), from, count, deadline]() -> Answer<std::vector<Element>> {
        AtspiAccessible* object = state->object(element);
        if (object == nullptr) return failed(kInvalidElement);
        state->bound(object, deadline);
        auto role = state->role_of(object);
        if (!role) return std::unexpected(role.error());
        if (*role == ATSPI_ROLE_PASSWORD_TEXT) return std::vector<Element>{};
        return state->children(object, from, count);
      }, element.handle());
}

Answer<bool> AtspiAccessibility::settable(const Element& element, std::string_view name, Deadline deadline) {
  auto* state = state_.get();
  if (name != kValue && name != kSelectedTextRange) return false;
  const bool selection = name == kSelectedTextRange;
  return state->ask<Answer<bool>>(deadline, failed(kCannotComplete),
                                  [state, element = element.handle(), deadline, selection]() -> Answer<bool> {
    AtspiAccessible* object = state->object(element);
    if (object == nullptr) return failed(kInvalidElement);
    state->bound(object, deadline);
    auto role = state->role_of(object);
    if (!role) return std::unexpected(role.error());
    if (*role == ATSPI_ROLE_PASSWORD_TEXT) return false;
    // Any text places its caret; only editable text takes a new value.
    if (selection) return glib::Object<AtspiText>(atspi_accessible_get_text_iface(object)).get() != nullptr;
    glib::Object<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object));
    return editable && atspi_has_state(object, ATSPI_STATE_EDITABLE);
  }, element.handle());
}

Answer<std::vector<std::string>> AtspiAccessibility::actions(const Element& element, Deadline deadline) {
  auto* state = state_.get();
  return state->ask<Answer<std::vector<std::string>>>(
      deadline, failed(kCannotComplete), [state, element = element.handle(), deadline]() -> Answer<std::vector<std::string>> {
        AtspiAccessible* object = state->object(element);
        if (object == nullptr) return failed(kInvalidElement);
        state->bound(object, deadline);
        auto role = state->role_of(object);
        if (!role) return std::unexpected(role.error());
        if (*role == ATSPI_ROLE_PASSWORD_TEXT) return std::vector<std::string>{};
        glib::Object<AtspiAction> action(atspi_accessible_get_action_iface(object));
        if (!action) return std::vector<std::string>{};
        GError* error = nullptr;
        const gint count = atspi_action_get_n_actions(action.get(), &error);
        if (error != nullptr) return failed(atspi_error(error));
        std::vector<std::string> out;
        for (gint index = 0; index < count; ++index) {
          glib::Text name(atspi_action_get_action_name(action.get(), index, &error));
          if (error != nullptr) return failed(atspi_error(error));
          if (!name || *name == '\0') continue;
          auto ax = words::ax_action(name.get());
          if (std::find(out.begin(), out.end(), ax) == out.end()) out.push_back(std::move(ax));
        }
        return out;
      }, element.handle());
}

support::Status AtspiAccessibility::perform(const Element& element, std::string_view action, Deadline deadline) {
  auto* state = state_.get();
  return state->ask<support::Status>(deadline, failed(kCannotComplete),
                                     [state, element = element.handle(), action = std::string(action),
                                      deadline]() -> support::Status {
    AtspiAccessible* object = state->object(element);
    if (object == nullptr) return failed(kInvalidElement);
    state->bound(object, deadline);
    glib::Object<AtspiAction> actions(atspi_accessible_get_action_iface(object));
    if (!actions) return failed(kActionUnsupported);
    GError* error = nullptr;
    const gint count = atspi_action_get_n_actions(actions.get(), &error);
    if (error != nullptr) return failed(atspi_error(error));
    for (gint index = 0; index < count; ++index) {
      glib::Text name(atspi_action_get_action_name(actions.get(), index, &error));
      if (error != nullptr) return failed(atspi_error(error));
      if (!name || !words::names_action(action, name.get())) continue;
      const gboolean done = atspi_action_do_action(actions.get(), index, &error);
      if (error != nullptr) return failed(atspi_error(error));
      return done ? support::ok() : support::Status(failed(kFailure));
    }
    return failed(kActionUnsupported);
  }, element.handle());
}

support::Status AtspiAccessibility::set_value(const Element& element, std::string_view name, std::string_view text,
                                              Deadline deadline) {
  auto* state = state_.get();
  if (name != kValue) return failed(kAttributeUnsupported);
  return state->deliver(element, deadline, [text = std::string(text)](AtspiAccessible* object) -> support::Status {
    glib::Object<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object));
    if (!editable || !atspi_has_state(object, ATSPI_STATE_EDITABLE)) return failed(kAttributeUnsupported);
    GError* error = nullptr;
    const gboolean done = atspi_editable_text_set_text_contents(editable.get(), text.c_str(), &error);
    if (error != nullptr) return failed(atspi_error(error));
    return done ? support::ok() : support::Status(failed(kFailure));
  });
}

support::Status AtspiAccessibility::set_range(const Element& element, std::string_view name, TextRange range,
                                              Deadline deadline) {
  auto* state = state_.get();
  if (name != kSelectedTextRange) return failed(kAttributeUnsupported);
  return state->deliver(element, deadline,
                        [state, range](AtspiAccessible* object) { return state->set_text_selection(object, range); });
}

Answer<Observer> AtspiAccessibility::observer(std::int32_t pid) {
  auto* state = state_.get();
  if (pid <= 0) return failed(kIllegalArgument);
  TRY_STATUS(state->listen());
  std::lock_guard hold(state->mutex);
  const Observer id = state->next_observer++;
  state->observers[id].pid = pid;
  return id;
}

support::Status AtspiAccessibility::add_notification(Observer observer, const Element& element,
                                                     std::string_view name) {
  if (!vocabulary::known_notification(name)) return failed(kNotificationUnsupported);
  std::int32_t wanted = 0;
  {
    std::lock_guard hold(state_->mutex);
    auto found = state_->observers.find(observer);
    if (found == state_->observers.end()) return failed(kInvalidObserver);
    wanted = found->second.pid;
  }
  const auto owner = TRY(pid(element));
  if (owner != wanted) return failed(kIllegalArgument);
  std::lock_guard hold(state_->mutex);
  // The application element (its bus's root object, known without asking)
  // hears its whole tree.
  const auto entry = state_->handles.find(element.handle());
  if (entry == state_->handles.end()) return failed(kInvalidElement);
  const char* path = ATSPI_OBJECT(entry->second.object)->path;
  const Handle from = path != nullptr && std::string_view(path) == ATSPI_DBUS_PATH_ROOT ? Handle{0} : element.handle();
  auto found = state_->observers.find(observer);
  if (found == state_->observers.end()) return failed(kInvalidObserver);
  found->second.names.emplace(from, std::string(name));
  return support::ok();
}

support::Status AtspiAccessibility::watch(Observer observer, Heard heard) {
  if (!heard) return failed(kIllegalArgument);
  std::deque<std::string> waiting;
  {
    std::lock_guard hold(state_->mutex);
    auto found = state_->observers.find(observer);
    if (found == state_->observers.end()) return failed(kInvalidObserver);
    found->second.heard = heard;
    std::swap(waiting, found->second.queue);
  }
  for (const auto& name : waiting) heard(name);
  return support::ok();
}

Answer<Observer> AtspiAccessibility::activations(Heard heard) {
  auto* state = state_.get();
  if (!heard) return failed(kIllegalArgument);
  TRY_STATUS(state->listen());
  std::lock_guard hold(state->mutex);
  const Observer id = state->next_observer++;
  auto& registration = state->observers[id];
  registration.activations = true;
  registration.heard = std::move(heard);
  return id;
}

std::optional<std::string> AtspiAccessibility::next_notification(Observer observer, Deadline until) {
  std::unique_lock hold(state_->mutex);
  const auto left = std::max<std::chrono::nanoseconds>(until - state_->clock->now(), std::chrono::nanoseconds{0});
  const auto ready = [&] {
    auto found = state_->observers.find(observer);
    return found == state_->observers.end() || !found->second.queue.empty();
  };
  state_->arrived.wait_for(hold, left, ready);
  auto found = state_->observers.find(observer);
  if (found == state_->observers.end() || found->second.queue.empty()) return std::nullopt;
  std::string name = std::move(found->second.queue.front());
  found->second.queue.pop_front();
  return name;
}

void AtspiAccessibility::close(Observer observer) {
  std::lock_guard hold(state_->mutex);
  state_->observers.erase(observer);
  state_->arrived.notify_all();
}

namespace {

// libatspi is one per process: so is its facility, kept to the process's end
// and made once, on the main loop or on a thread of its own.
struct ProcessFacility {
  std::mutex mutex;
  std::shared_ptr<Accessibility> facility;
  AtspiHome home = AtspiHome::own_thread;
};

ProcessFacility& process_facility() {
  static auto* shared = new ProcessFacility;
  return *shared;
}

std::shared_ptr<Accessibility> make_process_facility(ProcessFacility& process, AtspiHome home) {
  process.home = home;
  process.facility = std::make_shared<AtspiAccessibility>(support::Clock::system(), home);
  return process.facility;
}

}  // namespace

std::shared_ptr<Accessibility> linux_accessibility() {
  auto& process = process_facility();
  std::lock_guard hold(process.mutex);
  return process.facility ? process.facility : make_process_facility(process, AtspiHome::own_thread);
}

support::Status use_main_loop() {
  auto& process = process_facility();
  std::lock_guard hold(process.mutex);
  if (!process.facility) {
    make_process_facility(process, AtspiHome::main_loop);
    return support::ok();
  }
  if (process.home == AtspiHome::main_loop) return support::ok();
  return support::fail("the accessibility facility was made on a thread of its own before the main loop took libatspi");
}

}  // namespace platform::accessibility
