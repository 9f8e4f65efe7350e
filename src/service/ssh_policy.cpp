#include "src/service/ssh_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "support/ascii.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace ssh::policy {

namespace {

using Json = support::json::Json;

bool ascii_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool ip_address(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  if (host.find('\0') == std::string_view::npos && ip_address(std::string(host))) return true;
  return std::all_of(host.begin(), host.end(), ascii_name_byte);
}

bool valid_user(std::string_view user) {
  return !user.empty() && user.size() <= 64 && user.front() != '-' &&
         std::all_of(user.begin(), user.end(), ascii_name_byte);
}

// Below U+0020, U+007F, or U+0080 to U+009F (encoded as C2 80 to C2 9F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long n = std::stoul(std::string(text));
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

constexpr std::array<std::string_view, 23> kForced{"BatchMode=yes",
                                                   "StrictHostKeyChecking=yes",
                                                   "UpdateHostKeys=no",
                                                   "ExitOnForwardFailure=yes",
                                                   "ConnectTimeout=10",
                                                   "ConnectionAttempts=1",
                                                   "ServerAliveInterval=15",
                                                   "ServerAliveCountMax=2",
                                                   "PermitLocalCommand=no",
                                                   "ProxyCommand=none",
                                                   "ProxyJump=none",
                                                   "ControlMaster=no",
                                                   "ControlPath=none",
                                                   "ControlPersist=no",
                                                   "ForkAfterAuthentication=no",
                                                   "ForwardAgent=no",
                                                   "ForwardX11=no",
                                                   "GatewayPorts=no",
                                                   "PasswordAuthentication=no",
                                                   "KbdInteractiveAuthentication=no",
                                                   "PreferredAuthentications=publickey",
                                                   "CanonicalizeHostname=no",
                                                   "Tunnel=no"};

constexpr std::array<std::string_view, 6> kCarriedKeys{"identityagent",      "identitiesonly",       "hostkeyalias",
                                                       "userknownhostsfile", "globalknownhostsfile", "certificatefile"};

struct FailureRow {
  std::array<std::string_view, 2> phrases;
  std::string_view message;
};
constexpr std::array<FailureRow, 5> kFailures{{
    {{"host key verification failed", "remote host identification has changed"},
     "SSH host verification failed. Verify this host in your terminal before connecting; Orvella never accepts or "
     "changes host keys."},
    {{"permission denied", "no more authentication methods"},
     "SSH authentication failed. Use an existing key or an unlocked SSH agent; interactive password prompts are "
     "disabled."},
    {{"address already in use", "cannot listen to port"},
     "The local forwarding port is already in use. Choose another port or Automatic."},
    {{"could not resolve hostname", "could not resolve hostname"},
     "SSH could not find that host. Check the hostname and SSH configuration."},
    {{"connection refused", "connection refused"},
     "The SSH server refused the connection. Check its address and port."},
}};
constexpr std::string_view kStopped =
    "The SSH process stopped. Check the host, key or agent, and existing SSH configuration in your terminal.";

// The words of one configuration line as ssh reads them, or less kindly:
// white space and "=" separate words, a backslash keeps the next character,
// and single and double quotes are dropped wherever they stand (ssh drops a
// quote inside a keyword too). A word that quotes made empty still counts.
std::vector<std::string> config_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (quote != 0 ? c == quote : (c == '"' || c == '\'')) {
      quote = quote != 0 ? 0 : c;
      in_word = true;
    } else if (quote == 0 && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '=')) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The settings a configuration file may hold: what names the host and the
// account, the keys and the host keys, and the connection's algorithms and
// timing. Each is only read by the resolution run; none runs a program or
// reads another configuration file.
constexpr std::string_view kAllowedSettings[]{
    "host",
    "hostname",
    "user",
    "port",
    "proxyjump",
    "identityfile",
    "certificatefile",
    "identitiesonly",
    "preferredauthentications",
    "pubkeyauthentication",
    "userknownhostsfile",
    "globalknownhostsfile",
    "stricthostkeychecking",
    "hostkeyalias",
    "checkhostip",
    "serveraliveinterval",
    "serveralivecountmax",
    "connecttimeout",
    "connectionattempts",
    "tcpkeepalive",
    "compression",
    "addressfamily",
    "hostkeyalgorithms",
    "pubkeyacceptedalgorithms",
    "pubkeyacceptedkeytypes",
    "ciphers",
    "macs",
    "kexalgorithms",
    "loglevel",
    "addkeystoagent",
};

// The refusal for one line's keyword (lower case), or nothing.
std::optional<std::string> refused_keyword(const std::string& keyword) {
  if (keyword == "match" || keyword == "include" || keyword.ends_with("command")) return std::string(kRunsCommands);
  if (std::ranges::find(kAllowedSettings, keyword) != std::end(kAllowedSettings)) return std::nullopt;
  const bool printable = !keyword.empty() && keyword.size() <= 64 &&
                         std::all_of(keyword.begin(), keyword.end(),
                                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  return fmt::format(fmt::runtime(kUnsupportedSetting), printable ? keyword : "(unreadable)");
}

}  // namespace

bool active(SshStatus status) {
  return status == SshStatus::connecting || status == SshStatus::ready || status == SshStatus::unavailable;
}

std::string input_words(const support::json::Refusal& r) {
  using support::json::Fault;
  using support::json::fault_text;
  using Kind = support::json::Refusal::Kind;
  switch (r.kind) {
    case Kind::bad_length:
      return fault_text(Fault::other_error, "invalid length " + std::to_string(r.value.size()) +
                                                ", expected struct SshInput with 9 elements");
    case Kind::unknown_key:
      return fault_text(Fault::other_error, "unknown field `" + r.key + "`");
    case Kind::not_record:
      return fault_text(Fault::type_error, "invalid type: expected struct SshInput");
    case Kind::missing_key:
      return fault_text(Fault::missing_key, "missing field `" + r.key + "`");
    case Kind::wrong_type:
    case Kind::out_of_range:
      if (r.expected.shape == support::json::Expected::Shape::integer)
        return fault_text(Fault::type_error, "invalid value: " + r.value.dump() + ", expected u16");
      break;
    default:
      break;
  }
  return support::json::library_wording(r);
}

std::optional<std::string> validate(const SshInput& input) {
  if (!valid_host(input.host)) return std::string(kBadHost);
  if (input.user && !valid_user(*input.user)) return std::string(kBadUser);
  if ((input.port && *input.port == 0) || (input.local_port && *input.local_port == 0) || input.remote_port == 0)
    return std::string(kBadPort);
  if (input.username &&
      (input.username->size() > 256 || input.username->find(':') != std::string::npos || has_control(*input.username)))
    return std::string(kBadSignIn);
  if (input.password && (input.password->size() > 4096 || input.password->find('\0') != std::string::npos))
    return std::string(kBadSignIn);
  return std::nullopt;
}

support::Result<std::string> path(std::string_view text, const std::optional<std::filesystem::path>& home) {
  if (text.empty() || text.size() > kMaxPath || has_control(text)) return support::fail(std::string(kBadPath));
  std::filesystem::path out;
  if (text.size() >= 2 && text.starts_with("~/")) {
    if (!home) return support::fail(std::string(kNoHome));
    out = *home / std::string(text.substr(2));
  } else {
    out = std::string(text);
  }
  if (!out.is_absolute()) return support::fail(std::string(kNotAbsolute));
  if (!support::utf8::valid(out.native())) return support::fail(std::string(kNotText));
  return out.string();
}

std::vector<std::string> options() {
  std::vector<std::string> out;
  for (const auto option : kForced) {
    out.emplace_back("-o");
    out.emplace_back(option);
  }
  return out;
}

std::vector<std::string> resolver(const SshInput& input) {
  std::vector<std::string> out{"-G", "-F", input.config_file.value_or("/dev/null")};
  for (auto& option : options()) out.push_back(std::move(option));
  out.insert(out.end(), {"-o", "ClearAllForwardings=yes"});
  if (input.user) out.insert(out.end(), {"-l", *input.user});
  if (input.port) out.insert(out.end(), {"-p", std::to_string(*input.port)});
  if (input.identity_file) out.insert(out.end(), {"-i", *input.identity_file});
  out.push_back(input.host);
  return out;
}

support::Result<Resolved> resolved(std::string_view output) {
  std::optional<std::string> host, user, port;
  Resolved out;
  while (!output.empty()) {
    const auto end = output.find('\n');
    auto line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const auto key = line.substr(0, space);
    const auto value = line.substr(space + 1);
    if (key == "hostname") {
      if (!host) host = std::string(support::ascii::trim(value));
    } else if (key == "user") {
      if (!user) user = std::string(support::ascii::trim(value));
    } else if (key == "port") {
      if (!port) port = std::string(support::ascii::trim(value));
    } else if (key == "identityfile") {
      if (value == "none") continue;
      if (out.identity_files.size() >= kMaxIdentityFiles || value.size() > kMaxPath || has_control(value))
        return support::fail("The SSH configuration contains unsupported identity references");
      out.identity_files.emplace_back(value);
    } else if (std::find(kCarriedKeys.begin(), kCarriedKeys.end(), key) != kCarriedKeys.end()) {
      std::string option = std::string(key) + "=" + std::string(value);
      if (option.size() > kMaxCarried || has_control(option))
        return support::fail("The SSH configuration contains an invalid authentication reference");
      out.carried.push_back(std::move(option));
    }
  }
  if (!host || !valid_host(*host)) return support::fail("SSH could not resolve a valid hostname");
  if (!user || !valid_user(*user)) return support::fail("SSH could not resolve a valid username");
  const auto number = port ? parse_port(*port) : std::nullopt;
  if (!number) return support::fail("SSH could not resolve a valid port");
  out.host = std::move(*host);
  out.user = std::move(*user);
  out.port = *number;
  return out;
}

std::vector<std::string> arguments(const SshInput& input, const Resolved& values, std::uint16_t local_port) {
  std::vector<std::string> out{"-N", "-T", "-a", "-x", "-F", "/dev/null"};
  for (auto& option : options()) out.push_back(std::move(option));
  out.insert(out.end(), {"-p", std::to_string(values.port), "-l", values.user});
  for (const auto& file : values.identity_files) out.insert(out.end(), {"-i", file});
  for (const auto& option : values.carried) out.insert(out.end(), {"-o", option});
  out.insert(out.end(),
             {"-L", "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(input.remote_port)});
  out.push_back(values.host);
  return out;
}

std::string failure(std::string_view error_output) {
  const auto text = support::ascii::lowered(error_output);
  for (const auto& row : kFailures) {
    for (const auto phrase : row.phrases)
      if (text.find(phrase) != std::string::npos) return std::string(row.message);
  }
  return std::string(kStopped);
}

std::optional<std::string> refused_directive(std::string_view config) {
  while (!config.empty()) {
    const auto end = config.find('\n');
    const auto line = config.substr(0, end);
    config.remove_prefix(end == std::string_view::npos ? config.size() : end + 1);
    const auto words = config_words(line);
    if (words.empty() || words.front().starts_with('#')) continue;
    if (auto refused = refused_keyword(support::ascii::lowered(words.front()))) return refused;
  }
  return std::nullopt;
}

std::optional<std::string> refused_config_file(const std::filesystem::path& file) {
  // Through the small-file opener: a pipe or a device named as the file is unreadable, never waited for.
  const auto text = support::files::read_small(file, kMaxConfigFile, support::files::Links::follow);
  if (!text) return std::string(kUnreadableConfig);
  return refused_directive(text->bytes);
}

}  // namespace ssh::policy
