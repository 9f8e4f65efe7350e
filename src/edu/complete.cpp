// Completing a sign-in: from an issued credential to a signed-in student with
// a running gateway, own folders and provider files, a remembered session when
// asked, and the sign-in handed to the account session.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "edu-gateway/src/providers/engine.hpp"
#include "edu-gateway/src/providers/providers.hpp"
#include "host/app.hpp"
#include "src/account_store/license.hpp"
#include "src/account/license_gate.hpp"
#include "src/edu/keychain.hpp"
#include "src/edu/session.hpp"
#include "src/edu/settings.hpp"
#include "src/service/server.hpp"
#include "src/service/service_recovery.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace edu::session {

namespace {

constexpr std::string_view kProviderStoreId = "ovedu";


// A completion without a generation is never stale. With one, any move of the counter makes it so:
// started at 4 and now at 5 gives true, still at 4 gives false.
bool generation_changed(State& state, const std::optional<std::uint64_t>& generation) {
  return generation && state.restore_generation().load() != *generation;
}

// What a completion recorded is taken back after a failure past the gateway
// step: signed out, the remembered item deleted, the token signed out.
runtime::Task<support::Status> undo(host::App& app, State& state, SharedBearer token, std::string failure) {
  // The temporary from inner() is gone at the end of this statement, so the session state is not
  // held across the await below.
  state.inner()->signed_out(std::nullopt, false);
  auto forgetting = keychain::remove(keychain::secrets_of(app), keychain_service(state));
  co_await std::move(forgetting);
  retire(state, token);
  emit(app);
  co_return support::fail(std::move(failure));
}

}  // namespace

support::Result<std::filesystem::path> student_directories(host::App& app, std::string_view user_id) {
  const auto& base = app.dirs().app_data;
  // An empty base would give a relative path and put the student's folders under the working
  // directory.
  if (base.empty()) return support::fail(internal("the application has no local data folder"));
  const auto root = edu_gateway::engine::student_root(base, user_id);
  // Stops at the first folder that fails; those made before it stay. The "data" folder is the one
  // data_home() reports.
  for (const char* name : {"data", "config", "cache", "state", "tmp"}) {
    const auto folder = root / name;
    if (auto made = support::files::create_private_dir(folder); !made)
      return support::fail(internal(folder.string() + ": " + made.error()));
  }
  return root;
}

runtime::Task<support::Status> activate(host::App& app, State& state, std::optional<std::uint64_t> generation) {
  // With a ServerState already present, a new account cannot be activated in this process. The
  // same test follows a failed save below, since the state can appear while the work is on the
  // pool, and the student should then be told to restart.
  if (app.try_state<server::ServerState>()) co_return support::fail(std::string(codes::restart_required));
  if (generation_changed(state, generation)) co_return support::fail(std::string(codes::signed_out));
  // The account store writes through the secret store: on the blocking pool.
  auto shared = app.shared_from_this();
  // The lambda holds its own shared pointer, which keeps the application alive while the pool
  // thread uses it.
  auto reading = runtime::blocking([shared] { return license::get_license_context(*shared); });
  auto context = co_await std::move(reading);
  if (!context) co_return support::fail(internal(context.error()));
  // The account session's own token for this sign-in: "edu-session-" and a UUID.
  auto saving = runtime::blocking([shared, expected = context->revision]() mutable {
    support::Secret desktop_token("edu-session-" + support::crypto::uuid_v4());
    // Passes on the revision read above, so that a change made to the account between the two pool
    // jobs fails the save instead of being overwritten.
    return license::save_license_if_current(*shared, std::move(desktop_token), std::move(expected));
  });
  auto revision = co_await std::move(saving);
  if (!revision) {
    if (app.try_state<server::ServerState>()) co_return support::fail(std::string(codes::restart_required));
    co_return support::fail(internal(revision.error()));
  }

  std::optional<support::Result<license_gate::Followup>> done;
  try {
    auto job = runtime::blocking([shared, &state, generation, rev = *revision]() {
      // The generation is tested again from inside the activation, because a sign-out may have
      // come since the check at the top. Capturing by reference is fine here: this coroutine waits
      // for the job, so its frame outlives the callback.
      return license_gate::activate_at(*shared, rev, [&]() -> support::Status {
        if (generation_changed(state, generation)) return support::fail(std::string(codes::signed_out));
        return support::ok();
      });
    });
    // An exception leaves done empty and is handled with the ordinary failures below. The clean-up
    // cannot sit in the handler itself, where co_await is not allowed.
    done.emplace(co_await std::move(job));
  } catch (const std::exception&) {
    done.reset();
  }
  if (!done || !*done) {
    // The desktop account token stored above belongs to a sign-in that did
    // not happen: it is cleared again while the account is still at its
    // revision.
    auto clearing =
        runtime::blocking([shared, rev = *revision] { return license::write_license(*shared, std::nullopt, rev); });
    if (auto cleared = co_await std::move(clearing); !cleared)
      support::log::warn(kLogTarget, "Edu could not clear the unused desktop account token", {{"error", cleared.error()}});
    // The signed_out code is passed on unchanged so that the page can tell a cancelled sign-in
    // from a fault; other errors are wrapped as internal.
    if (done && done->error() == codes::signed_out) co_return support::fail(std::string(codes::signed_out));
    co_return support::fail(internal(done ? done->error() : std::string("the activation was interrupted")));
  }
  // The local service's recovery monitor works for this sign-in's account from
  // now on; the sign-in stands without it.
  if (auto enabled = service_recovery::verified(app, *revision); !enabled)
    support::log::warn(kLogTarget, "Edu could not enable local service recovery", {{"error", enabled.error()}});
  if (**done == license_gate::Followup::main_window) {
    // The start-up has finished already: the main window takes the sign-in
    // window's place on the main thread.
    std::optional<support::Result<support::Status>> shown;
    try {
      auto work = shared->run_on_main([shared] { return license_gate::finish_activation(*shared, license_gate::Followup::main_window); });
      shown.emplace(co_await std::move(work));
    } catch (const std::exception&) {
      shown.reset();
    }
    // Three layers can fail: the await threw (shown is empty), the main thread did not run the
    // work, or finish_activation returned an error. None of them undoes the sign-in, which is
    // already activated.
    if (!shown || !*shown || !**shown)
      support::log::warn(kLogTarget, "Edu could not show the main window after sign-in", {});
  }
  co_return support::ok();
}

runtime::Task<support::Status> complete(host::App& app, State& state, std::optional<std::uint64_t> generation,
                                        SharedBearer token, edu_gateway::credential::Credential credential,
                                        std::string username, bool remember) {
  // A stale completion ends before anything is installed, so there is nothing for undo to take
  // back.
  if (generation_changed(state, generation)) co_return support::fail(std::string(codes::signed_out));

  // These copies must be taken before the credential is moved into install_gateway; they are
  // written to the session state only after the later steps have succeeded.
  auto models = credential.models;
  auto default_model = credential.default_model;
  auto catalog = credential.catalog;
  auto images = credential.images;
  const ServiceFlags flags{credential.latex, credential.citation};
  const auto expiry = rfc3339(credential.expires_at);
  const auto user = credential.user;

  // Up to this point only the token needs retiring. Once the gateway has the credential, failures
  // go through undo instead.
  if (auto installed = install_gateway(app, state, std::move(credential), token); !installed) {
    internal(installed.error());
    retire(state, token);
    co_return support::fail(std::string(codes::internal));
  }
  const auto service = keychain_service(state);

  auto root = student_directories(app, user.id);
  if (!root) {
    auto undoing = undo(app, state, token, root.error());
    co_return co_await std::move(undoing);
  }

  {
    // The store is prepared before the session becomes signedIn. A failed sync costs only the
    // student's own providers, not the sign-in.
    edu_gateway::providers::Store store(*root, kProviderStoreId);
    if (auto synced = store.sync(); !synced)
      support::log::warn(kLogTarget, "Edu could not prepare the student's own providers", {{"code", code(synced.error())}});
  }

  bool remembered = false;
  if (remember) {
    auto saving = keychain::save(keychain::secrets_of(app), service, username, *token);
    remembered = co_await std::move(saving);
  }
  // Runs both when the student did not ask to be remembered and when saving failed. With remember
  // true and save returning false, any older item is deleted and the status reports remembered as
  // false, so no earlier student's session is restored later.
  if (!remembered) {
    auto forgetting = keychain::remove(keychain::secrets_of(app), service);
    co_await std::move(forgetting);
  }
  {
    auto saving = settings::save_last(app, std::nullopt);
    co_await std::move(saving);
  }

  bool current = true;
  {
    auto inner = state.inner();
    // Compared and recorded under one hold of the inner state, after the awaits above gave a
    // sign-out time to happen. The stale case only sets a flag, because undo takes the inner state
    // itself and must run after this block.
    if (generation_changed(state, generation)) {
      current = false;
    } else {
      inner->account_token = token;
      inner->student_root = *root;
      inner->default_model = std::move(default_model);
      inner->model_catalog = std::move(catalog);
      inner->image_models = std::move(images);
      inner->service_flags = flags;
      inner->phase = EduPhase::signedIn;
      inner->username = username;
      inner->models = std::move(models);
      inner->key_expires_at = expiry;
      inner->invite_code = user.invite_code;
      inner->invites_left = user.invites_left;
      inner->has_password = user.has_password;
      inner->remembered = remembered;
      inner->notice.reset();
    }
  }
  if (!current) {
    auto undoing = undo(app, state, token, std::string(codes::signed_out));
    co_return co_await std::move(undoing);
  }

  // The phase is signedIn already, so environment() and data_home() can answer while the
  // activation runs. Should it fail, undo takes the phase back and the activation's own error is
  // returned.
  auto activating = activate(app, state, generation);
  auto activated = co_await std::move(activating);
  if (!activated) {
    auto undoing = undo(app, state, token, activated.error());
    co_return co_await std::move(undoing);
  }
  emit(app);
  co_return support::ok();
}

}  // namespace edu::session
