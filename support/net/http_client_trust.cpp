#include "support/net/http_client_trust.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>

namespace support::http {

namespace {

// The system's bundle as X509_STORE_load_file reads it, read once per process
// and per path: parsing its ~150 certificates costs more than the rest of a
// client's start, and a process makes clients often (each application state
// that talks HTTPS has its own). A bundle that could not be read is not kept,
// so a later client tries again.
class SystemBundle {
 public:
  // Adds the bundle's certificates and revocation lists to `store`; false when
  // the bundle cannot be read.
  static bool add_to(X509_STORE* store, const std::string& path) {
    // Kept to the end of the process, which a client may outlive on a thread of its own.
    static auto* const mutex = new std::mutex;
    static auto* const read = new std::map<std::string, std::shared_ptr<SystemBundle>>;
    std::shared_ptr<SystemBundle> bundle;
    {
      std::lock_guard lock(*mutex);
      if (const auto it = read->find(path); it != read->end()) {
        bundle = it->second;
      } else {
        bundle = std::shared_ptr<SystemBundle>(new SystemBundle());
        if (!bundle->store_ || X509_STORE_load_file(bundle->store_, path.c_str()) != 1) return false;
        read->emplace(path, bundle);
      }
    }
    // Only read from here on: the kept store is never used to verify.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(bundle->store_);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      const X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
      if (X509* cert = X509_OBJECT_get0_X509(object)) {
        if (X509_STORE_add_cert(store, cert) != 1) return false;
      } else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object)) {
        if (X509_STORE_add_crl(store, crl) != 1) return false;
      }
    }
    return true;
  }
  ~SystemBundle() {
    if (store_) X509_STORE_free(store_);
  }
  SystemBundle(const SystemBundle&) = delete;
  SystemBundle& operator=(const SystemBundle&) = delete;

 private:
  SystemBundle() : store_(X509_STORE_new()) {}
  X509_STORE* store_;
};

}  // namespace

Trust::~Trust() {
  stores.clear();
  if (share) curl.share_cleanup(share);
  if (base.store) X509_STORE_free(base.store);
}

CURLcode Trust::on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* chosen = static_cast<Store*>(user);
  auto* self = chosen->trust;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, chosen->store);
  self->connections.fetch_add(1, std::memory_order_relaxed);
  if (SSL_CTX_get_cert_store(ctx) != chosen->store) self->foreign_stores.fetch_add(1, std::memory_order_relaxed);
  return CURLE_OK;
}

X509_STORE* Trust::make_store(const std::vector<X509*>& more) {
  X509_STORE* store = X509_STORE_new();
  bool loaded = store != nullptr;
  const bool given = !extra.empty() || !more.empty();
  if (loaded && !bundle.empty()) loaded = SystemBundle::add_to(store, bundle) || given;
  if (loaded && !folder.empty()) X509_STORE_load_path(store, folder.c_str());  // looked up on demand
  ERR_clear_error();
  if (!loaded) {
    if (store) X509_STORE_free(store);
    return nullptr;
  }
  for (auto* cert : extra) X509_STORE_add_cert(store, cert);
  for (auto* cert : more) X509_STORE_add_cert(store, cert);
  ERR_clear_error();
  store_loads.fetch_add(1, std::memory_order_relaxed);
  return store;
}

const Trust::Store* Trust::store_for(const std::shared_ptr<const Authorities>& authorities) {
  if (!authorities) return &base;
  std::lock_guard lock(stores_mutex);
  if (auto it = stores.find(authorities.get()); it != stores.end()) {
    if (it->second.authorities.lock() == authorities) return it->second.store.get();
    stores.erase(it);  // another authorities object at the address of one gone
  }
  std::erase_if(stores, [](const auto& entry) { return entry.second.authorities.expired(); });
  X509_STORE* store = make_store(authorities->held().certs);
  if (!store) return nullptr;
  auto made = std::make_unique<Store>(Store{this, store});
  const Store* out = made.get();
  stores.emplace(authorities.get(), Entry(authorities, std::move(made)));
  return out;
}

Result<void> Trust::load() {
  const char* bundle_path = nullptr;
  const char* folder_path = nullptr;
  CURL* probe = curl.easy_init();
  if (!probe) return fail("the HTTP client could not be initialised");
  curl.easy_getinfo(probe, CURLINFO_CAINFO, &bundle_path);
  curl.easy_getinfo(probe, CURLINFO_CAPATH, &folder_path);
  if (bundle_path) bundle = bundle_path;
  if (folder_path) folder = folder_path;
  curl.easy_cleanup(probe);
  base = Store{this, make_store({})};
  if (!base.store) return fail("the system certificate authorities could not be read");
  share = curl.share_init();
  if (!share) return fail("the HTTP client could not be initialised");
  curl.share_setopt(share, CURLSHOPT_LOCKFUNC, &Trust::lock);
  curl.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Trust::unlock);
  curl.share_setopt(share, CURLSHOPT_USERDATA, this);
  curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return {};
}

}  // namespace support::http
