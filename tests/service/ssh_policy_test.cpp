// What the SSH port forwards accept from the page and from ssh's own report,
// and what they hand to ssh.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "src/service/ssh_policy.hpp"

namespace ssh::policy {
namespace {

using support::json::Json;

// The tests hand plain values and strings to the policy functions and compare what comes back;
// none of them starts ssh. One table covers the refusals: small helpers bring the results of
// different functions into the same shape, an optional sentence that is empty when the input is
// accepted. The other tests cover the decoding of the page's input, the argument lists for the
// resolution run and for the forward, and the messages made from ssh's error output. The argument
// test follows the real order: input, resolution arguments, parsed report, forward arguments.
SshInput target() {
  SshInput in;
  in.host = "example.org";
  in.remote_port = 4096;
  return in;
}

// Applies one change to an otherwise acceptable target, so a refusal can only come from that
// change.
std::optional<std::string> check(std::function<void(SshInput&)> change) {
  auto in = target();
  change(in);
  return validate(in);
}

// Drops the resolved path and keeps only the error. Passing no home stands for an unknown home
// directory, which matters only for paths that start with "~/".
std::optional<std::string> path_refusal(std::string text, std::optional<std::filesystem::path> home = "/home/u") {
  auto out = path(text, home);
  if (out) return std::nullopt;
  return out.error();
}

// Keeps only the refusal; the values read from an accepted report are checked in the argument
// test.
std::optional<std::string> report_refusal(std::string report) {
  auto out = resolved(report);
  if (out) return std::nullopt;
  return out.error();
}

// A short report that is accepted by itself, so a case can append the one line it is about.
const std::string kReport = "hostname example.org\nuser alice\nport 22\n";

// The names differ by their number, so n lines are n distinct identities: 2 gives id_0 and id_1.
std::string identity_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "identityfile ~/.ssh/id_" + std::to_string(i) + "\n";
  return out;
}

// Every check refuses with one fixed sentence, or accepts (nullopt).
TEST(SshPolicy, RefusalsOfTargetsPathsReportsAndConfigurationFiles) {
  // The call is stored, not its result, so that it runs in the loop under the trace of its own
  // label.
  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> run;
    // No value means that the input must be accepted. Otherwise this is the full sentence
    // expected, not a part of it.
    std::optional<std::string_view> refusal;
  };
  // The longest host accepted; one more byte is refused. The cases refer to this string by
  // reference, so it must outlive the loop.
  const std::string long_host(253, 'a');
  // Limits are tried on both sides where possible: a password of 4096 bytes passes and one of 4097
  // does not. The NUL password gives its length of 3, or the string would end after "a". For
  // configuration files the keyword decides, not a word found anywhere: "Host exec" and a
  // commented ProxyCommand pass, while Match is refused even without exec. A setting outside the
  // list is named in lower case, or as "(unreadable)" when its bytes are not text.
  const Case cases[] = {
      // hosts
      {"IPv4 host", [] { return check([](auto& in) { in.host = "192.168.0.10"; }); }, std::nullopt},
      {"IPv6 host", [] { return check([](auto& in) { in.host = "::1"; }); }, std::nullopt},
      {"alias", [] { return check([](auto& in) { in.host = "my_host.example-1"; }); }, std::nullopt},
      {"253 bytes", [&] { return check([&](auto& in) { in.host = long_host; }); }, std::nullopt},
      {"254 bytes", [&] { return check([&](auto& in) { in.host = long_host + "a"; }); }, kBadHost},
      {"bracketed IPv6", [] { return check([](auto& in) { in.host = "[::1]"; }); }, kBadHost},
      {"space", [] { return check([](auto& in) { in.host = "host name"; }); }, kBadHost},
      {"option", [] { return check([](auto& in) { in.host = "-oProxyCommand=x"; }); }, kBadHost},
      {"empty host", [] { return check([](auto& in) { in.host = ""; }); }, kBadHost},
      // users
      {"no user", [] { return check([](auto& in) { in.user.reset(); }); }, std::nullopt},
      {"empty user", [] { return check([](auto& in) { in.user = ""; }); }, kBadUser},
      {"65-byte user", [] { return check([](auto& in) { in.user = std::string(65, 'u'); }); }, kBadUser},
      {"user option", [] { return check([](auto& in) { in.user = "-l"; }); }, kBadUser},
      // ports
      {"remote port 0", [] { return check([](auto& in) { in.remote_port = 0; }); }, kBadPort},
      {"ssh port 0", [] { return check([](auto& in) { in.port = 0; }); }, kBadPort},
      {"local port 0", [] { return check([](auto& in) { in.local_port = 0; }); }, kBadPort},
      {"no local port", [] { return check([](auto& in) { in.local_port.reset(); }); }, std::nullopt},
      // the remote service's sign-in
      {"username with colon", [] { return check([](auto& in) { in.username = "a:b"; }); }, kBadSignIn},
      {"empty username", [] { return check([](auto& in) { in.username = ""; }); }, std::nullopt},
      {"username with C1 control", [] { return check([](auto& in) { in.username = "a\xC2\x85"; }); }, kBadSignIn},
      {"4096-byte password", [] { return check([](auto& in) { in.password = std::string(4096, 'p'); }); }, std::nullopt},
      {"4097-byte password", [] { return check([](auto& in) { in.password = std::string(4097, 'p'); }); }, kBadSignIn},
      {"password with NUL", [] { return check([](auto& in) { in.password = std::string("a\0b", 3); }); }, kBadSignIn},
      // configuration and key files
      {"home-relative", [] { return path_refusal("~/.ssh/config"); }, std::nullopt},
      {"absolute", [] { return path_refusal("/etc/ssh/ssh_config"); }, std::nullopt},
      {"tilde alone", [] { return path_refusal("~"); }, kNotAbsolute},
      {"relative", [] { return path_refusal("keys/id"); }, kNotAbsolute},
      {"other user's home", [] { return path_refusal("~root/.ssh/config"); }, kNotAbsolute},
      {"tab", [] { return path_refusal("/tmp/a\tb"); }, kBadPath},
      {"empty path", [] { return path_refusal(""); }, kBadPath},
      {"4097-byte path", [] { return path_refusal("/" + std::string(4096, 'a')); }, kBadPath},
      {"unknown home", [] { return path_refusal("~/.ssh/config", std::nullopt); }, kNoHome},
      {"invalid UTF-8", [] { return path_refusal("/tmp/\xff"); }, kNotText},
      // directives that run commands or read other files
      {"plain config", [] { return refused_directive("Host box\n  HostName 10.0.0.1\n  User alice\n"); }, std::nullopt},
      {"comment", [] { return refused_directive("# ProxyCommand nc %h %p\n"); }, std::nullopt},
      {"exec as a host name", [] { return refused_directive("Host exec\n  HostName a\n"); }, std::nullopt},
      {"ProxyCommand", [] { return refused_directive("Host box\n  ProxyCommand nc %h %p\n"); }, kRunsCommands},
      {"lower case joined by =", [] { return refused_directive("proxycommand=nc %h %p"); }, kRunsCommands},
      {"= after white space", [] { return refused_directive("\tPROXYCOMMAND = nc"); }, kRunsCommands},
      {"quoted keyword", [] { return refused_directive("\"LocalCommand\" touch /tmp/x"); }, kRunsCommands},
      {"KnownHostsCommand", [] { return refused_directive("KnownHostsCommand /bin/x"); }, kRunsCommands},
      {"Include", [] { return refused_directive("Include ~/.ssh/more"); }, kRunsCommands},
      {"Match exec", [] { return refused_directive("Match exec \"true\"\n  User a"); }, kRunsCommands},
      {"Match negated EXEC", [] { return refused_directive("match host x !EXEC \"y\""); }, kRunsCommands},
      {"Match quoted exec", [] { return refused_directive("Match=\"exec\" y"); }, kRunsCommands},
      {"Match without exec", [] { return refused_directive("Match host x user y\n"); }, kRunsCommands},
      {"RemoteCommand", [] { return refused_directive("Host a\n RemoteCommand x"); }, kRunsCommands},
      {"every allowed setting",
       [] {
         // One file with the permitted settings, including the forms that a parser could trip
         // over: a value joined by "=", a leading "+", a line of blanks, and a comment that
         // mentions Match exec. A new permitted setting belongs here too.
         return refused_directive(
             "Host a b\n HostName 10.0.0.1\n User u\n Port 2222\n IdentityFile ~/.ssh/id\n IdentitiesOnly yes\n"
             " ProxyJump j\n StrictHostKeyChecking yes\n UserKnownHostsFile ~/.ssh/k\n ServerAliveInterval 5\n"
             " Ciphers +aes128-ctr\n KexAlgorithms=curve25519-sha256\n  \n# Match exec x\n");
       },
       std::nullopt},
      {"a setting outside the list", [] { return refused_directive("Host a\n  SetEnv A=b"); },
       "This SSH configuration file uses the setting \"setenv\", which Orvella does not allow. Choose a "
       "configuration file with only host, user, port, key, host key and algorithm settings."},
      {"an unreadable setting", [] { return refused_directive("Host a\n  Se\xfftEnv x"); },
       "This SSH configuration file uses the setting \"(unreadable)\", which Orvella does not allow. Choose a "
       "configuration file with only host, user, port, key, host key and algorithm settings."},
      // what ssh -G reports
      {"CRLF report", [] { return report_refusal("hostname a.example\r\nuser bob\r\nport 22\r\n"); }, std::nullopt},
      {"padded hostname", [&] { return report_refusal("hostname  a.example \n" + kReport); }, std::nullopt},
      {"no hostname", [] { return report_refusal("user bob\nport 22\n"); }, "SSH could not resolve a valid hostname"},
      {"bad user", [] { return report_refusal("hostname a\nuser -x\nport 22\n"); }, "SSH could not resolve a valid username"},
      {"no port", [] { return report_refusal("hostname a\nuser bob\n"); }, "SSH could not resolve a valid port"},
      {"port 0", [] { return report_refusal("hostname a\nuser bob\nport 0\n"); }, "SSH could not resolve a valid port"},
      {"port 65536", [] { return report_refusal("hostname a\nuser bob\nport 65536\n"); },
       "SSH could not resolve a valid port"},
      {"32 identities", [&] { return report_refusal(kReport + identity_lines(32) + "identityfile none\n"); },
       std::nullopt},
      {"33 identities", [&] { return report_refusal(kReport + identity_lines(33)); },
       "The SSH configuration contains unsupported identity references"},
      {"carried with control", [&] { return report_refusal(kReport + "userknownhostsfile /a\x01\n"); },
       "The SSH configuration contains an invalid authentication reference"},
  };
  // The report cases also show how identities are counted: 32 files plus "none" make 33 lines and
  // pass, so "none" does not count, while 33 files are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = c.run();
    // The two branches keep an unexpected refusal visible: its sentence is printed when the case
    // should have been accepted.
    if (c.refusal)
      EXPECT_EQ(got, std::optional<std::string>(std::string(*c.refusal)));
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

TEST(SshPolicy, InputReadsStrictlyFromAnObjectOrAnArray) {
  // Decoding yields either an input or an error, so a refused document tests as false below.
  const auto read = [](const Json& j) { return support::json::decode<SshInput>(j); };
  // Null stands for a value that was not given, and the document names every key once.
  const auto full = read(Json::parse(
      R"({"host":"h","user":null,"port":2222,"remotePort":4096,"localPort":null,"configFile":"~/c",
          "identityFile":null,"username":"u","password":"p"})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->port, std::optional<std::uint16_t>(2222));
  EXPECT_EQ(full->config_file, std::optional<std::string>("~/c"));
  // An array carries the same nine values by position: the fourth is the remote port and the fifth
  // the local port, hence 52000 below.
  const auto array = read(Json::parse(R"(["h",null,null,4096,52000,null,null,null,null])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->local_port, std::optional<std::uint16_t>(52000));

  EXPECT_FALSE(read(Json::parse(R"({"host":"h","remotePort":1,"proxyCommand":"x"})")));  // unknown key
  EXPECT_FALSE(read(Json::parse(R"({"host":"h"})")));                                      // missing remotePort
  // 65536 is one more than 16 bits hold. It must be refused, because a silent conversion would
  // turn it into 0, just as -1 would become 65535.
  EXPECT_FALSE(read(Json::parse(R"({"host":"h","remotePort":65536})")));
  EXPECT_FALSE(read(Json::parse(R"({"host":"h","remotePort":-1})")));
  // The array form may not stop early, even though the values left out could all have been null.
  EXPECT_FALSE(read(Json::parse(R"(["h",null,null,4096])")));
}

TEST(SshPolicy, ResolutionAndForwardArguments) {
  auto in = target();
  in.user = "alice";
  in.port = 2222;
  in.identity_file = "/home/u/.ssh/id";
  const auto forced = options();
  // The fixed options come as separate strings, with "-o" at 0 and its setting at 1, so 46 strings
  // leave the last setting at 45. The count is asserted first because the checks below index up to
  // 45.
  ASSERT_EQ(forced.size(), 46u);
  EXPECT_EQ(forced[0], "-o");
  EXPECT_EQ(forced[1], "BatchMode=yes");
  EXPECT_EQ(forced[45], "Tunnel=no");

  const auto resolve = resolver(in);
  // The input names no configuration file, so ssh is pointed at an empty one and does not read the
  // user's own.
  const std::vector<std::string> head{"-G", "-F", "/dev/null"};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), resolve.begin()));
  // Compared from the back, because the fixed options stand between head and tail. The host comes
  // last: ssh would take a word after it as a remote command.
  const std::vector<std::string> tail{"-o", "ClearAllForwardings=yes", "-l", "alice", "-p", "2222",
                                      "-i", "/home/u/.ssh/id",        "example.org"};
  EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), resolve.rbegin()));
  // 3 + 46 + 9 = 58 strings, which leaves no room for an argument that the other checks do not
  // account for.
  EXPECT_EQ(resolve.size(), head.size() + 46 + tail.size());

  // The report differs from the input on purpose, so the forward shows which source it used. It
  // also carries lines that must not reach the forward: a proxy command, a local forward and the
  // identity "none".
  const auto values =
      resolved("hostname 10.1.2.3\nuser bob\nport +22\nidentityfile /k/a\nidentityfile none\n"
               "proxycommand nc x\nlocalforward 1 a:2\nhostkeyalias box\nidentityfile /k/b\n");
  ASSERT_TRUE(values) << values.error();
  // The plus sign is accepted and the port is still read as 22.
  EXPECT_EQ(values->port, 22);
  // The host, user, port and identities now come from the report: bob replaces alice and 22
  // replaces 2222. The remote port 4096 still comes from the input, and the local port is passed
  // in separately.
  const auto forward = arguments(in, *values, 52000);
  const std::vector<std::string> start{"-N", "-T", "-a", "-x", "-F", "/dev/null"};
  EXPECT_TRUE(std::equal(start.begin(), start.end(), forward.begin()));
  // Both identities keep the order of the report, and the host key alias is carried over as an
  // option. The forward listens on loopback port 52000 and leads to port 4096 on the remote
  // machine's own loopback.
  const std::vector<std::string> end{"-p", "22", "-l", "bob", "-i", "/k/a", "-i", "/k/b", "-o", "hostkeyalias=box",
                                     "-L", "127.0.0.1:52000:127.0.0.1:4096", "10.1.2.3"};
  EXPECT_TRUE(std::equal(end.rbegin(), end.rend(), forward.rbegin()));
  // 6 + 46 + 13 = 65 strings.
  EXPECT_EQ(forward.size(), start.size() + 46 + end.size());  // nothing of the proxy or forwarding lines

  // The table above only sees that such a path is accepted; this checks that "~" is replaced by
  // the given home.
  EXPECT_EQ(path("~/.ssh/config", "/home/u").value(), "/home/u/.ssh/config");
}

TEST(SshPolicy, FailureMessages) {
  // Kept whole for the comparison below; only its first sentence is fixed here.
  const std::string auth = failure("Permission denied (publickey).");
  EXPECT_EQ(auth.rfind("SSH authentication failed.", 0), 0u);
  // The output holds two known errors, and the refused login wins over the refused connection that
  // stands before it. The order in which the texts are looked for therefore matters: "Connection
  // refused" alone gets its own message further down.
  EXPECT_EQ(failure("ssh: connect to host x port 22: Connection refused\r\nPermission denied"), auth);
  EXPECT_EQ(failure("bind [127.0.0.1]:5: Address already in use"),
            "The local forwarding port is already in use. Choose another port or Automatic.");
  EXPECT_EQ(failure("Host key verification failed.").rfind("SSH host verification failed.", 0), 0u);
  EXPECT_EQ(failure("ssh: Could not resolve hostname nowhere"),
            "SSH could not find that host. Check the hostname and SSH configuration.");
  EXPECT_EQ(failure("Connection refused"), "The SSH server refused the connection. Check its address and port.");
  // Empty output and unknown output share one general message. Its wording is left open; only the
  // equality is required.
  EXPECT_EQ(failure(""), failure("something else"));
}

}  // namespace
}  // namespace ssh::policy
