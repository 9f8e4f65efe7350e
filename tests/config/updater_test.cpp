// The update check against a loopback HTTPS stand-in of the account service, and
// the verification of downloaded archives with minisign signatures made here
// with a throw-away key pair.
#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>

#include "src/config/updater.hpp"
#include "support/crypto.hpp"
#include "tests/harness/https_stand_in.hpp"
#include "tests/harness/run_coroutine.hpp"

namespace {

using test_support::Reply;

// A minisign key pair that lives only in this test process.
class TestKey {
 public:
  // The random 8-byte id goes into both the public-key file and every signature, so a verifier can
  // tell a foreign key from a bad signature. key_ must be null when keygen runs, since OpenSSL
  // then allocates the key that the destructor frees.
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    id_ = support::crypto::random_bytes(8).value();
  }
  ~TestKey() { EVP_PKEY_free(key_); }

  // Base64 of the minisign public-key file.
  std::string public_file() const {
    unsigned char pk[32];
    // len is read as the buffer's capacity and then overwritten with the size written; a raw
    // Ed25519 public key is 32 bytes.
    std::size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_, pk, &len);
    // The binary payload is 2 + 8 + 32 = 42 bytes, which gives 56 base64 characters. The finished
    // two-line text is then encoded once more as a whole.
    const auto line = support::crypto::base64_encode("Ed" + id_ + std::string(reinterpret_cast<char*>(pk), 32));
    return support::crypto::base64_encode(
        "untrusted comment: minisign public key: " + support::crypto::hex_encode(id_) + "\n" + line + "\n");
  }

  // Base64 of a minisign signature file over `data`; prehashed with BLAKE2b-512 when asked.
  std::string sign(std::string_view data, bool prehash, std::string_view trusted = "timestamp:1700000000") const {
    std::string message(data);
    if (prehash) {
      unsigned char digest[64];
      // For the prehashed form the 64-byte digest replaces the data as the signed message,
      // whatever the size of the data.
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), digest, &n, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<char*>(digest), n);
    }
    const auto sig = raw_sign(message);
    // The second signature covers the 64 raw bytes of the first followed by the comment text,
    // without its "trusted comment: " label. This ties the comment to this one signature, so
    // neither can be exchanged alone.
    const auto global = raw_sign(sig + std::string(trusted));
    return support::crypto::base64_encode("untrusted comment: signature from a test key\n" +
                                          support::crypto::base64_encode((prehash ? "ED" : "Ed") + id_ + sig) +
                                          "\ntrusted comment: " + std::string(trusted) + "\n" +
                                          support::crypto::base64_encode(global) + "\n");
  }

 private:
  std::string raw_sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing. It also has no incremental
    // mode, so the whole message goes through the single EVP_DigestSign call below.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
  EVP_PKEY* key_ = nullptr;
  std::string id_;
};

// Each test gets its own server, client and key. A test registers replies on server_, calls
// check() to obtain a release, and passes that release to download(), which fetches the address
// that release_json() wrote into it.
class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() {
    client_ = support::http::Client::create({.extra_ca_file = server_.ca_file()}).value();
    settings_.endpoints = {server_.origin() +
                           "/api/update/check?target={{target}}&arch={{arch}}&current_version={{current_version}}"
                           "&channel=stable"};
    settings_.pubkey = key_.public_file();
  }
  // The result has two layers: an outer error means the check failed, an empty optional means
  // there is no update, and a filled one holds the release. Tests must look at both.
  support::Result<std::optional<updater::Release>> check(std::string version = "3.3.4") {
    return rt_.run(updater::check(*client_, settings_, {"linux", "x86_64", std::move(version)}));
  }
  support::Result<std::string> download(const updater::Release& r) {
    return rt_.run(updater::download(*client_, r, settings_, 1 << 20));
  }
  // The signature is inserted as given, so a caller can pair it with other archive bytes.
  // "/archive" needs its own reply before download() is called.
  std::string release_json(std::string_view version, std::string_view signature) {
    return support::json::Json{
        {"version", version}, {"url", server_.origin() + "/archive"}, {"signature", signature}, {"notes", "Fixes."}}
        .dump();
  }

  // Members are destroyed in reverse order, so the client goes before the server and the runtime
  // it was used with.
  test_support::Runtime rt_;
  test_support::HttpsStandIn server_;
  std::shared_ptr<support::http::Client> client_;
  updater::Settings settings_;
  TestKey key_;
  const std::string archive_ = "archive bytes of version 3.4.0";
};

TEST_F(UpdateCheck, NoContentMeansNoUpdateAndTheQueryIsEncoded) {
  server_.on("/api/update/check", Reply::with_type(204, "text/plain", ""));
  const auto r = check("3.3.4-rc.1+build.5");
  ASSERT_TRUE(r) << r.error();
  // The outer result was asserted above; this looks at the optional inside it.
  EXPECT_FALSE(*r);
  const auto got = server_.received("/api/update/check");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target,
            "/api/update/check?target=linux&arch=x86_64&current_version=3.3.4-rc.1%2Bbuild.5&channel=stable");
}

TEST_F(UpdateCheck, AcceptsASignedNewerArchiveInBothSignatureForms) {
  for (const bool prehash : {false, true}) {
    SCOPED_TRACE(prehash ? "prehashed" : "plain");
    server_.on("/api/update/check", Reply::json(200, release_json("3.4.0", key_.sign(archive_, prehash))));
    server_.on("/archive", Reply::with_type(200, "application/octet-stream", archive_));
    const auto r = check();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->version, "3.4.0");
    EXPECT_EQ((*r)->notes, "Fixes.");
    const auto bytes = download(**r);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, archive_);

    // A new uuid for each pass keeps the two signature forms from sharing a staging directory.
    const auto staging = std::filesystem::temp_directory_path() / ("updater-test-" + support::crypto::uuid_v4());
    const auto staged = updater::install(*bytes, **r, staging);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->filename(), "OrvellaEdu-3.4.0.update");
    std::filesystem::remove_all(staging);
  }
}

TEST_F(UpdateCheck, RefusesTamperedForeignAndOlderReleases) {
  // This key signs the untouched archive correctly, so the key is the only thing wrong in its row.
  const TestKey other;
  struct Row {
    const char* name;
    std::string version;
    std::string signature;
    std::string served;
    const char* error;
  };
  // Signatures are made over archive_ itself, while the served bytes gain one character at the end
  // or at the front.
  const Row rows[] = {
      {"tampered", "3.4.0", key_.sign(archive_, false), archive_ + "!", "the archive's signature does not verify"},
      {"tampered prehashed", "3.4.0", key_.sign(archive_, true), "x" + archive_,
       "the archive's signature does not verify"},
      {"other key", "3.4.0", other.sign(archive_, false), archive_,
       "the archive was signed with another key than the configured one"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each pass relies on these replies taking the place of those registered for the same paths in
    // the pass before.
    server_.on("/api/update/check", Reply::json(200, release_json(row.version, row.signature)));
    server_.on("/archive", Reply::with_type(200, "application/octet-stream", row.served));
    const auto r = check();
    // The check accepts every row because 3.4.0 is newer than 3.3.4; the refusal comes from
    // download().
    ASSERT_TRUE(r && *r);
    const auto bytes = download(**r);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), row.error);
  }
  // A correctly signed release that is not newer is refused at the check.
  for (const char* version : {"3.3.4", "3.3.3", "3.4.0-rc.1"}) {
    SCOPED_TRACE(version);
    server_.on("/api/update/check", Reply::json(200, release_json(version, key_.sign(archive_, false))));
    // A pre-release sorts before its final version: 3.4.0-rc.1 is older than 3.4.0 but newer than
    // 3.3.4, so that row needs 3.4.0 as the running version. The std::string makes this a
    // comparison of text rather than of pointers.
    const auto r = check(version == std::string("3.4.0-rc.1") ? "3.4.0" : "3.3.4");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("is not newer than the running version"), std::string::npos) << r.error();
  }
}

TEST_F(UpdateCheck, FailuresAreReportedNotMistakenForNoUpdate) {
  server_.on("/api/update/check", Reply::json(500, "{}"));
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update check failed with status 500");
  server_.on("/api/update/check", Reply::json(200, R"({"version":"3.4.0"})"));
  // With no url or signature the outer result must be an error; an empty optional would fail this
  // line.
  EXPECT_FALSE(check());
  settings_.endpoints = {"http://localhost:1/api/update/check"};
  r = check();
  ASSERT_FALSE(r);
  // Matching the text shows that the scheme was refused, which a mere connection failure would
  // not.
  EXPECT_NE(r.error().find("must use https"), std::string::npos);
}

TEST(UpdateEndpoint, EncodesOnlyControlPlusAndNonAscii) {
  EXPECT_EQ(updater::encode_value("3.3.4"), "3.3.4");
  EXPECT_EQ(updater::encode_value("3.3.4-beta.1+exp.sha"), "3.3.4-beta.1%2Bexp.sha");
  // Escaping works byte by byte, so the two UTF-8 bytes of one accented letter become %C3%A9.
  EXPECT_EQ(updater::encode_value("a\nb\xc3\xa9"), "a%0Ab%C3%A9");
  const auto url = updater::endpoint_url(
      "https://account.orvella.app/api/update/check?target={{target}}&arch={{arch}}&current_version={{current_version}}"
      "&channel=stable",
      {"darwin", "x86_64", "3.3.4"});
  EXPECT_EQ(
      url.value(),
      "https://account.orvella.app/api/update/check?target=darwin&arch=x86_64&current_version=3.3.4&channel=stable");
}

TEST(UpdateSignature, RejectsMalformedInputsWithoutCrashing) {
  const TestKey key;
  const auto good = key.sign("data", false);
  // This baseline shows that the refusals below come from the altered input and not from the key
  // or the signature.
  EXPECT_TRUE(updater::verify("data", good, key.public_file()));
  EXPECT_FALSE(updater::verify("data", "not base64!", key.public_file()));
  EXPECT_FALSE(updater::verify("data", support::crypto::base64_encode("one line\n"), key.public_file()));
  // This decodes to two lines like a real key file, but the second does not hold a key.
  EXPECT_FALSE(updater::verify("data", good, support::crypto::base64_encode("x\ny\n")));
  // A changed trusted comment breaks the global signature.
  auto file = support::crypto::base64_decode(good).value();
  // The replacement has the same 10 characters' length and changes only the colon, so the line
  // layout and the signature over the data stay intact.
  file.replace(file.find("timestamp:"), 10, "timestamp;");
  const auto r = updater::verify("data", support::crypto::base64_encode(file), key.public_file());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the signature's trusted comment does not verify");
}

}  // namespace
