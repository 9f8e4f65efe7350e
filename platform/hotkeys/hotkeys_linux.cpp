/*
 * Takes global hot keys through X11 key grabs and follows the modifier keys through XInput 2 raw
 * events. The first call that needs the display opens one connection and starts a reader thread.
 * That thread turns X events into jobs and passes them to `post_`, and the jobs call the handlers
 * and watchers. Calls from other threads use the same connection under `mutex_`, then wake the
 * reader where their requests may have left events in Xlib's queue.
 */
#include "platform/hotkeys/hotkeys_linux.hpp"
// Before Xlib, whose macros (Status, Bool) would rewrite them.
#include "platform/x11/client_owner.hpp"
#include "platform/x11/connection.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform::hotkeys {

namespace {

// A key outside this list gives NoSymbol, which register_key() reports as a failure and key_down()
// as not down.
KeySym keysym_of(std::uint32_t key) {
  switch (key) {
    case kKeySpace: return XK_space;
    case kKeyD: return XK_d;
    case kKey2: return XK_2;
    case kKeyLeftCommand: return XK_Super_L;
    case kKeyRightCommand: return XK_Super_R;
    default: return NoSymbol;
  }
}

// The modifiers that tell combinations apart; Caps Lock and Num Lock are masked away. Super+D with
// Num Lock on arrives as 0x50 (Mod4Mask 0x40, Mod2Mask 0x10), and 0x50 & 0x4D leaves 0x40, the
// registered value.
constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// For example kCommand | kShift (0x0300) becomes Mod4Mask | ShiftMask (0x41).
unsigned x_modifiers(std::uint32_t modifiers) {
  unsigned out = 0;
  if (modifiers & kCommand) out |= Mod4Mask;
  if (modifiers & kShift) out |= ShiftMask;
  if (modifiers & kOption) out |= Mod1Mask;
  if (modifiers & kControl) out |= ControlMask;
  return out;
}

std::uint64_t flags_of(unsigned state) {
  std::uint64_t out = 0;
  if (state & ShiftMask) out |= kShiftFlag;
  if (state & ControlMask) out |= kControlFlag;
  if (state & Mod1Mask) out |= kOptionFlag;
  if (state & Mod4Mask) out |= kCommandFlag;
  return out;
}

// The Caps Lock and Num Lock variants every grab is made in.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Two locks split the state: `mutex_` covers the X connection and what is read from it,
// `chain_mutex_` the callbacks. No method holds both at once, so there is no lock order to keep,
// and a change must not introduce a nesting unawares.
class LinuxHotKeys final : public HotKeys, public std::enable_shared_from_this<LinuxHotKeys> {
 public:
  explicit LinuxHotKeys(Post post) : post_(std::move(post)), connection_(std::string()) {}

  ~LinuxHotKeys() override {
    if (reader_.joinable()) {
      // The flag is set before the wake so that the woken reader sees it. The join comes before
      // the pipe is closed and the members end, as the reader uses both.
      stop_.store(true);
      wake();
      reader_.join();
    }
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  support::Result<Ref> install(Handler handler) override {
    if (auto open = ensure_open(); !open) return support::fail(open.error());
    std::lock_guard lock(chain_mutex_);
    const Ref ref = next_++;
    handlers_.emplace_back(ref, std::move(handler));
    return ref;
  }

  void remove(Ref handler) override {
    std::lock_guard lock(chain_mutex_);
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == handler; });
  }

  support::Result<Ref> register_key(Combination combination, HotKeyId id) override {
    if (auto open = ensure_open(); !open) return support::fail(open.error());
    const KeySym symbol = keysym_of(combination.key);
    std::unique_lock lock(mutex_);
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display_, symbol);
    if (code == 0) return support::fail("the key has no place on this keyboard");
    const unsigned modifiers = x_modifiers(combination.modifiers);
    // The server does not refuse a second grab by the same client, so a duplicate within this
    // object has to be found here.
    for (const auto& [ref, key] : keys_)
      if (key.code == code && key.modifiers == modifiers) return support::fail("the combination is taken");
    bool refused = false;
    {
      platform::x11::ErrorSection section(display_);
      // A grab matches the modifier state exactly, so one made for Super+D alone would stay silent
      // with Num Lock on; hence one grab for each lock variant. XGrabKey itself returns no
      // verdict: a refusal comes back later as an X error, which the sync waits for.
      const Window root = DefaultRootWindow(display_);
      for (const unsigned variant : kLockVariants)
        XGrabKey(display_, code, modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
      refused = !section.sync();
      if (refused) {
        // Drop the variants that were had, so the other client keeps the whole combination.
        for (const unsigned variant : kLockVariants) XUngrabKey(display_, code, modifiers | variant, root);
      }
    }
    lock.unlock();
    wake();
    if (refused || connection_.broken()) return support::fail("the combination is taken");
    std::lock_guard again(mutex_);
    const Ref ref = next_key_++;
    keys_.emplace(ref, Key{code, modifiers, id});
    return ref;
  }

  void unregister_key(Ref ref) override {
    {
      std::lock_guard lock(mutex_);
      const auto found = keys_.find(ref);
      // An unknown or already released Ref is ignored, so unregistering twice does no harm.
      if (found == keys_.end() || !display_) return;
      const Key key = found->second;
      keys_.erase(found);
      platform::x11::ErrorSection section(display_);
      for (const unsigned variant : kLockVariants)
        XUngrabKey(display_, key.code, key.modifiers | variant, DefaultRootWindow(display_));
    }
    wake();
  }

  support::Result<Ref> watch_command_keys(Watcher watcher) override {
    if (auto open = ensure_open(); !open) return support::fail(open.error());
    {
      std::lock_guard lock(mutex_);
      // The raw events are selected once for all watchers. The flag is set last, so an attempt
      // that failed is made again by the next call.
      if (!raw_selected_) {
        int event = 0, error = 0;
        if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error))
          return support::fail("the X display has no XInput extension");
        int major = 2, minor = 2;
        if (XIQueryVersion(display_, &major, &minor) != Success) return support::fail("the X display has no XInput 2");
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        // Selecting events has no reply to wait for, so without the flush the request could sit in
        // Xlib's output buffer.
        XFlush(display_);
        for (const auto symbol : {XK_Super_L, XK_Super_R, XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R,
                                  XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R, XK_ISO_Level3_Shift}) {
          // Keycodes are resolved now, so that the reader needs just a map lookup for each event.
          // Where two symbols share a keycode the later one in the list wins: Alt_L and Meta_L on
          // one key are stored as Meta_L, and both count as kOptionFlag.
          const KeyCode code = XKeysymToKeycode(display_, symbol);
          if (code != 0) modifier_keys_[code] = symbol;
        }
        raw_selected_ = true;
      }
    }
    wake();
    std::lock_guard lock(chain_mutex_);
    const Ref ref = next_++;
    watchers_.emplace(ref, std::move(watcher));
    return ref;
  }

  void unwatch(Ref watcher) override {
    std::lock_guard lock(chain_mutex_);
    watchers_.erase(watcher);
  }

  std::uint64_t flags() override {
    if (!ensure_open()) return 0;
    std::lock_guard lock(mutex_);
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned state = 0;
    // Used for its last result: the state mask holds the modifiers along with the pointer buttons,
    // and flags_of() drops the bits it does not know.
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &state);
    return flags_of(state);
  }

  bool key_down(std::uint32_t key) override {
    if (!ensure_open()) return false;
    const KeySym symbol = keysym_of(key);
    std::lock_guard lock(mutex_);
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display_, symbol);
    if (code == 0) return false;
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    // The server answers with one bit for each keycode: keycode 38 is bit 6 of byte 4.
    return (keys[code / 8] >> (code % 8)) & 1;
  }

 private:
  struct Key {
    KeyCode code;
    unsigned modifiers;
    HotKeyId id;
  };

  support::Result<void> ensure_open() {  // (Status is an Xlib macro here)
    std::lock_guard lock(mutex_);
    if (connection_.broken()) return support::fail("the connection to the X display broke");
    if (display_) return {};
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return support::fail("no pipe for the hot-key reader");
    // Opened once: a connection that breaks is not opened again (its grabs are gone).
    auto opened = connection_.open();
    if (!opened) return support::fail("no X display to take hot keys on");
    display_ = *opened;
    {
      platform::x11::ErrorSection section(display_);
      Bool supported = False;
      // With detectable auto-repeat a held key sends further presses without releases between
      // them, so a release means that the key really went up.
      XkbSetDetectableAutoRepeat(display_, True, &supported);
    }
    // Started last, because read_loop() reads `display_` and `wake_` without taking the lock.
    reader_ = std::thread([this] { read_loop(); });
    return {};
  }

  // Makes the reader's poll return. The pipe does not block, and a write that fails because it is
  // full loses nothing: the bytes already in it wake the reader just as well.
  void wake() {
    if (wake_[1] >= 0) {
      const char byte = 1;
      (void)!::write(wake_[1], &byte, 1);
    }
  }

  // Whether the window holding the keyboard focus is one of this process's,
  // as the server names its client's process (never _NET_WM_PID, which any
  // client may write): one request. A window whose process the server cannot
  // name is not this process's.
  bool focus_is_local() {
    // The focused window may be destroyed between the two requests, so X errors are caught in this
    // section.
    platform::x11::ErrorSection section(display_);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == PointerRoot || focus == None) return false;
    return platform::x11::ClientOwners::pid_of(display_, focus) == ::getpid();
  }

  // One event read off the connection; the jobs it gives go to the main thread.
  void take_event(XEvent& event, std::vector<std::function<void()>>& jobs) {
    if (event.type == KeyPress || event.type == KeyRelease) {
      const KeyCode code = static_cast<KeyCode>(event.xkey.keycode);
      // Stays empty for a key that matches no registration, and then no job is made.
      std::optional<HotKeyId> id;
      if (event.type == KeyPress) {
        const unsigned modifiers = event.xkey.state & kModifierMask;
        for (const auto& [ref, key] : keys_)
          if (key.code == code && key.modifiers == modifiers) id = key.id;
        if (id) held_[code] = *id;
      } else if (const auto found = held_.find(code); found != held_.end()) {
        // The release is matched by keycode through `held_`, not by modifiers. If Super goes up
        // before D, the release of D no longer carries Mod4Mask and a search of `keys_` would miss
        // it.
        id = found->second;
        held_.erase(found);
      }
      if (id) {
        const Event out{*id, event.type == KeyPress ? Kind::pressed : Kind::released};
        // The job may run after this object is gone, so it holds a weak reference and then does
        // nothing.
        jobs.push_back([self = weak_from_this(), out] {
          if (const auto me = self.lock()) me->dispatch(out);
        });
      }
      return;
    }
    if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_ && XGetEventData(display_, &event.xcookie)) {
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      // Copied out before XFreeEventData, after which `raw` points to freed memory. Once
      // XGetEventData has succeeded, each path has to free the data.
      const KeyCode code = static_cast<KeyCode>(raw->detail);
      const bool pressed = event.xcookie.evtype == XI_RawKeyPress;
      XFreeEventData(display_, &event.xcookie);
      const auto modifier = modifier_keys_.find(code);
      if (modifier == modifier_keys_.end()) return;
      if (pressed)
        down_.insert(modifier->second);
      else
        down_.erase(modifier->second);
      CommandKeys change;
      // `down_` holds the left and right keys apart, so letting go of left Shift while right Shift
      // is held keeps kShiftFlag set.
      change.left = down_.contains(XK_Super_L);
      change.right = down_.contains(XK_Super_R);
      if (down_.contains(XK_Shift_L) || down_.contains(XK_Shift_R)) change.flags |= kShiftFlag;
      if (down_.contains(XK_Control_L) || down_.contains(XK_Control_R)) change.flags |= kControlFlag;
      if (down_.contains(XK_Alt_L) || down_.contains(XK_Alt_R) || down_.contains(XK_Meta_L) ||
          down_.contains(XK_Meta_R))
        change.flags |= kOptionFlag;
      if (down_.contains(XK_ISO_Level3_Shift)) change.flags |= kFunctionFlag;
      if (change.left || change.right) change.flags |= kCommandFlag;
      // Asked while the event is being read, so the answer belongs to the moment of the change and
      // not to the later moment when the job runs.
      change.local = focus_is_local();
      jobs.push_back([self = weak_from_this(), change] {
        if (const auto me = self.lock()) me->watch(change);
      });
    }
  }

  void read_loop() {
    const int fd = ConnectionNumber(display_);
    while (!stop_.load() && !connection_.broken()) {
      // Polls the X socket and the wake pipe together. The time limit of 200 ms matters too: a
      // reply read on another thread can move events from the socket into Xlib's queue, where poll
      // does not see them, and flags() and key_down() do not wake the reader.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, 200);
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      std::vector<std::function<void()>> jobs;
      {
        std::lock_guard lock(mutex_);
        // Empties Xlib's queue completely, whatever poll reported, since queued events do not make
        // the socket readable again.
        while (!connection_.broken() && XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          take_event(event, jobs);
        }
      }
      // Posted after `mutex_` is released, so a job may use this object even if `post_` were to
      // run it at once. The jobs keep the order of their events.
      for (auto& job : jobs) post_(std::move(job));
    }
  }

  void dispatch(const Event& event) {
    // Handlers run on a copy with no lock held, so one may install or remove handlers. Such a
    // change takes effect from the next event.
    std::vector<Handler> chain;
    {
      std::lock_guard lock(chain_mutex_);
      for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) chain.push_back(it->second);
    }
    (void)run_chain(chain, event);
  }

  void watch(const CommandKeys& change) {
    std::vector<Watcher> watchers;
    {
      std::lock_guard lock(chain_mutex_);
      for (const auto& entry : watchers_) watchers.push_back(entry.second);
    }
    for (const auto& watcher : watchers) watcher(change);
  }

  Post post_;
  std::mutex mutex_;  // the connection and the keys
  platform::x11::Connection connection_;
  Display* display_ = nullptr;  // connection_'s, once open
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::map<Ref, Key> keys_;
  Ref next_key_ = 1;
  // The id each pressed hot key was reported with, kept until its release.
  std::map<KeyCode, HotKeyId> held_;
  // Stays -1 until the extension is found, so no generic event is taken for a raw key event before
  // that.
  int xi_opcode_ = -1;
  bool raw_selected_ = false;
  std::map<KeyCode, KeySym> modifier_keys_;
  std::set<KeySym> down_;

  std::mutex chain_mutex_;  // handlers and watchers
  // Numbers handlers and watchers together; keys count separately in `next_key_`, so a key's Ref
  // may equal a handler's.
  Ref next_ = 1;
  std::vector<std::pair<Ref, Handler>> handlers_;
  std::map<Ref, Watcher> watchers_;
};

}  // namespace

// Must be made as a shared_ptr: the reader's jobs take their weak reference from it, and with any
// other ownership they would find no object to call.
std::shared_ptr<HotKeys> linux_hotkeys(Post post) { return std::make_shared<LinuxHotKeys>(std::move(post)); }

}  // namespace platform::hotkeys
