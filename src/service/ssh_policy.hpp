// What an SSH port forward may be asked to do: the checks of the page's
// target, the argument lists of the two ssh runs (the "-G" resolution and the
// forward with its forced options), what is accepted from the resolution's
// report, and the messages for an ssh process that ended. (Which pages may ask
// is the commands' caller column, src/service/command_rows.hpp.)
// Plain functions over values: nothing here starts a process, blocks or logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace ssh::policy {

// The target the page asks for.
struct SshInput {
  std::string host;
  std::optional<std::string> user;
  std::optional<std::uint16_t> port;
  std::uint16_t remote_port = 0;
  std::optional<std::uint16_t> local_port;
  std::optional<std::string> config_file;
  std::optional<std::string> identity_file;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

BOOST_DESCRIBE_STRUCT(SshInput, (),
                      (host, user, port, remote_port, local_port, config_file, identity_file, username, password))

// Read as an object with exactly the known keys (unknown keys and missing
// required ones are refused) or as an array of the nine values in order, by
// the rules after the namespace, refused in these words.
std::string input_words(const support::json::Refusal& refusal);

// What the resolution run's report is allowed to hand on to the forward.
struct Resolved {
  std::string host;
  std::string user;
  std::uint16_t port = 0;
  std::vector<std::string> identity_files;
  std::vector<std::string> carried;  // "key=value"
};

enum class SshStatus { connecting, ready, unavailable, failed, stopped };
BOOST_DESCRIBE_ENUM(SshStatus, connecting, ready, unavailable, failed, stopped)
bool active(SshStatus status);

// How the page reaches the remote service through the forward.
struct SshHttp {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> password;
};
BOOST_DESCRIBE_STRUCT(SshHttp, (), (url, username, password))

// One connection as the page sees it.
struct SshConnection {
  std::string id;
  std::string host;
  std::string user;
  std::uint16_t port = 22;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  std::optional<std::string> config_file;
  std::optional<std::string> identity_file;
  SshStatus status = SshStatus::connecting;
  std::optional<std::string> error;
  SshHttp http;
};
BOOST_DESCRIBE_STRUCT(SshConnection, (),
                      (id, host, user, port, remote_port, local_port, config_file, identity_file, status, error, http))

inline constexpr std::size_t kMaxPath = 4096;
inline constexpr std::size_t kMaxIdentityFiles = 32;
inline constexpr std::size_t kMaxCarried = 8192;
// The largest configuration file read for its directives.
inline constexpr std::size_t kMaxConfigFile = 1024 * 1024;

inline constexpr std::string_view kBadHost = "Enter a hostname, IP address or SSH host alias";
inline constexpr std::string_view kBadUser = "Enter a valid SSH username";
inline constexpr std::string_view kBadPort = "Ports must be between 1 and 65535";
inline constexpr std::string_view kBadSignIn = "The server sign-in details are not valid";
inline constexpr std::string_view kBadPath = "Choose an absolute SSH file path without control characters";
inline constexpr std::string_view kNoHome = "The home directory is unavailable";
inline constexpr std::string_view kNotAbsolute = "Choose an absolute SSH file path or one beginning with ~/";
inline constexpr std::string_view kNotText = "The SSH file path is not valid text";
inline constexpr std::string_view kRunsCommands =
    "This SSH configuration file can run commands or read other files (Match, Include or a setting ending in "
    "Command), which Orvella does not allow. Choose a configuration file without them.";
// {} is the setting's name in lower case.
inline constexpr std::string_view kUnsupportedSetting =
    "This SSH configuration file uses the setting \"{}\", which Orvella does not allow. Choose a configuration "
    "file with only host, user, port, key, host key and algorithm settings.";
inline constexpr std::string_view kUnreadableConfig = "The selected SSH configuration file could not be read";

// Nothing, or why the input is refused.
std::optional<std::string> validate(const SshInput& input);
// The absolute path ("~/" expanded with `home`), or why it is refused.
support::Result<std::string> path(std::string_view text, const std::optional<std::filesystem::path>& home);
// The forced options, each behind its own "-o".
std::vector<std::string> options();
// The arguments of the "-G" resolution run.
std::vector<std::string> resolver(const SshInput& input);
// Accepts the whole report of the resolution run or refuses it.
support::Result<Resolved> resolved(std::string_view output);
// The arguments of the forward.
std::vector<std::string> arguments(const SshInput& input, const Resolved& values, std::uint16_t local_port);
// The message for an ssh process that ended, from its standard error.
std::string failure(std::string_view error_output);

// Nothing, or why the configuration text is refused: kRunsCommands for Match,
// Include and every setting whose name ends in "Command", kUnsupportedSetting
// for any other setting outside the short list a forward needs. Keywords are
// read as ssh reads them or more broadly (case-insensitive, quotes dropped
// anywhere in a word, "=" and white space separating words).
std::optional<std::string> refused_directive(std::string_view config);
// The same for a file, read up to kMaxConfigFile bytes.
std::optional<std::string> refused_config_file(const std::filesystem::path& file);

}  // namespace ssh::policy

template <>
inline constexpr support::json::RecordRules support::json::record_rules<ssh::policy::SshInput> = {
    .name = "SshInput",
    .refuse_unknown = true,
    .sequence = true,
    .sequence_min = 9,
    .unknown_first = true,
    .wording = ssh::policy::input_words};
