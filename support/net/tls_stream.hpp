// A TLS client connection run by OpenSSL straight on a non-blocking TCP
// socket: OpenSSL reads the socket itself, ahead, into one buffer of
// `read_ahead_bytes`, so one system call brings several records, and the
// bytes are copied once between the socket and the caller instead of through
// an intermediate buffer pair. It is a Beast/Asio stream (synchronous calls
// that take only what is there, asynchronous ones that wait on the socket).
//
//   TlsStream tls(executor, ctx);            // the socket is opened by connecting it
//   co_await asio::async_connect(tls.next_layer(), endpoints, ...);
//   tls.next_layer().non_blocking(true);
//   tls.verify_host("example.edu", false);   // peer verification with the host name checked
//   auto [ec] = co_await tls.async_handshake(asio::as_tuple(asio::use_awaitable));
//   co_await http::async_read_header(tls, buffer, parser, ...);
//
// A wait for the socket to become readable is a receive of up to
// `staged_bytes` (its bytes handed to OpenSSL first), not a bare readiness
// wait: the reactor re-registers the socket for a bare wait each time one
// starts (a system call that also reports writability again and wakes the
// loop for nothing), and the receive brings a small answer in the same call
// that finds it ready.
//
// There is one such receive at a time, whoever it serves. `watch` starts it
// while nobody reads (a connection kept idle): it finds the peer's end or
// bytes sent unasked as they come, and the next read that has to wait takes
// it over instead of starting one of its own. While it is pending the socket
// is read through it alone, so bytes are taken in the order they came.
//
// Errors are those of asio::ssl::stream: `asio::error::eof` for the peer's
// close_notify, `asio::ssl::error::stream_truncated` for a connection that
// ends without one, OpenSSL's error in `asio::error::get_ssl_category()`
// otherwise, and the socket's own (operation_aborted when it is cancelled).
// Handlers never run inside the call that starts the operation.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace support {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;

  // What OpenSSL reads from the socket at once: its read buffer, held from
  // the first read until `release_buffers`.
  static constexpr std::size_t read_ahead_bytes = 32 * 1024;
  // What a wait for readable receives at most (held from the first wait
  // until `release_buffers`).
  static constexpr std::size_t staged_bytes = 4 * 1024;

  TlsStream(const executor_type& executor, boost::asio::ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  SSL* native_handle() { return ssl_; }

  // Peer verification against the context's store, with the certificate
  // checked for `host` (an address when `address`), as
  // asio::ssl::host_name_verification does; the server name is sent for names.
  // False when the name could not be set.
  bool verify_host(const std::string& host, bool address);
  // Whether the handshake failed on the host name alone.
  bool name_mismatch() const { return name_mismatch_; }

  // Hands OpenSSL's read and write buffers back while the connection is idle
  // (they are kept while it is in use, and made again when it is used next).
  void release_buffers() {
    SSL_free_buffers(ssl_);
    if (staged_begin_ == staged_end_) staged_.reset();
  }

  // Whether bytes are held that the socket will not announce: read ahead
  // from it, decrypted and not yet taken, or found by a receive nobody took.
  bool has_pending() const {
    return staged_begin_ != staged_end_ || SSL_has_pending(ssl_) == 1 ||
           (receive_ && receive_->state.load(std::memory_order_acquire) == Receive::done);
  }

  // Keeps the receive waiting on the socket while nobody reads: whatever it
  // finds (bytes, the peer's end, an error) shows in `has_pending`, and counts
  // once in `found` when given. Nothing new starts while one is pending.
  void watch(std::shared_ptr<std::atomic<std::size_t>> found = nullptr);
  // The connection is in use again: what the receive finds from now on is
  // the next read's, and counts nowhere.
  void unwatch();
  // Whether a receive waits on the socket, or has ended and waits to be read.
  bool watched() const { return receive_ && receive_->state.load(std::memory_order_acquire) != Receive::idle; }
  // Whether the socket, unwatched, has nothing to read and has not been
  // closed by its peer: asked without waiting and without taking anything.
  bool silent();

  // Synchronous: what is there now; would_block when nothing is.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return read(first_mutable(buffers), ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    return or_throw(read_some(buffers, ec), ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return write(first_const(buffers), ec);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Read>{this, Read{first_mutable(buffers)}}, token, socket_);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Write>{this, Write{first_const(buffers)}}, token, socket_);
  }
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(Op<Handshake>{this, {}}, token, socket_);
  }

 private:
  enum class Want { nothing, read, write };

  // The first non-empty buffer of a sequence (Beast passes one or a few).
  template <class Buffers>
  static boost::asio::mutable_buffer first_mutable(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer b(*it); b.size() != 0) return b;
    return {};
  }
  template <class Buffers>
  static boost::asio::const_buffer first_const(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::const_buffer b(*it); b.size() != 0) return b;
    return {};
  }

  static std::size_t or_throw(std::size_t n, const boost::system::error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // One OpenSSL read or write of `size` bytes through `call`.
  template <class Call>
  Want transfer(std::size_t size, std::size_t& n, boost::system::error_code& ec, Call call);
  Want try_read(boost::asio::mutable_buffer b, std::size_t& n, boost::system::error_code& ec);
  Want try_write(boost::asio::const_buffer b, std::size_t& n, boost::system::error_code& ec);
  // The synchronous forms: would_block where the asynchronous ones wait.
  std::size_t read(boost::asio::mutable_buffer b, boost::system::error_code& ec);
  std::size_t write(boost::asio::const_buffer b, boost::system::error_code& ec);
  // One try of an OpenSSL call's result: done (ec set on failure), or what to wait for.
  Want settle(int result, boost::system::error_code& ec);

  struct Read {
    boost::asio::mutable_buffer b;
    // Bytes may already be held, or OpenSSL may have a record of its own to
    // send first: then try before waiting.
    bool ready(TlsStream& s) const { return s.has_pending() || s.wants_write_; }
    Want attempt(TlsStream& s, std::size_t& n, boost::system::error_code& ec) const { return s.try_read(b, n, ec); }
  };
  struct Write {
    boost::asio::const_buffer b;
    bool ready(TlsStream&) const { return true; }
    Want attempt(TlsStream& s, std::size_t& n, boost::system::error_code& ec) const { return s.try_write(b, n, ec); }
  };
  struct Handshake {
    bool ready(TlsStream&) const { return true; }
    Want attempt(TlsStream& s, std::size_t& n, boost::system::error_code& ec) const;
  };

  // An operation: tried, then after each wait on the socket tried again. A
  // result found at once is posted, never given inside the starting call.
  template <class Kind>
  struct Op {
    TlsStream* s;
    Kind kind;
    int state = 0;  // 0 starting, 1 waiting, 2 posted with its result
    boost::system::error_code result{};
    std::size_t n = 0;

    // After a wait: a wait for readable that received bytes, or found the
    // peer's end or an error of the socket, leaves them to OpenSSL's next
    // read. Only a cancelled wait or a closed socket ends the operation here.
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (state == 2) return finish(self);
      if (ec) {  // the wait failed or was cancelled
        result = ec;
        return finish(self);
      }
      const bool starting = state == 0;
      state = 1;
      if (starting && !kind.ready(*s)) return wait(self, Want::read);
      const Want want = kind.attempt(*s, n, result);
      if (want != Want::nothing) return wait(self, want);
      if (!starting) return finish(self);
      state = 2;
      boost::asio::post(s->socket_.get_executor(), std::move(self));
    }

    template <class Self>
    void wait(Self& self, Want want) {
      if (want == Want::write) return s->socket_.async_wait(next_layer_type::wait_write, std::move(self));
      if (s->staged_begin_ != s->staged_end_)  // already there: tried again at once
        return boost::asio::post(s->socket_.get_executor(), std::move(self));
      s->await_receive(std::move(self));
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (std::is_same_v<Kind, Handshake>)
        self.complete(result);
      else
        self.complete(result, n);
    }
  };

  next_layer_type socket_;
  SSL* ssl_ = nullptr;
  std::string host_;
  bool name_mismatch_ = false;
  int socket_error_ = 0;      // the last error of the socket under OpenSSL (errno)
  bool wants_write_ = false;  // the last call stopped on a full send buffer

 public:
  // The receive that waits on the socket for readable (public for its
  // completion). Shared with that completion, which may run after the stream
  // is gone, and, on a runtime of several threads, while the stream is used
  // elsewhere: hence the lock.
  struct Receive {
    // An operation waiting, and the executor it runs on.
    struct Waiter {
      std::move_only_function<void(boost::system::error_code)> resume;
      executor_type executor;
      explicit operator bool() const { return static_cast<bool>(resume); }
    };
    enum State { idle, pending, done };

    // The receive's end: hands it to the operation waiting, if any. Bytes,
    // the peer's end or an error are kept for OpenSSL's next read; only a
    // cancelled receive or a closed socket leaves nothing.
    void completed(boost::system::error_code ec, std::size_t n);
    // The waiting operation's cancellation: it ends, the receive goes on.
    void abandon(std::uint64_t wait);
    // The receive was destroyed unrun (its event loop went away): so is the
    // operation waiting.
    void dropped();

    std::mutex mutex;
    std::atomic<int> state{idle};
    boost::system::error_code ec;  // what a done receive found
    std::size_t n = 0;
    std::unique_ptr<char[]> buffer;  // of `staged_bytes`
    Waiter waiter;
    std::uint64_t waits = 0;                          // tells a late cancellation from the current wait
    std::shared_ptr<std::atomic<std::size_t>> found;  // counts what an idle watch finds
  };

 private:
  Receive& receive();
  // Starts the receive on the socket (its state is already pending).
  void start_receive();

  // Waits for readable through the receive: takes over the one pending,
  // continues at once after one that is done, or starts one.
  template <class Handler>
  void await_receive(Handler&& handler) {
    auto& r = receive();
    std::unique_lock lock(r.mutex);
    if (r.state.load(std::memory_order_relaxed) == Receive::done) {
      lock.unlock();
      return boost::asio::post(socket_.get_executor(), std::forward<Handler>(handler));
    }
    const bool start = r.state.load(std::memory_order_relaxed) == Receive::idle;
    r.state.store(Receive::pending, std::memory_order_relaxed);
    r.found.reset();  // a read waits: what comes is its answer
    const auto wait = ++r.waits;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.assign([r = receive_, wait](boost::asio::cancellation_type type) {
        using boost::asio::cancellation_type;
        if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) !=
            cancellation_type::none)
          r->abandon(wait);
      });
    auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
    r.waiter = Receive::Waiter{std::forward<Handler>(handler), std::move(executor)};
    lock.unlock();
    if (start) start_receive();
  }

  // Bytes the receive brought, not yet taken by OpenSSL.
  std::unique_ptr<char[]> staged_;
  std::size_t staged_begin_ = 0;
  std::size_t staged_end_ = 0;
  std::shared_ptr<Receive> receive_;
  // The socket had nothing more after the last receive (it took less than it
  // asked for): the next read says so without a system call (and the one
  // after it receives again), as a wait's receive would find out anyway.
  bool drained_ = false;

  static int verify(int preverified, X509_STORE_CTX* ctx);
  friend struct TlsSocketBio;
};

}  // namespace support
