/*
 * Runs TLS for a client over a non-blocking socket, with a custom BIO that lets OpenSSL call recv
 * and send directly. Reads, writes and the handshake each make one attempt, and settle turns its
 * outcome into an error or into what to wait for. Waiting for input is done by a real receive into
 * a buffer held by Receive; the BIO hands those bytes to OpenSSL before it touches the socket
 * again. Receive is shared with the completion handler and guarded by its mutex, since the receive
 * may end while the stream is in use elsewhere.
 */
#include "support/net/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>

namespace support {

namespace asio = boost::asio;

// The socket under OpenSSL: recv and send on the descriptor, never blocking
// and never raising SIGPIPE; a socket that would block asks OpenSSL to retry.
struct TlsSocketBio {
  // One method table serves all streams and is made on first use. If that fails it stays null, the
  // constructor attaches no BIO, and verify_host and the handshake report it.
  static BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvella tls socket");
      if (!made) return made;
      BIO_meth_set_read_ex(made, read);
      BIO_meth_set_write_ex(made, write);
      BIO_meth_set_ctrl(made, ctrl);
      BIO_meth_set_create(made, [](BIO* b) {
        // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
        BIO_set_init(b, 1);
        return 1;
      });
      return made;
    }();
    return m;
  }

  static TlsStream& owner(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }

  static bool retry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

  static int read(BIO* b, char* out, std::size_t size, std::size_t* got) {
    BIO_clear_retry_flags(b);
    auto& s = owner(b);
    *got = 0;
    // The state is looked at without the lock first, so that a read with no receive under way
    // costs no locking. It is read again under the lock, because the receive may end in between.
    if (s.staged_begin_ == s.staged_end_ && s.receive_ &&
        s.receive_->state.load(std::memory_order_acquire) != TlsStream::Receive::idle) {
      // The socket is read through the receive while it is pending; once it
      // is done, what it found comes first.
      auto& r = *s.receive_;
      std::lock_guard lock(r.mutex);
      switch (r.state.load(std::memory_order_relaxed)) {
        case TlsStream::Receive::pending:
          BIO_set_retry_read(b);
          return 0;
        case TlsStream::Receive::done:
          r.state.store(TlsStream::Receive::idle, std::memory_order_release);
          if (r.ec == asio::error::eof) return 0;  // the peer closed the connection
          // settle rebuilds the error from a plain errno value in the system category, so a code
          // from another category is reported as EIO.
          if (r.ec) {
            s.socket_error_ = r.ec.category() == boost::system::system_category() ? r.ec.value() : EIO;
            return 0;
          }
          // The two buffers trade places: the used-up one goes back to the Receive and serves the
          // next start_receive without a new allocation.
          std::swap(s.staged_, r.buffer);
          s.staged_begin_ = 0;
          s.staged_end_ = r.n;
          s.drained_ = r.n < TlsStream::staged_bytes;
          break;
        // The receive was cancelled between the two looks at the state. It took no bytes, so the
        // socket is read directly below.
        default:
          break;
      }
    }
    if (s.staged_begin_ != s.staged_end_) {  // received by a wait: taken first
      const std::size_t n = std::min(size, s.staged_end_ - s.staged_begin_);
      std::memcpy(out, s.staged_.get() + s.staged_begin_, n);
      s.staged_begin_ += n;
      *got = n;
      return 1;
    }
    // Saves a recv that would most likely find nothing: after 500 bytes on a request for 16384,
    // the next read asks for a retry at once. The flag is cleared here, so the read after that
    // does go to the socket.
    if (s.drained_) {  // the last receive took less than it asked for: nothing more is there yet
      s.drained_ = false;
      BIO_set_retry_read(b);
      *got = 0;
      return 0;
    }
    const ssize_t n = ::recv(s.socket_.native_handle(), out, size, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      s.drained_ = *got < size;
      return 1;
    }
    *got = 0;
    // Neither a retry flag nor socket_error_ is set, which is how settle tells an end of the
    // connection from a failed recv.
    if (n == 0) return 0;  // the peer closed the connection
    if (retry(errno))
      BIO_set_retry_read(b);
    else
      s.socket_error_ = errno;
    return 0;
  }

  static int write(BIO* b, const char* in, std::size_t size, std::size_t* put) {
    BIO_clear_retry_flags(b);
    auto& s = owner(b);
    const ssize_t n = ::send(s.socket_.native_handle(), in, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      *put = static_cast<std::size_t>(n);
      return 1;
    }
    *put = 0;
    if (retry(errno))
      BIO_set_retry_write(b);
    else
      s.socket_error_ = errno;
    return 0;
  }

  // OpenSSL flushes during the handshake and takes 0 for a failure, so the flush has to answer 1.
  // Other commands are answered as unsupported.
  static long ctrl(BIO*, int command, long, void*) {
    // Writes go straight to the socket: there is never anything to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }
};

TlsStream::TlsStream(const executor_type& executor, asio::ssl::context& ctx)
    : socket_(executor), ssl_(SSL_new(ctx.native_handle())) {
  if (!ssl_) return;
  // A write may finish after part of the data, and a write that is retried may come from a buffer
  // at another address, provided the bytes are the same.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, read_ahead_bytes);
  // verify gets only OpenSSL's own objects and finds the stream through this pointer. The BIO
  // holds the same address, so the stream has to stay where it was built.
  SSL_set_app_data(ssl_, this);
  if (BIO_METHOD* m = TlsSocketBio::method()) {
    if (BIO* bio = BIO_new(m)) {
      BIO_set_data(bio, this);
      // Given the same BIO for both directions, SSL takes over the single reference, so SSL_free
      // alone releases it.
      SSL_set_bio(ssl_, bio, bio);
    }
  }
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);  // frees the BIO; the socket closes itself
}

TlsStream::Receive& TlsStream::receive() {
  if (!receive_) receive_ = std::make_shared<Receive>();
  return *receive_;
}

namespace {

// The end of the receive. Should the event loop go away without running it,
// the operation waiting goes with it, as it would have with its own receive.
class Completion {
 public:
  explicit Completion(std::shared_ptr<TlsStream::Receive> r) : r_(std::move(r)) {}
  Completion(Completion&&) = default;
  // Moving a Completion leaves its pointer null, so only the last holder can report a drop, and
  // only if it was never called.
  ~Completion() {
    if (r_) r_->dropped();
  }
  void operator()(boost::system::error_code ec, std::size_t n) { std::exchange(r_, nullptr)->completed(ec, n); }

 private:
  std::shared_ptr<TlsStream::Receive> r_;
};

}  // namespace

void TlsStream::start_receive() {
  auto& r = *receive_;
  if (!r.buffer) r.buffer = std::make_unique_for_overwrite<char[]>(staged_bytes);
  // The handler shares ownership of the Receive, so the buffer and the state stay valid even when
  // the stream is destroyed with the receive still pending.
  socket_.async_receive(asio::buffer(r.buffer.get(), staged_bytes), Completion(receive_));
}

// Leaves a receive running on an idle connection; if it ends with data, a close or an error while
// no operation waits, `found` goes up by one. A receive already pending is kept and only gets the
// new counter. When one is already done, nothing is counted and its result stays for the next
// read.
void TlsStream::watch(std::shared_ptr<std::atomic<std::size_t>> found) {
  auto& r = receive();
  std::unique_lock lock(r.mutex);
  const int state = r.state.load(std::memory_order_relaxed);
  if (state == Receive::done) return;  // found something already
  r.found = std::move(found);
  if (state == Receive::pending) return;
  r.state.store(Receive::pending, std::memory_order_relaxed);
  lock.unlock();
  start_receive();
}

// Only the counter is let go. The receive stays pending, and what it brings goes to the next read.
void TlsStream::unwatch() {
  if (!receive_) return;
  std::lock_guard lock(receive_->mutex);
  receive_->found.reset();
}

// True when a recv would have to wait. A byte waiting, a closed connection or a hard error gives
// false; the peek leaves the byte in place.
bool TlsStream::silent() {
  char byte;
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && TlsSocketBio::retry(errno);
}

void TlsStream::Receive::completed(boost::system::error_code e, std::size_t received) {
  std::unique_lock lock(mutex);
  Waiter w = std::exchange(waiter, {});
  // A cancelled receive or a closed descriptor brought no result, so the state returns to idle
  // rather than done and no counter is raised.
  const bool nothing = e == asio::error::operation_aborted || e == asio::error::bad_descriptor;
  if (nothing) {
    state.store(idle, std::memory_order_release);
  } else {
    ec = e;
    n = received;
    state.store(done, std::memory_order_release);
  }
  auto counted = !w && !nothing ? std::move(found) : nullptr;
  found.reset();
  // Released before resuming, since dispatch may run the operation right here and its next read
  // can take this mutex. A real error is not passed on: the operation resumes with success and
  // meets the error in that read.
  lock.unlock();
  if (counted) counted->fetch_add(1, std::memory_order_relaxed);
  // The waiting operation goes on where it runs: at once when that is here.
  if (w)
    asio::dispatch(w.executor,
                   [f = std::move(w.resume), e = nothing ? e : boost::system::error_code{}]() mutable { f(e); });
}

void TlsStream::Receive::dropped() {
  Waiter w;  // destroyed after the lock is let go
  std::lock_guard lock(mutex);
  w = std::exchange(waiter, {});
  state.store(idle, std::memory_order_release);
}

// `wait` names the wait being cancelled, so a late cancellation of wait 3 cannot end wait 4. The
// receive itself goes on, and its bytes serve a later read.
void TlsStream::Receive::abandon(std::uint64_t wait) {
  std::unique_lock lock(mutex);
  if (!waiter || wait != waits) return;  // already resumed, or another wait's
  Waiter w = std::exchange(waiter, {});
  lock.unlock();
  // Never inside the cancellation's own call.
  asio::post(w.executor, [f = std::move(w.resume)]() mutable { f(asio::error::operation_aborted); });
}

// OpenSSL calls this for the certificates of the chain; the name is compared only on the peer's
// own. name_mismatch_ is set only when the chain check had passed, which tells a wrong name from
// an untrusted certificate.
int TlsStream::verify(int preverified, X509_STORE_CTX* ctx) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<TlsStream*>(SSL_get_app_data(ssl)) : nullptr;
  if (!self) return 0;
  asio::ssl::verify_context context(ctx);
  const bool ok = asio::ssl::host_name_verification(self->host_)(preverified != 0, context);
  if (preverified && !ok) self->name_mismatch_ = true;
  return ok ? 1 : 0;
}

// To be called before the handshake, which sends the server name and runs verify against host_. An
// IP address is not sent, as SNI carries host names only.
bool TlsStream::verify_host(const std::string& host, bool address) {
  if (!ssl_ || !SSL_get_rbio(ssl_)) return false;
  host_ = host;
  if (!address && !SSL_set_tlsext_host_name(ssl_, host_.c_str())) return false;
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, &TlsStream::verify);
  return true;
}

// Has to follow the OpenSSL call directly, since it judges that call by its result and the error
// queue. When it returns read or write, ec is clear and the same call is to be repeated after the
// wait.
TlsStream::Want TlsStream::settle(int result, boost::system::error_code& ec) {
  const int error = SSL_get_error(ssl_, result);
  ec = {};
  wants_write_ = error == SSL_ERROR_WANT_WRITE;
  switch (error) {
    case SSL_ERROR_NONE:
      return Want::nothing;
    case SSL_ERROR_WANT_READ:
      return Want::read;
    case SSL_ERROR_WANT_WRITE:
      return Want::write;
    case SSL_ERROR_ZERO_RETURN:
      // The peer said close_notify, so this is an orderly end, unlike stream_truncated below.
      ec = asio::error::eof;
      return Want::nothing;
    case SSL_ERROR_SYSCALL: {
      const unsigned long queued = ERR_get_error();
      // The errno kept by the BIO is the nearest cause, so it goes before the error queue.
      if (socket_error_ != 0)
        ec = boost::system::error_code(socket_error_, boost::system::system_category());
      else if (queued != 0)
        ec = boost::system::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      else
        ec = asio::ssl::error::stream_truncated;  // the connection ended without close_notify
      return Want::nothing;
    }
    case SSL_ERROR_SSL: {
      const unsigned long queued = ERR_get_error();
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = asio::ssl::error::stream_truncated;
      else
        ec = boost::system::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      return Want::nothing;
    }
    default:
      ec = asio::ssl::error::unexpected_result;
      return Want::nothing;
  }
}

namespace {

// SSL_get_error reads the thread's error queue, which must be empty before the
// call it judges. It nearly always is: looking costs less than clearing it.
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

template <class Call>
TlsStream::Want TlsStream::transfer(std::size_t size, std::size_t& n, boost::system::error_code& ec, Call call) {
  n = 0;
  ec = {};
  // An empty buffer succeeds without asking OpenSSL, which would give no clear result for zero
  // bytes.
  if (size == 0) return Want::nothing;
  clear_errors();
  // Otherwise settle could blame this call for the errno of an earlier one.
  socket_error_ = 0;
  const int r = call(size, &n);
  if (r != 1) return settle(r, ec);
  wants_write_ = false;
  return Want::nothing;
}

TlsStream::Want TlsStream::try_read(asio::mutable_buffer b, std::size_t& n, boost::system::error_code& ec) {
  return transfer(b.size(), n, ec,
                  [&](std::size_t size, std::size_t* got) { return SSL_read_ex(ssl_, b.data(), size, got); });
}

TlsStream::Want TlsStream::try_write(asio::const_buffer b, std::size_t& n, boost::system::error_code& ec) {
  return transfer(b.size(), n, ec,
                  [&](std::size_t size, std::size_t* put) { return SSL_write_ex(ssl_, b.data(), size, put); });
}

std::size_t TlsStream::read(asio::mutable_buffer b, boost::system::error_code& ec) {
  std::size_t n = 0;
  // A needed wait leaves ec clear, so without this the caller would see zero bytes and no error.
  if (try_read(b, n, ec) != Want::nothing) ec = asio::error::would_block;
  return n;
}

std::size_t TlsStream::write(asio::const_buffer b, boost::system::error_code& ec) {
  std::size_t n = 0;
  if (try_write(b, n, ec) != Want::nothing) ec = asio::error::would_block;
  return n;
}

// Repeated until it wants nothing more; SSL_connect picks up where it stopped. no_memory stands
// for an SSL object or BIO the constructor could not make.
TlsStream::Want TlsStream::Handshake::attempt(TlsStream& s, std::size_t&, boost::system::error_code& ec) const {
  if (!s.ssl_ || !SSL_get_rbio(s.ssl_)) {
    ec = asio::error::no_memory;
    return Want::nothing;
  }
  clear_errors();
  s.socket_error_ = 0;
  return s.settle(SSL_connect(s.ssl_), ec);
}

}  // namespace support
