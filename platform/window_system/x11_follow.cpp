#include "platform/window_system/x11_follow.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/window_system/x11_desktop.hpp"
#include "platform/x11/connection.hpp"
#include "support/fd.hpp"

// Xlib's macros (Status, None, Bool) come last and stay in this source: it
// builds outside the unity batches.
#include <X11/Xlib.h>

namespace platform::window_system::x11_follow {

namespace {

// The most windows between a followed window and the root.
constexpr int kFrameDepthLimit = 16;
constexpr long kFollowedEvents = StructureNotifyMask | PropertyChangeMask;

// A follow's side of the state: cleared (dead) when its connection broke.
struct Liveness {
  std::atomic<bool> following{true};
};

}  // namespace

struct Follower::State {
  struct Followed {
    ::Window window = 0;
    std::vector<::Window> chain;  // the window, then the windows it sits in, below the root
    std::function<void()> changed;
    std::shared_ptr<Liveness> liveness;
  };
  struct Request {
    enum class Kind { add, release } kind = Kind::add;
    std::uint64_t id = 0;
    ::Window window = 0;
    std::vector<::Window> released;  // a dropped follow's chain
  };

  std::string display_name;
  support::UniqueFd wake;

  std::mutex lock;  // guards everything below it up to `thread`
  std::condition_variable answered;
  std::deque<Request> requests;
  std::map<std::uint64_t, std::optional<bool>> outcomes;  // add requests: whether the window is followed
  std::map<std::uint64_t, Followed> follows;
  std::uint64_t next_id = 1;
  bool stopping = false;
  std::thread thread;

  // Held while a follow's `changed` runs and while a follow is dropped.
  std::mutex call_lock;

  // Owned by the thread: the kept connection, and its display while it holds.
  std::optional<platform::x11::Connection> connection;
  Display* display = nullptr;
  // The properties the window list reads (x11::looked_properties): a change
  // of any other (the time of the last press, say) changes nothing it answers.
  std::vector<std::uint64_t> looked;

  void poke() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // Runs `body` in an error section that ignores the errors of its requests
  // (a window gone meanwhile); false when the connection broke meanwhile (it
  // is then given up).
  template <class Body>
  bool x_section(Body&& body) {
    platform::x11::ErrorSection section(display);
    body();
    (void)section.sync();
    return !section.broken() && !connection->broken();
  }

  bool open() {
    if (display != nullptr) return true;
    if (!connection) connection.emplace(display_name);
    const auto opened = connection->open();
    display = opened ? *opened : nullptr;
    if (display != nullptr && !x_section([&] { looked = x11::looked_properties(display); })) display = nullptr;
    return display != nullptr;
  }

  // The window and the windows it sits in, below the root; empty when the
  // window does not exist. Called inside an x section.
  void chain_of(::Window window, std::vector<::Window>& chain) {
    chain.clear();
    ::Window at = window;
    for (int depth = 0; depth < kFrameDepthLimit; ++depth) {
      ::Window root = 0;
      ::Window parent = 0;
      ::Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display, at, &root, &parent, &children, &count) == 0) break;
      if (children != nullptr) XFree(children);
      chain.push_back(at);
      if (parent == 0 || parent == root) break;
      at = parent;
    }
  }

  bool used_elsewhere(::Window window) {
    for (const auto& [id, followed] : follows)
      if (std::find(followed.chain.begin(), followed.chain.end(), window) != followed.chain.end()) return true;
    return false;
  }

  void handle(const Request& request) {
    if (request.kind == Request::Kind::release) {
      if (display == nullptr) return;
      std::vector<::Window> unused;
      {
        std::lock_guard hold(lock);
        for (const auto window : request.released)
          if (!used_elsewhere(window)) unused.push_back(window);
      }
      if (!x_section([&] {
            for (const auto window : unused) XSelectInput(display, window, NoEventMask);
          }))
        broken();
      return;
    }
    bool followed = false;
    if (open()) {
      std::vector<::Window> chain;
      chain.reserve(kFrameDepthLimit);
      const bool alive = x_section([&] {
        chain_of(request.window, chain);
        for (const auto window : chain) XSelectInput(display, window, kFollowedEvents);
        XSync(display, False);
      });
      if (!alive) {
        broken();
      } else if (!chain.empty()) {
        std::lock_guard hold(lock);
        if (auto found = follows.find(request.id); found != follows.end()) {
          found->second.chain = std::move(chain);
          followed = true;
        }
      }
    }
    std::lock_guard hold(lock);
    if (follows.count(request.id) == 0) return;  // given up and dropped meanwhile
    outcomes[request.id] = followed;
    answered.notify_all();
  }

  // The connection broke: every follow is told once and ends.
  void broken() {
    display = nullptr;  // the next follow opens another connection
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard hold(lock);
      for (auto& [id, followed] : follows) {
        followed.liveness->following = false;
        followed.chain.clear();
        ids.push_back(id);
      }
    }
    call(ids);
  }

  void call(const std::vector<std::uint64_t>& ids) {
    std::lock_guard calling(call_lock);
    for (const auto id : ids) {
      std::function<void()> changed;
      {
        std::lock_guard hold(lock);
        const auto found = follows.find(id);
        if (found == follows.end()) continue;
        changed = found->second.changed;
      }
      if (changed) changed();
    }
  }

  // The events queued on the connection; the follows they concern.
  void read_events() {
    std::vector<XEvent> events;
    const bool alive = x_section([&] {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        events.push_back(event);
      }
    });
    if (!alive) {
      broken();
      return;
    }
    std::vector<std::uint64_t> touched;
    std::vector<std::uint64_t> reparented;
    {
      std::lock_guard hold(lock);
      for (const auto& event : events) {
        switch (event.type) {
          case ConfigureNotify:
          case UnmapNotify:
          case DestroyNotify:
          case ReparentNotify:
            break;
          case PropertyNotify:
            if (std::find(looked.begin(), looked.end(), event.xproperty.atom) == looked.end()) continue;
            break;
          default:
            continue;
        }
        const ::Window window = event.xany.window;
        for (const auto& [id, followed] : follows) {
          if (std::find(followed.chain.begin(), followed.chain.end(), window) == followed.chain.end()) continue;
          touched.push_back(id);
          if (event.type == ReparentNotify && event.xreparent.window == followed.window) reparented.push_back(id);
        }
      }
    }
    for (const auto id : reparented) {
      std::vector<::Window> chain;
      chain.reserve(kFrameDepthLimit);
      ::Window window = 0;
      {
        std::lock_guard hold(lock);
        const auto found = follows.find(id);
        if (found == follows.end()) continue;
        window = found->second.window;
      }
      if (!x_section([&] {
            chain_of(window, chain);
            for (const auto frame : chain) XSelectInput(display, frame, kFollowedEvents);
          })) {
        broken();
        return;
      }
      std::lock_guard hold(lock);
      if (auto found = follows.find(id); found != follows.end()) found->second.chain = std::move(chain);
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    call(touched);
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{wake.get(), POLLIN, 0}, {display != nullptr ? ConnectionNumber(display) : -1, POLLIN, 0}};
      // A sync of the last pass may have read events into Xlib's own queue,
      // where no poll of the socket sees them: then only look, do not wait.
      const bool queued = display != nullptr && XQLength(display) > 0;
      if (::poll(fds, 2, queued ? 0 : -1) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
      }
      std::deque<Request> taken;
      {
        std::lock_guard hold(lock);
        if (stopping) break;
        taken.swap(requests);
      }
      for (const auto& request : taken) handle(request);
      if (display != nullptr) read_events();
    }
    display = nullptr;
    connection.reset();  // closed unless it broke
  }
};

namespace {

class X11WindowFollow final : public WindowFollow {
 public:
  X11WindowFollow(std::shared_ptr<Follower::State> state, std::uint64_t id, ::Window window,
                  std::shared_ptr<Liveness> liveness)
      : state_(std::move(state)), id_(id), window_(window), liveness_(std::move(liveness)) {}

  ~X11WindowFollow() override {
    {
      std::lock_guard calling(state_->call_lock);
      std::lock_guard hold(state_->lock);
      state_->outcomes.erase(id_);
      if (auto found = state_->follows.find(id_); found != state_->follows.end()) {
        state_->requests.push_back(
            {Follower::State::Request::Kind::release, id_, window_, std::move(found->second.chain)});
        state_->follows.erase(found);
      }
    }
    state_->poke();
  }

  bool following() const override { return liveness_->following.load(); }

 private:
  std::shared_ptr<Follower::State> state_;
  std::uint64_t id_;
  ::Window window_;
  std::shared_ptr<Liveness> liveness_;
};

}  // namespace

Follower::Follower(std::string display) : state_(std::make_shared<State>()) {
  state_->display_name = std::move(display);
  state_->wake = support::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

Follower::~Follower() {
  {
    std::lock_guard hold(state_->lock);
    state_->stopping = true;
  }
  if (state_->thread.joinable()) {
    state_->poke();
    state_->thread.join();
  }
}

std::unique_ptr<WindowFollow> Follower::follow(std::uint64_t window, std::function<void()> changed,
                                               std::chrono::milliseconds limit) {
  if (window == 0 || window > 0xFFFFFFFFu || state_->wake.get() < 0) return nullptr;
  auto liveness = std::make_shared<Liveness>();
  std::uint64_t id = 0;
  {
    std::lock_guard hold(state_->lock);
    if (!state_->thread.joinable()) state_->thread = std::thread([state = state_.get()] { state->run(); });
    id = state_->next_id++;
    state_->follows[id] = {static_cast<::Window>(window), {}, std::move(changed), liveness};
    state_->requests.push_back({State::Request::Kind::add, id, static_cast<::Window>(window), {}});
  }
  state_->poke();
  auto handle = std::make_unique<X11WindowFollow>(state_, id, static_cast<::Window>(window), liveness);
  std::unique_lock hold(state_->lock);
  const bool done = state_->answered.wait_for(hold, limit, [&] { return state_->outcomes.count(id) > 0; });
  const bool followed = done && state_->outcomes[id].value_or(false);
  state_->outcomes.erase(id);
  hold.unlock();
  if (!followed) return nullptr;  // the handle's end takes the follow back
  return handle;
}

}  // namespace platform::window_system::x11_follow
