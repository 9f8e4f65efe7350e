// The HTTP client's trust: the authorities files it reads and the certificate
// stores its connections verify against, with the TLS sessions and DNS answers
// its workers share. Private to support/net/http_client*.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/net/curl_library.hpp"
#include "support/net/http_authorities.hpp"
#include "support/net/http_request.hpp"
#include "support/result.hpp"

namespace support::http {

// The certificate store every connection of a client verifies against: the
// system's bundle (and hashed folder) as libcurl would load them, plus the
// extra authorities. Built once; each new TLS context takes a reference to it
// instead of reading the bundle again. Requests that carry authorities of their
// own get a store of their own (the client's and theirs), built at the first
// such request. TLS sessions and DNS answers are shared by the workers too.
struct Trust {
  // One store, as a TLS context callback finds it.
  struct Store {
    Trust* trust = nullptr;
    X509_STORE* store = nullptr;
  };

  explicit Trust(const CurlLibrary& curl) : curl(curl) {}

  const CurlLibrary& curl;
  std::string bundle;  // the system's, as this libcurl would read them
  std::string folder;
  std::vector<X509*> extra;  // the client's own further authorities (owned by the client's state)
  Store base;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::atomic<std::size_t> store_loads{0};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> foreign_stores{0};

  // The stores of the authorities requests carry, while those authorities live
  // (a transfer holds its request's; a TLS context holds its own reference to
  // the store, so a store can go with its authorities).
  struct Entry {
    std::weak_ptr<const Authorities> authorities;
    std::unique_ptr<Store> store;
    Entry(std::weak_ptr<const Authorities> a, std::unique_ptr<Store> s)
        : authorities(std::move(a)), store(std::move(s)) {}
    Entry(Entry&&) = default;
    ~Entry() {
      if (store) X509_STORE_free(store->store);
    }
  };
  std::mutex stores_mutex;
  std::map<const Authorities*, Entry> stores;

  ~Trust();

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Trust*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Trust*>(user)->locks[data].unlock(); }

  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user);

  // A store of the system's authorities, the client's extra ones and `more`.
  X509_STORE* make_store(const std::vector<X509*>& more);

  // The store of the requests that carry `authorities` (none: the base one);
  // null when it cannot be built.
  const Store* store_for(const std::shared_ptr<const Authorities>& authorities);

  // Finds the system's authorities as this libcurl reads them, builds the
  // base store and the share of TLS sessions and DNS answers.
  Result<void> load();
};

}  // namespace support::http
