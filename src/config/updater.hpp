// The update check and the verified download of update archives.
//
// The endpoint template of the updater's plug-in settings is completed with the
// target, the architecture and the running version; an answer of 204 means no
// update, another 2xx answer carries the release description
//   {"version": "3.4.0", "url": "https://…/archive", "signature": "<base64 of the .minisig file>",
//    "notes": "…", "pub_date": "…"}
// and an archive is accepted only when its minisign signature verifies against
// the configured public key (Ed25519, over the archive or over its BLAKE2b-512
// digest when the signature says so) and its version is newer than the running one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/json.hpp"
#include "support/net/http_client.hpp"
#include "support/result.hpp"

namespace updater {

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public-key file
};

// From the updater's entry of the plug-in settings map.
support::Result<Settings> settings_from(const support::json::Json& entry);

// Percent-encodes control characters, "+" and every non-ASCII byte; the rest stays.
std::string encode_value(std::string_view value);

struct Environment {
  std::string target;           // the operating system ("linux")
  std::string arch;             // the processor architecture ("x86_64")
  std::string current_version;  // the running version
};
Environment running_environment(std::string current_version);

// The template with its three placeholders replaced; only https URLs are accepted.
support::Result<std::string> endpoint_url(std::string_view endpoint_template, const Environment& env);

struct Release {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};
BOOST_DESCRIBE_STRUCT(Release, (), (version, url, signature, notes, pub_date))

// Asks each endpoint in turn: a release, nothing when no update is available,
// or the error of the last endpoint. A release whose version is not newer than
// the running one is refused.
boost::asio::awaitable<support::Result<std::optional<Release>>> check(support::http::Client& client,
                                                                      const Settings& settings, const Environment& env);

// Verifies `data` against a minisign signature file (given as base64 of the
// file) with the public key (base64 of the minisign public-key file).
support::Status verify(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64);

// Downloads the archive of `release` over https and verifies it; only a
// verified archive is returned.
boost::asio::awaitable<support::Result<std::string>> download(support::http::Client& client, const Release& release,
                                                              const Settings& settings, std::size_t max_bytes);

// Installing on Linux: the verified archive is written (owner-only) into
// `staging_dir` as "<product>-<version>.update"; the running program is not
// replaced. Gives the staged file.
support::Result<std::filesystem::path> install(std::string_view archive, const Release& release,
                                               const std::filesystem::path& staging_dir);

}  // namespace updater
