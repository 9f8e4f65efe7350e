// The HTTPS upstream's connection stream over boost::asio::ssl::stream, with
// the calls the upstream makes of support::TlsStream, for measuring the two
// against each other (ORVELLA_UPSTREAM_ASIO_SSL). asio releases OpenSSL's
// buffers after every record by itself; an idle connection is not watched:
// taking it asks the socket directly (a one-byte MSG_PEEK receive), as the
// upstream does for a connection taken before its watch started.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_context.hpp>

namespace bench {

// Wraps an asio TLS client stream so that the peer's certificate name is checked and a wrong name
// can be told from other handshake failures. `verify_host` has to come before `async_handshake`:
// it installs the callback that the handshake runs and that sets the flag `name_mismatch` reads
// afterwards. Reads and writes then go straight to asio. Before an idle connection is used again,
// `has_pending` looks at bytes already taken off the socket and `silent` at the socket itself.
class AsioTlsStream {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using executor_type = Stream::executor_type;
  using next_layer_type = Stream::next_layer_type;
  using lowest_layer_type = Stream::lowest_layer_type;

  AsioTlsStream(const boost::asio::any_io_executor& executor, boost::asio::ssl::context& ctx)
      : stream_(executor, ctx) {}

  executor_type get_executor() { return stream_.get_executor(); }
  next_layer_type& next_layer() { return stream_.next_layer(); }
  lowest_layer_type& lowest_layer() { return stream_.lowest_layer(); }
  SSL* native_handle() { return stream_.native_handle(); }

  // `address` says that `host` is an IP literal: SNI carries DNS names only, so none is sent then,
  // while the certificate is still checked against the address. On false the verify mode and
  // callback are not set, so the handshake must not follow.
  bool verify_host(const std::string& host, bool address) {
    if (!address && !SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str())) return false;
    stream_.set_verify_mode(boost::asio::ssl::verify_peer);
    // The callback holds `this`, so the object must not move once this is set.
    stream_.set_verify_callback([this, check = boost::asio::ssl::host_name_verification(host)](
                                    bool preverified, boost::asio::ssl::verify_context& context) {
      const bool ok = check(preverified, context);
      // Runs for each certificate of the chain. An untrusted chain arrives with `preverified`
      // false and leaves the flag alone; a trusted one for another host has `preverified` true and
      // `ok` false, and sets it.
      if (preverified && !ok) name_mismatch_ = true;
      return ok;
    });
    return true;
  }
  bool name_mismatch() const { return name_mismatch_; }

  void release_buffers() {}
  bool has_pending() {
    SSL* ssl = stream_.native_handle();
    // The first test covers bytes inside OpenSSL, even an incomplete record; the second covers
    // encrypted bytes waiting in the BIO that OpenSSL reads from.
    return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
  }
  void watch(std::shared_ptr<std::atomic<std::size_t>> = nullptr) {}
  void unwatch() {}
  bool watched() const { return false; }
  bool silent() {
    char byte;
    const ssize_t n = ::recv(stream_.next_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // A result of 0 (the peer closed) or 1 (bytes nobody asked for) means not silent, as does any
    // other error. The peeked byte stays queued for the next TLS read.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return stream_.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return stream_.read_some(buffers);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return stream_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return stream_.write_some(buffers);
  }
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }
  template <class Token>
  auto async_handshake(Token&& token) {
    return stream_.async_handshake(Stream::client, std::forward<Token>(token));
  }

 private:
  Stream stream_;
  bool name_mismatch_ = false;
};

}  // namespace bench
