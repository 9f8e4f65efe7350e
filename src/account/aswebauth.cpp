/*
 * Runs a sign-in through the system sheet and turns its callback into one awaited answer.
 * `sign_in_native` checks the address, posts `imp::run` to the main thread and then waits on a
 * oneshot channel whose sender sits inside the completion. `imp::run` keeps the current session in
 * a process-wide slot, where a newer session takes the place of the older one. Numbered sessions
 * and take-once holders keep late or repeated callbacks from clearing a newer session or answering
 * twice.
 */
#include "src/account/aswebauth.hpp"

#include <mutex>
#include <optional>

#include "host/app.hpp"
#include "src/account_store/account_services.hpp"
#include "src/account/sign_in_browser.hpp"

namespace aswebauth {

namespace imp {

namespace {

// The live session and the number that tells it from any replaced one.
struct Live {
  std::uint64_t id = 0;
  std::shared_ptr<platform::auth_sheet::Session> session;
};

struct LiveSlot {
  std::mutex mutex;
  std::optional<Live> live;
  // Counts up under `mutex` and is incremented before use, so the first session gets 1 and the
  // default id 0 is not handed out.
  std::uint64_t next = 0;
};

LiveSlot& LIVE() {
  static LiveSlot slot;
  return slot;
}

// Whoever takes the completion out first delivers the answer.
struct Holder {
  std::mutex mutex;
  std::optional<Completion> completion;
  // Moving out of an optional leaves it engaged, so the explicit reset is what makes a second call
  // return nullopt.
  std::optional<Completion> take() {
    std::lock_guard lock(mutex);
    auto out = std::move(completion);
    completion.reset();
    return out;
  }
};

// Empties the slot, but only while it still holds session `id`: the end of a
// replaced session leaves its successor alone.
void clear_if(std::uint64_t id) {
  // Declared before the lock so that it is destroyed after it: the session's destructor then runs
  // with the slot unlocked and may itself reach code that takes the slot.
  std::shared_ptr<platform::auth_sheet::Session> released;
  auto& slot = LIVE();
  std::lock_guard lock(slot.mutex);
  if (slot.live && slot.live->id == id) {
    released = std::move(slot.live->session);
    slot.live.reset();
  }
}

}  // namespace

void run(platform::auth_sheet::AuthSheet& sheet, bool on_main, const std::string& auth_url,
         const std::string& callback_scheme, Completion completion) {
  // Both refusals come before anything touches the slot, so a rejected request leaves a running
  // session in place.
  if (!on_main) return completion(support::fail(std::string(kNotMainThread)));
  if (!sheet.parses(auth_url)) return completion(support::fail(std::string(kInvalidUrl)));
  auto holder = std::make_shared<Holder>();
  holder->completion.emplace(std::move(completion));
  std::uint64_t id;
  {
    auto& slot = LIVE();
    std::lock_guard lock(slot.mutex);
    // The number is drawn before the session exists because the callback has to capture it. If
    // session 1 is replaced by 2, the end of 1 calls clear_if(1), finds id 2 and changes nothing.
    id = ++slot.next;
  }
  auto session = sheet.create(auth_url, callback_scheme,
                              [holder, id](std::optional<std::string> callback_url, std::optional<std::string> error) {
                                // The slot is emptied before the answer goes out, so a completion
                                // that asks `live()` or starts another session does not meet this
                                // one.
                                clear_if(id);
                                auto deliver = holder->take();
                                if (!deliver) return;
                                if (error) return (*deliver)(support::fail(std::move(*error)));
                                if (!callback_url) return (*deliver)(support::fail(std::string(kNoCallback)));
                                (*deliver)(std::move(*callback_url));
                              });
  std::shared_ptr<platform::auth_sheet::Session> replaced;
  {
    auto& slot = LIVE();
    std::lock_guard lock(slot.mutex);
    // A previous session is released, not cancelled.
    if (slot.live) replaced = std::move(slot.live->session);
    // Stored before `start()`, so a session that ends while starting already finds its own id in
    // the slot to clear.
    slot.live = Live{id, session};
  }
  // Lets go of the old session outside the lock, for the same reason as in `clear_if`.
  replaced.reset();
  // The callback may already have answered during a failing start; the holder then gives nothing
  // and the start error is dropped.
  if (!session->start()) {
    clear_if(id);
    if (auto deliver = holder->take()) (*deliver)(support::fail(std::string(kStartFailed)));
  }
}

bool live() {
  auto& slot = LIVE();
  std::lock_guard lock(slot.mutex);
  return slot.live.has_value();
}

}  // namespace imp

runtime::Task<support::Result<std::string>> sign_in_native(host::App& app, std::string auth_url,
                                                           std::string callback_scheme) {
  auto services = account_services::of(app);
  if (!services) co_return support::fail(services.error());
  // The same check as the browser opener's: only the account service's sign-in page.
  if (!sign_in_browser::allowed((*services)->origin, auth_url)) co_return support::fail(std::string(kInvalidUrl));
  auto [tx, rx] = runtime::oneshot<support::Result<std::string>>();
  struct Reply {
    std::mutex mutex;
    std::optional<runtime::OneshotSender<support::Result<std::string>>> sender;
  };
  auto reply = std::make_shared<Reply>();
  reply->sender.emplace(std::move(tx));
  // std::function may be copied, so the sender sits in a shared slot: all copies draw on the same
  // one and the first call uses it up.
  Completion completion = [reply](support::Result<std::string> result) {
    std::optional<runtime::OneshotSender<support::Result<std::string>>> sender;
    {
      std::lock_guard lock(reply->mutex);
      sender = std::move(reply->sender);
      reply->sender.reset();
    }
    if (sender) sender->send(std::move(result));
  };
  reply.reset();  // only the completion holds the reply slot now
  auto sheet = (*services)->sheet;
  if (!sheet) co_return support::fail(std::string(kStartFailed));
  auto shared = app.shared_from_this();
  auto post = app.run_on_main([shared, sheet, auth_url, callback_scheme, completion = std::move(completion)]() mutable {
    imp::run(*sheet, shared->on_main_thread(), auth_url, callback_scheme, std::move(completion));
    return true;
  });
  // Gives up this coroutine's own reference, so that waiting for the user does not by itself keep
  // the application alive.
  shared.reset();
  std::optional<std::string> dispatch_error;
  try {
    auto posted = co_await std::move(post);
    if (!posted) dispatch_error = posted.error();
  } catch (const std::exception& e) {
    dispatch_error = e.what();
  }
  // A failed post and a thrown exception end in the same text: an error "closed" gives "Failed to
  // dispatch to main thread: closed".
  if (dispatch_error) co_return support::fail(std::string(kDispatchFailed) + *dispatch_error);
  auto receiving = rx.recv();
  auto received = co_await std::move(receiving);
  // Nothing was received: the completion was destroyed without being called, and its sender went
  // with it.
  if (!received) co_return support::fail(std::string(kEndedUnexpectedly));
  co_return std::move(*received);
}

}  // namespace aswebauth
