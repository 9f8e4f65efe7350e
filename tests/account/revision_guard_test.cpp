// The account revision guard: work runs only under the current revision, with
// every credential write kept out until it ends.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "src/account_store/license_gateway.hpp"
#include "tests/account/account_app.hpp"

namespace account_test {
namespace {

std::string sign_in(AccountApp& a, const std::string& token = "tok") {
  auto revision = license::write_license(a.app(), support::Secret(token), std::nullopt);
  EXPECT_TRUE(revision.has_value()) << revision.error();
  return *revision;
}

TEST(RevisionGuard, RunsOnlyUnderTheCurrentRevision) {
  AccountApp a;
  const auto signed_out = a.sign_in_page().call("get_license_context").value.at("revision").get<std::string>();
  // A signed-out revision is never current.
  EXPECT_EQ(license::with_current_revision(signed_out, [] { return 1; }).refusal,
            "The account changed before sign-in completed");

  const auto first = sign_in(a);
  EXPECT_EQ(license::current_revision().value(), first);
  auto ran = license::with_current_revision(first, [] { return 7; });
  ASSERT_TRUE(ran.ran());
  EXPECT_EQ(*ran.result, 7);

  // A sign-out and a new sign-in: the old revision never matches again.
  ASSERT_TRUE(license::write_license(a.app(), std::nullopt, std::nullopt).has_value());
  sign_in(a, "tok-2");
  EXPECT_FALSE(license::with_current_revision(first, [] { return 1; }).ran());

  // Byte for byte: another letter case is another revision.
  auto upper = *license::current_revision().value();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(license::with_current_revision(upper, [] { return 1; }).ran());
}

TEST(RevisionGuard, AWriteWaitsForGuardedWorkAndTheNonBlockingGuardRefusesMeanwhile) {
  AccountApp a;
  const auto revision = sign_in(a);
  std::promise<void> inside, release;
  std::future<std::string> refusal;
  std::thread worker([&] {
    license::with_current_revision(revision, [&] {
      inside.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  inside.get_future().wait();
  EXPECT_EQ(license::try_with_current_revision(revision, [] { return 1; }).refusal,
            "Your account is being updated. Try opening Orvella again shortly.");
  auto writer =
      std::async(std::launch::async, [&] { return license::write_license(a.app(), std::nullopt, std::nullopt); });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // held out by the work
  release.set_value();
  worker.join();
  EXPECT_TRUE(writer.get().has_value());
  EXPECT_EQ(license::try_with_current_revision(revision, [] { return 1; }).refusal,
            "The account changed before the window could be restored");
}

// A write that waits for the secret store (a keyring asking the student)
// holds the account-write lock alone: the store's readers answer meanwhile
// with the account as it was, and a later write waits for its turn and lands
// last.
TEST(RevisionGuard, AWriteWaitingOnTheSecretStoreLeavesReadersAnsweringAndWritesInOrder) {
  using namespace std::chrono_literals;
  AccountApp a;
  const auto before = sign_in(a, "tok-1");
  a.secrets().hold(platform::secret_store::FakeSecretStore::Op::write);
  auto first = std::async(std::launch::async,
                          [&] { return license::write_license(a.app(), support::Secret("tok-2"), std::nullopt); });
  ASSERT_TRUE(a.secrets().await_held(1));

  auto reading = std::async(std::launch::async,
                            [] { return std::pair(license::current_revision(), license::get_license_token()); });
  const bool answered = reading.wait_for(10s) == std::future_status::ready;
  if (!answered) a.secrets().release();
  ASSERT_TRUE(answered) << "a reader waited for the secret store";
  const auto [revision, token] = reading.get();
  ASSERT_TRUE(revision.has_value());
  EXPECT_EQ(*revision, before);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->expose(), "tok-1");

  auto second =
      std::async(std::launch::async, [&] { return license::write_license(a.app(), std::nullopt, std::nullopt); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // held out by the first write
  a.secrets().release();
  const auto wrote = first.get();
  const auto cleared = second.get();
  ASSERT_TRUE(wrote.has_value()) << wrote.error();
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_NE(*cleared, *wrote);
  EXPECT_EQ(license::current_revision().value(), std::nullopt) << "the later write, a sign-out, stays";
  EXPECT_FALSE(license::get_license_token().has_value());
  EXPECT_FALSE(a.secrets().peek(kService, "licenseToken").has_value());
}

TEST(RevisionGuard, WorkThatTakesTheAccountWriteLockAgainIsRefusedInsteadOfHanging) {
  AccountApp a;
  const auto revision = sign_in(a);
  auto ran = license::with_current_revision(
      revision, [&] { return license::write_license(a.app(), std::nullopt, std::nullopt); });
  ASSERT_TRUE(ran.ran());
  EXPECT_EQ(ran.result->error(), "The account store is unavailable");
  auto refreshed = license::with_current_revision(
      revision, [&] { return license::refresh_gateway_token(a.app(), std::nullopt, revision).has_value(); });
  ASSERT_TRUE(refreshed.ran());
  EXPECT_FALSE(*refreshed.result);
  EXPECT_EQ(a.service().received(test_support::account_paths::gateway_token).size(), 0u);
}

TEST(RevisionGuard, AnUnloadedStoreIsNotInitialized) {
  license::reset_for_tests();
  EXPECT_EQ(license::current_revision().error(), "The account store is not initialized");
  EXPECT_EQ(license::try_with_current_revision("x", [] { return 1; }).refusal, "The account store is not initialized");
  EXPECT_EQ(license::with_current_revision("x", [] { return 1; }).refusal, "The account store is not initialized");
}

// The guard reads the account store only through the answers registered for
// the process: without them a loaded, signed-in store reads as not loaded.
TEST(RevisionGuard, AsksOnlyTheRegisteredStore) {
  AccountApp a;
  const auto revision = sign_in(a);
  struct Registered {
    ~Registered() { license::register_revisions(license::store_revisions()); }
  } restore;
  license::register_revisions(nullptr);
  EXPECT_EQ(license::current_revision().error(), "The account store is not initialized");
  EXPECT_EQ(license::with_current_revision(revision, [] { return 1; }).refusal, "The account store is not initialized");
  EXPECT_EQ(license::try_with_current_revision(revision, [] { return 1; }).refusal,
            "The account store is not initialized");
  license::register_revisions(license::store_revisions());
  EXPECT_EQ(license::current_revision().value(), revision);
  EXPECT_TRUE(license::with_current_revision(revision, [] { return 1; }).ran());
  EXPECT_TRUE(license::try_with_current_revision(revision, [] { return 1; }).ran());
}

}  // namespace
}  // namespace account_test
