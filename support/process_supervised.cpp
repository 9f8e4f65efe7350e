#include "support/process_supervised.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log.hpp"

namespace support::process {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "ridavavoviz_lib::runtime";
constexpr std::size_t kLineChunk = 8 * 1024;
// The longest pause between two looks at a child whose pidfd told of its end.
constexpr auto kEndedLookLimit = std::chrono::milliseconds(50);

bool is_stop(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

using Signals = std::vector<std::shared_ptr<asio::cancellation_signal>>;

// Starts `task` on `executor` with a stop of its own; its end is logged only
// when something other than the stop ended it.
std::shared_ptr<asio::cancellation_signal> start_task(const asio::any_io_executor& executor, runtime::Task<void> task,
                                                      std::string name) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [signal, name = std::move(name)](std::exception_ptr e) {
                   if (e && !is_stop(e))
                     support::log::error(kLogTarget, "task failed", {{"task", name}, {"error", runtime::describe(e)}});
                 }));
  return signal;
}

// The stop reaches each task on the executor it runs on.
void stop_tasks(const asio::any_io_executor& executor, Signals signals) {
  for (auto& signal : signals) asio::post(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
}

Pipe pipe_of(const asio::any_io_executor& executor, UniqueFd fd) {
  Pipe pipe(executor);
  if (fd) pipe.assign(fd.release());
  return pipe;
}

// Writes all of `bytes`, waiting while the descriptor is full. A socket is
// written without SIGPIPE.
runtime::Task<Status> write_whole(Pipe& out, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(out.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::write(out.native_handle(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(std::string("cannot write: ") + std::strerror(errno));
      boost::system::error_code ec;
      co_await out.async_wait(Pipe::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) co_return fail("cannot write: " + ec.message());
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  co_return ok();
}

}  // namespace

// ---- the child -------------------------------------------------------------------

struct Supervised::State {
  State(Child c, asio::any_io_executor ex)
      : child(std::move(c)), executor(std::move(ex)), pidfd(executor), in(executor), out(executor), err(executor) {}
  Child child;
  asio::any_io_executor executor;
  Pipe pidfd;
  Pipe in, out, err;
  std::mutex mutex;  // guards `tasks` and `stopped`
  Signals tasks;
  bool stopped = false;
};

Supervised::Supervised(std::shared_ptr<State> state) : state_(std::move(state)) {}
Supervised::Supervised(Supervised&&) noexcept = default;
Supervised& Supervised::operator=(Supervised&& other) noexcept {
  if (this != &other) {
    Supervised doomed(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}
Supervised::~Supervised() {
  if (state_) stop();
}

Result<Supervised> Supervised::start(const Options& options, asio::any_io_executor executor) {
  auto child = TRY(spawn(options));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0U));
  if (pidfd < 0) {
    return fail("Failed to start " + options.executable.string() +
                ": cannot watch the process: " + std::strerror(errno));
  }
  UniqueFd watched(pidfd);
  UniqueFd ends[3] = {child.take_stdin(), child.take_stdout(), child.take_stderr()};
  auto state = std::make_shared<State>(std::move(child), std::move(executor));
  try {
    state->pidfd.assign(watched.release());
    state->in = pipe_of(state->executor, std::move(ends[0]));
    state->out = pipe_of(state->executor, std::move(ends[1]));
    state->err = pipe_of(state->executor, std::move(ends[2]));
  } catch (const boost::system::system_error& e) {
    return fail("Failed to start " + options.executable.string() + ": cannot watch the process: " + e.what());
  }
  return Supervised(std::move(state));
}

Result<Supervised> Supervised::start(const Options& options) { return start(options, runtime::executor()); }

pid_t Supervised::pid() const { return state_->child.pid(); }
Child& Supervised::child() { return state_->child; }
const asio::any_io_executor& Supervised::executor() const { return state_->executor; }
Pipe Supervised::take_stdin() { return std::move(state_->in); }
Pipe Supervised::take_stdout() { return std::move(state_->out); }
Pipe Supervised::take_stderr() { return std::move(state_->err); }

runtime::Task<Status> Supervised::exited() {
  auto s = state_;
  // A pidfd turns readable when its process ends and stays so, reaped or not.
  boost::system::error_code ec;
  co_await s->pidfd.async_wait(Pipe::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail("cannot wait for process " + std::to_string(s->child.pid()) + ": " + ec.message());
  // The pidfd can tell of the end a moment before the ended child can be
  // waited for: until it can be, look again after a short, growing pause.
  for (auto pause = std::chrono::milliseconds(1); !s->child.ended(); pause = std::min(pause * 2, kEndedLookLimit)) {
    asio::steady_timer timer(s->executor, pause);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
  co_return ok();
}

Result<ExitStatus> Supervised::reap() {
  auto status = TRY(state_->child.wait_for(std::chrono::milliseconds(0)));
  if (!status) return fail("process " + std::to_string(state_->child.pid()) + " has not ended");
  return *status;
}

runtime::Task<Result<ExitStatus>> Supervised::wait() {
  auto s = state_;
  auto exit = exited();
  if (auto ended = co_await std::move(exit); !ended) co_return fail(ended.error());
  auto status = s->child.wait_for(std::chrono::milliseconds(0));
  if (!status) co_return fail(std::move(status.error()));
  if (!*status) co_return fail("process " + std::to_string(s->child.pid()) + " has not ended");
  co_return **status;
}

void Supervised::attach(runtime::Task<void> task, std::string name) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return;  // the task never starts
  std::erase_if(state_->tasks, [](const auto& signal) { return signal.use_count() == 1; });
  state_->tasks.push_back(start_task(state_->executor, std::move(task), std::move(name)));
}

void Supervised::stop() {
  Signals tasks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    tasks = std::move(state_->tasks);
  }
  stop_tasks(state_->executor, std::move(tasks));
  auto& child = state_->child;
  if (child.try_wait()) return;
  (void)(child.has_own_group() ? child.kill_group(SIGKILL) : child.kill(SIGKILL));
  (void)child.wait();
}

// ---- lines ----------------------------------------------------------------------

PipeLines::PipeLines(Pipe pipe, std::size_t max_line, LongLine long_line)
    : pipe_(std::move(pipe)), lines_(max_line), long_line_(long_line) {}

runtime::Task<Result<std::optional<Line>>> PipeLines::next() {
  using Next = Result<std::optional<Line>>;
  for (;;) {
    if (finished_) co_return Next(std::optional<Line>());
    if (auto taken = lines_.take()) {
      if (taken->over && long_line_ == LongLine::fail) {
        finished_ = true;
        (void)lines_.finish();
        co_return fail("line longer than " + std::to_string(lines_.max_line()) + " bytes");
      }
      co_return Next(Line{std::move(taken->text), taken->over});
    }
    if (eof_) {
      finished_ = true;
      auto last = lines_.finish();
      if (!last) co_return Next(std::optional<Line>());
      co_return Next(Line{std::move(*last), false, false});
    }
    char chunk[kLineChunk];
    boost::system::error_code ec;
    const auto n = co_await pipe_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec == asio::error::operation_aborted) {
      throw boost::system::system_error(ec);
    } else if (ec) {
      finished_ = true;
      co_return fail("cannot read: " + ec.message());
    } else {
      lines_.append(std::string_view(chunk, n));
    }
  }
}

// ---- line channels -----------------------------------------------------------------

namespace {

// Why the output stopped, for the sends that come after.
struct WriteFailure {
  std::mutex mutex;
  std::optional<std::string> text;
};

runtime::Task<void> channel_reader(PipeLines lines, runtime::ChannelSender<Result<std::string>> tx) {
  for (;;) {
    auto next = lines.next();
    auto line = co_await std::move(next);
    if (line && !*line) co_return;  // the end
    const bool last = !line;        // a failure is the last item
    Result<std::string> item =
        line ? Result<std::string>(std::move((*line)->text)) : Result<std::string>(fail(line.error()));
    auto send = tx.send(std::move(item));
    if (!co_await std::move(send) || last) co_return;
  }
}

runtime::Task<void> channel_writer(Pipe out, runtime::ChannelReceiver<std::string> rx,
                                   std::shared_ptr<WriteFailure> failure) {
  boost::system::error_code ignored;
  out.non_blocking(true, ignored);
  for (;;) {
    auto next = rx.recv();
    auto line = co_await std::move(next);
    if (!line) break;
    line->push_back('\n');
    auto write = write_whole(out, *line);
    if (auto written = co_await std::move(write); !written) {
      std::lock_guard lock(failure->mutex);
      failure->text = written.error();
      co_return;  // the receiver goes with this frame: later sends fail
    }
  }
  ::shutdown(out.native_handle(), SHUT_WR);
  out.close(ignored);
}

}  // namespace

struct LineChannel::State {
  asio::any_io_executor executor;
  std::size_t max_line = 0;
  std::optional<runtime::ChannelReceiver<Result<std::string>>> incoming;
  std::optional<runtime::ChannelSender<std::string>> outgoing;
  std::shared_ptr<WriteFailure> failure = std::make_shared<WriteFailure>();
  Signals tasks;

  void open(Pipe input, Pipe output, LineLimits limits) {
    executor = input.is_open() ? input.get_executor() : output.get_executor();
    max_line = limits.max_line;
    if (input.is_open()) {
      auto [tx, rx] = runtime::channel<Result<std::string>>(limits.capacity);
      incoming.emplace(std::move(rx));
      auto read = channel_reader(PipeLines(std::move(input), limits.max_line), std::move(tx));
      tasks.push_back(start_task(executor, std::move(read), "line channel reader"));
    }
    if (output.is_open()) {
      auto [tx, rx] = runtime::channel<std::string>(limits.capacity);
      outgoing.emplace(std::move(tx));
      auto write = channel_writer(std::move(output), std::move(rx), failure);
      tasks.push_back(start_task(executor, std::move(write), "line channel writer"));
    }
  }
  ~State() { stop_tasks(executor, std::move(tasks)); }
};

LineChannel::LineChannel(Pipe input, Pipe output, LineLimits limits) : state_(std::make_shared<State>()) {
  state_->open(std::move(input), std::move(output), limits);
}

LineChannel::LineChannel(Pipe socket, LineLimits limits) : state_(std::make_shared<State>()) {
  // Reading and writing each hold a descriptor of their own onto the socket.
  Pipe output(socket.get_executor());
  const int copy = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 3);
  if (copy >= 0) output.assign(copy);
  state_->open(std::move(socket), std::move(output), limits);
}

LineChannel::LineChannel(LineChannel&&) noexcept = default;
LineChannel& LineChannel::operator=(LineChannel&&) noexcept = default;
LineChannel::~LineChannel() = default;

runtime::Task<Result<std::optional<std::string>>> LineChannel::receive() {
  using Received = Result<std::optional<std::string>>;
  auto s = state_;
  if (!s->incoming) co_return Received(std::optional<std::string>());
  auto next = s->incoming->recv();
  auto item = co_await std::move(next);
  if (!item) co_return Received(std::optional<std::string>());
  if (!*item) co_return fail(item->error());
  co_return Received(std::optional<std::string>(std::move(**item)));
}

runtime::Task<Status> LineChannel::send(std::string line) {
  auto s = state_;
  if (line.find('\n') != std::string::npos) co_return fail("a line cannot hold a line feed");
  if (line.size() > s->max_line) co_return fail("line longer than " + std::to_string(s->max_line) + " bytes");
  if (!s->outgoing) co_return fail("the output is closed");
  auto queued = s->outgoing->send(std::move(line));
  if (co_await std::move(queued)) co_return ok();
  std::lock_guard lock(s->failure->mutex);
  co_return fail(s->failure->text.value_or("the output is closed"));
}

void LineChannel::close_output() { state_->outgoing.reset(); }

Result<std::pair<UniqueFd, UniqueFd>> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return fail(std::string("cannot create a socket pair: ") + std::strerror(errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() >= 3) continue;  // a kept descriptor must be 3 or above
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(std::string("cannot move a descriptor: ") + std::strerror(errno));
    end.reset(moved);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

}  // namespace support::process
