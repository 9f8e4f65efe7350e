/*
 * Loads the account token and device id once per process into one shared vault and puts later
 * changes to them in order. A load reads the JSON store file and the secret store, then publishes
 * the vault through an atomic flag that readers test before they lock. A credential write takes
 * the account-write lock, checks its conditions, persists a copy of the vault and puts that copy
 * in place; the application's own writers also open and finish a device authority change around
 * it. Before loading, readers get the not-initialized error or an empty answer.
 */
#include "src/account_store/license.hpp"

#include <filesystem>
#include <system_error>

#include "host/app.hpp"
#include "platform/secret_store/secret_store.hpp"
#include "src/account_store/account_services.hpp"
#include "src/account_store/device_native.hpp"
#include "src/config/identity.hpp"
#include "src/guards/profile.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace license {

namespace {

namespace fs = std::filesystem;
namespace log = support::log;
using platform::secret_store::Code;
using support::Secret;

// The state shared by all functions here. `loaded` is the gate: while it is false, vault and
// storage may be empty.
struct Process {
  PoisonMutex store;
  // Set once, under `store`; read without it only after `loaded` is seen.
  std::atomic<bool> loaded{false};
  // Filled before `loaded` becomes true, even when the load failed, so vault() dereferences it
  // without a test of its own.
  std::optional<license_vault::Vault> vault;
  std::optional<Storage> storage;
  // Weak, so that the store does not keep the application alive; the commands that get no
  // application lock it for each call.
  std::weak_ptr<host::App> app;
};

Process& process() {
  static Process p;
  return p;
}

// The store file as a JSON object: an absent file is an empty store; a file
// that cannot be read, or is not an object, is "The account store is unavailable".
support::Result<support::json::Json> read_store_file(const fs::path& file) {
  std::error_code ec;
  // Does not follow links, so a link to a missing target is not taken for an absent store.
  const auto status = fs::symlink_status(file, ec);
  // The type is tested before `ec`, because a missing file can set `ec` as well and must still
  // count as an empty store.
  if (status.type() == fs::file_type::not_found) return support::json::Json::object();
  if (ec) return support::fail(std::string(kStoreUnavailable));
  auto text = support::files::read_private(file, kMaxStoreBytes);
  if (!text) return support::fail(std::string(kStoreUnavailable));
  auto data = support::json::parse_strict(*text);
  if (!data || !data->is_object()) return support::fail(std::string(kStoreUnavailable));
  return std::move(*data);
}

// The folder is created first, so the first save on a new machine has a place to write to.
support::Status save_store_file(const fs::path& file, const support::json::Json& data) {
  auto bytes = support::json::dump(data);
  if (!bytes) return support::fail(bytes.error());
  TRY_STATUS(support::files::create_private_dir(file.parent_path()));
  return support::files::write_atomic(file, *bytes);
}

// A legacy value kept in the store file: moved into its secret-store item,
// and out of the file, when the item can be written.
void move_legacy(const Storage& storage, support::json::Json& data, std::string_view key, const Secret& value) {
  if (!storage.secrets->write(storage.service, key, value)) return;  // moved at a later load
  // The key leaves the file only after the secret store has taken the value. If the save then
  // fails, the value stays in both places, and the next load finds the item first and does not
  // look at the key.
  data.erase(std::string(key));
  if (auto saved = save_store_file(storage.file, data); !saved)
    log::warn(kLogTarget, "The account store file could not be saved", {{"error", saved.error()}});
}

struct Loaded {
  std::optional<std::string> device_id;  // also after a failed load, when the file held a valid one
  support::Result<license_vault::Vault> vault = support::fail(std::string(kStoreUnavailable));
};

// The token comes from the secret store, else from the legacy key of the file, else there is none.
// Only item_not_found opens the way to the legacy key: any other secret-store error fails the
// load, so that an unreadable token is not mistaken for a signed-out account.
Loaded load(const Storage& storage) {
  Loaded out;
  auto data = read_store_file(storage.file);
  if (!data) {
    out.vault = support::fail(data.error());
    return out;
  }
  std::optional<std::string> device_id;
  if (auto found = data->find("deviceId"); found != data->end()) {
    if (!found->is_string()) {
      out.vault = support::fail(std::string(kStoreInvalid));
      return out;
    }
    device_id = found->get<std::string>();
    // Kept apart from the vault, so that initialize_from can still pass the id to an unsettled
    // vault when a later step fails, such as reading the secret store.
    out.device_id = device_id;
  }
  std::optional<Secret> token;
  auto item = storage.secrets->read(storage.service, kLicenseTokenItem);
  if (item) {
    token = std::move(*item);
  } else if (item.error().code != Code::item_not_found) {
    out.vault = support::fail(std::string(kStoreUnavailable));
    return out;
  } else if (auto legacy = data->find(std::string(kLicenseTokenItem)); legacy != data->end()) {
    if (!legacy->is_string()) {
      out.vault = support::fail(std::string(kStoreInvalid));
      return out;
    }
    token.emplace(legacy->get_ref<const std::string&>());
    move_legacy(storage, *data, kLicenseTokenItem, *token);
  }
  out.vault = license_vault::Vault::load(std::move(token), std::move(device_id));
  return out;
}

// An item that is already absent counts as removed, so a sign-out can be repeated.
support::Status remove_item(const Storage& storage, std::string_view account) {
  auto removed = storage.secrets->remove(storage.service, account);
  if (!removed && removed.error().code != Code::item_not_found) return support::fail(removed.error().message);
  return support::ok();
}

std::shared_ptr<host::App> bound_app() { return process().app.lock(); }

}  // namespace

// ---- locks ----

support::Result<VaultGuard> vault() {
  auto& p = process();
  // The acquire load pairs with the release store in initialize_from: whoever sees true also sees
  // the finished vault and storage.
  if (!p.loaded.load(std::memory_order_acquire)) return support::fail(std::string(kNotInitialized));
  auto guard = p.store.lock();
  if (!guard) return support::fail(std::string(kStoreUnavailable));
  return VaultGuard(std::move(*guard), *p.vault);
}

// Needs no mutex, since the storage is set before `loaded` is published and is replaced afterwards
// only by the test reset.
std::optional<Storage> loaded_storage() {
  auto& p = process();
  if (!p.loaded.load(std::memory_order_acquire)) return std::nullopt;
  return p.storage;
}

// ---- loading ----

Storage storage_of(host::App& app) {
  // Without account services `secrets` stays null; initialize_from then publishes an unsettled
  // vault, and persist refuses to write.
  Storage out;
  out.file = app.dirs().app_data / std::string(kStoreFile);
  out.service = std::string(identity::app_identifier) + std::string(kAccountStoreSuffix);
  if (auto services = account_services::of(app)) out.secrets = (*services)->secrets;
  return out;
}

void initialize(host::App& app) {
  {
    // The application whose checks the writers apply: the first one to set up.
    auto guard = process().store.lock();
    // Also true once a bound application has been destroyed, so a later one can take its place.
    // The guard's block ends before initialize_from, which takes the same non-re-entrant lock.
    if (guard && process().app.expired()) process().app = app.weak_from_this();
  }
  initialize_from(storage_of(app));
}

// The first call decides for the whole process. A failed load is published too, as an unsettled
// vault, so later calls do not try again and the readers answer from that vault.
void initialize_from(Storage storage) {
  auto& p = process();
  auto guard = p.store.lock();
  if (!guard || p.loaded.load()) return;
  // Starts out as a failure, which is the result that stands when there is no secret store to load
  // from.
  Loaded loaded;
  if (storage.secrets) {
    loaded = load(storage);
  }
  const bool ok = loaded.vault.has_value();
  // Worked out before the next statement moves the vault away.
  const bool signed_in = ok && loaded.vault->license_token.has_value();
  p.vault.emplace(ok ? std::move(*loaded.vault) : license_vault::Vault::unsettled(std::move(loaded.device_id)));
  p.storage = std::move(storage);
  // Must stay after vault and storage are filled: a reader that sees true uses them at once.
  p.loaded.store(true, std::memory_order_release);
  log::info(kLogTarget, "Native account state loaded", {{"loaded", ok}, {"signed_in", signed_in}});
}

// ---- storing ----

support::Status persist(const Storage& storage, const std::optional<Secret>& token, const std::string& device_id,
                        bool remove_gateway) {
  // The secret store is written first and the file last, so a secret-store failure returns before
  // the file is touched. The steps are not undone: when the file cannot be saved, the token item
  // has already changed.
  if (!storage.secrets) return support::fail("no secret store");
  if (token) {
    auto written = storage.secrets->write(storage.service, kLicenseTokenItem, *token);
    if (!written) return support::fail(written.error().message);
  } else {
    TRY_STATUS(remove_item(storage, kLicenseTokenItem));
  }
  if (remove_gateway) TRY_STATUS(remove_item(storage, kGatewayTokenItem));
  auto data = read_store_file(storage.file);
  // An unreadable file does not stop the write but is replaced by a new object; other keys are
  // carried over only when the file could be read.
  auto object = data ? std::move(*data) : support::json::Json::object();
  object["deviceId"] = device_id;
  // A legacy token left here would come back: after a sign-out the next load would find no token
  // item, take the file's value and sign the student in again.
  object.erase(std::string(kLicenseTokenItem));
  object.erase(std::string(kGatewayTokenItem));
  return save_store_file(storage.file, object);
}

namespace {

// The vault's write through the loaded storage, with the account-write lock
// held (by the caller) and the store's own lock not: the write is made on a
// copy of the store, persisted (the secret store may wait for the student), and
// the copy put in place. Readers meanwhile see the store as it was before the
// write; writers wait for the account-write lock, so no write overtakes another
// and none is lost between the copy and its return.
support::Status write_vault(std::optional<Secret> token, std::string device_id) {
  std::optional<license_vault::Vault> next;
  std::optional<Storage> storage;
  {
    auto v = TRY(vault());
    next.emplace(*v);
    // Copied while the guard still holds the store's lock. The block then ends, so that readers
    // are not held up while the write is persisted.
    storage = process().storage;
  }
  // The final `true` asks persist to remove the gateway token item as well, so a token fetched for
  // the former credentials is not used with the new ones.
  auto written = next->write(
      std::move(token), std::move(device_id),
      [&storage](const std::optional<Secret>& t, const std::string& id) { return persist(*storage, t, id, true); });
  // The copy goes in place after a failed write as well, so readers see whatever state
  // Vault::write left in it; the failure itself is returned to the caller.
  auto v = TRY(vault());
  *v = std::move(*next);
  return written;
}

// Recovery work begun for the credentials before a write cannot complete.
// A leaf lock, taken only after the account-write lock is released.
void forget_recovery(host::App* app) {
  if (!app) return;
  if (auto neighbours = app->try_state<WriteNeighbours>(); neighbours && neighbours->forget_recovery)
    neighbours->forget_recovery(*app);
}

bool service_running(const host::App& app) {
  const auto neighbours = app.try_state<WriteNeighbours>();
  return neighbours && neighbours->service_running && neighbours->service_running(app);
}

}  // namespace

// All refusals come before anything is stored. The profile and service checks apply only to a new
// token, so a sign-out passes both. The revision returned is read while the account-write lock is
// still held, so it belongs to this write and not to a later one.
support::Result<std::string> write_license(host::App& app, std::optional<Secret> token,
                                           std::optional<std::string> expected_revision) {
  if (token && private_storage::PROFILE.is_set()) return support::fail(std::string(kProfileOpen));
  support::Result<std::string> out = support::fail(std::string(kStoreUnavailable));
  {
    auto held = write_lock().lock();
    if (!held) return support::fail(std::string(kStoreUnavailable));
    if (token && service_running(app)) return support::fail(std::string(kServiceRunning));
    std::string device_id;
    {
      auto v = TRY(vault());
      // A sign-in that began at one revision is refused when another write has meanwhile led to a
      // different one. The account-write lock, held since before this test, keeps other writers
      // out until the new token is stored.
      if (expected_revision && v->revision() != *expected_revision) return support::fail(std::string(kWriteChanged));
      // The device id outlives sign-in and sign-out; a new one is made only when the store has
      // none.
      device_id = v->device_id ? *v->device_id : support::crypto::uuid_v4();
    }
    // Opened after the checks, so a refused write leaves no change behind. When the authority is
    // busy, this returns before anything is persisted.
    auto change = TRY(device_native::begin_change(app));
    const support::Status written = write_vault(std::move(token), std::move(device_id));
    // finish_change reports the credentials as persisted, so it is reached only when the write
    // succeeded.
    if (!written) {
      out = support::fail(written.error());
    } else if (auto finished = device_native::finish_change(std::move(change)); !finished) {
      out = support::fail(finished.error());
    } else {
      auto v = TRY(vault());
      out = v->revision();
    }
  }
  // Stands outside the block because the account-write lock must be released first. It also runs
  // after a failed write, but not after the refusals above.
  forget_recovery(&app);
  return out;
}

support::Result<std::string> save_license_if_current(host::App& app, Secret token, std::string expected) {
  return write_license(app, std::move(token), std::move(expected));
}

support::Result<std::string> get_or_create_device_id(host::App& app) {
  support::Result<std::string> out = support::fail(std::string(kStoreUnavailable));
  {
    auto held = write_lock().lock();
    if (!held) return support::fail(std::string(kStoreUnavailable));
    {
      // Looked up under the account-write lock, so two first callers cannot each make an id: the
      // second waits, then finds the id of the first and returns it without a write.
      auto v = TRY(vault());
      if (v->device_id) return *v->device_id;
    }
    auto change = TRY(device_native::begin_change(app));
    auto id = support::crypto::uuid_v4();
    const support::Status written = write_vault(std::nullopt, id);
    if (!written) {
      out = support::fail(written.error());
    } else if (auto finished = device_native::finish_change(std::move(change)); !finished) {
      out = support::fail(finished.error());
    } else {
      out = std::move(id);
    }
  }
  forget_recovery(&app);
  return out;
}

// A store that is not loaded, cannot be locked or is not settled gives none, just as a signed-out
// one does; callers cannot tell these cases apart.
std::optional<Secret> get_license_token() {
  auto v = vault();
  if (!v || !(*v)->settled) return std::nullopt;
  return (*v)->license_token;
}

support::Result<LicenseContext> get_license_context(host::App& app) {
  // Called only to make sure that an id exists. Its result is dropped, and both fields are read
  // below under one lock, so the id and the revision belong together.
  TRY(get_or_create_device_id(app));
  auto v = TRY(vault());
  if (!v->device_id) return support::fail(std::string(kNoDevice));
  return LicenseContext{*v->device_id, v->revision()};
}

device_authority::Outcome<std::optional<device_authority::Credentials>> device_credentials() {
  auto v = vault();
  if (!v) return std::unexpected(device_authority::Failure::Credentials);
  auto pair = (*v)->credentials();
  if (!pair) return std::unexpected(device_authority::Failure::Credentials);
  // Signed out is a successful answer without credentials, not a failure.
  if (!*pair) return std::optional<device_authority::Credentials>();
  auto made = device_authority::Credentials::make(std::move((*pair)->license_token), std::move((*pair)->device_id));
  // The failure reported by make is passed on as it is, not turned into Failure::Credentials.
  if (!made) return std::unexpected(made.error());
  return std::optional<device_authority::Credentials>(std::move(*made));
}

// ---- the revision guard's answers ----

namespace {

// Only a settled store with a token has a revision to compare with. In both refusal methods a
// returned text means refused and nullopt means go on.
class StoreRevisions final : public Revisions {
 public:
  support::Result<std::optional<std::string>> current() override {
    auto v = TRY(vault());
    if (!v->settled || !v->license_token) return std::optional<std::string>();
    return std::optional<std::string>(v->revision());
  }

  std::optional<std::string> refusal_for(std::string_view expected, std::string_view changed) override {
    auto v = vault();
    // A store that cannot be locked refuses with its own error, so the caller's `changed` text is
    // kept for a real difference.
    if (!v) return v.error();
    if (!(*v)->settled || !(*v)->license_token || (*v)->revision() != expected) return std::string(changed);
    return std::nullopt;
  }

  std::optional<std::string> try_refusal_for(std::string_view expected) override {
    auto& p = process();
    if (!p.loaded.load(std::memory_order_acquire)) return std::string(kNotInitialized);
    // Does not go through vault(), which would wait for the mutex; a store in use answers kBusy at
    // once.
    auto guard = p.store.try_lock();
    if (!guard) return std::string(kBusy);
    const auto& v = *p.vault;
    if (!v.settled || !v.license_token || v.revision() != expected) return std::string(kRestoreChanged);
    return std::nullopt;
  }
};

}  // namespace

// One instance serves all callers: it has no fields and reads the process's store at each call.
std::shared_ptr<Revisions> store_revisions() {
  static const auto answers = std::make_shared<StoreRevisions>();
  return answers;
}

// ---- commands ----

LicenseStatus get_license_status() {
  // Valid means only that a token which is not empty is stored; no server is asked, and email and
  // error stay empty.
  const auto token = get_license_token();
  return LicenseStatus{token && !token->empty(), std::nullopt, std::nullopt};
}

std::optional<std::string> get_license_token_command() {
  auto token = get_license_token();
  if (!token) return std::nullopt;
  // The token leaves its Secret wrapper here, and the plain copy belongs to the caller.
  return std::string(token->expose());
}

support::Result<LicenseContext> get_license_context_command() {
  // The locked pointer keeps the application alive until the command returns.
  auto app = bound_app();
  if (!app) return support::fail(std::string(kNotInitialized));
  return get_license_context(*app);
}

support::Status save_license(Secret license_token) {
  auto app = bound_app();
  if (!app) return support::fail(std::string(kNotInitialized));
  // Without an expected revision the write replaces whatever account is stored; the new revision
  // is dropped.
  TRY(write_license(*app, std::move(license_token), std::nullopt));
  return support::ok();
}

support::Result<std::string> save_license_if_current_command(Secret license_token, std::string expected_revision) {
  auto app = bound_app();
  if (!app) return support::fail(std::string(kNotInitialized));
  return save_license_if_current(*app, std::move(license_token), std::move(expected_revision));
}

support::Result<std::string> get_device_id(host::App& app) { return get_or_create_device_id(app); }

// ---- tests ----

void reset_for_tests() {
  auto& p = process();
  // Taken in the usual order, so a write in progress ends before its storage is cleared.
  auto write = write_lock().lock();
  auto guard = p.store.lock();
  p.loaded.store(false);
  p.vault.reset();
  p.storage.reset();
  p.app.reset();
}

support::Result<std::string> write_for_tests(std::optional<Secret> token) {
  auto held = write_lock().lock();
  if (!held) return support::fail(std::string(kStoreUnavailable));
  std::string id;
  {
    auto v = TRY(vault());
    id = v->device_id ? *v->device_id : support::crypto::uuid_v4();
  }
  TRY_STATUS(write_vault(std::move(token), std::move(id)));
  auto v = TRY(vault());
  return v->revision();
}

}  // namespace license
