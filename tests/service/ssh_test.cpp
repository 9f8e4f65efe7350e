// SSH port forwards through the commands, against a real sshd on loopback
// that the test starts with its own host key and user key, forwarding to the
// stand-in local service as the remote instance.
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/net/http_client.hpp"
#include "src/app/commands.hpp"
#include "src/service/ssh.hpp"
#include "support/files.hpp"
#include "tests/harness/plain_http.hpp"
#include "tests/harness/waits.hpp"
#include "tests/service/service_fixture.hpp"

namespace service_test {
namespace {

using namespace std::chrono_literals;

using test_support::LoopbackListener;

// Whether a non-blocking listener has a connection waiting.
bool accepted_anything(const LoopbackListener& l) { return ::accept(l.fd.get(), nullptr, nullptr) >= 0; }

bool write_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  return static_cast<bool>(out);
}

std::string user_name() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

// sshd on 127.0.0.1 with a host key, one authorised user key and a client
// configuration ("testbox") that trusts exactly that host key.
class Sshd {
 public:
  Sshd() { start(); }

  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }
  std::filesystem::path config() const { return dir_ / "config"; }
  const test_support::ScratchDir& dir() const { return dir_; }

 private:
  bool keygen(const std::string& name) {
    auto made = support::process::run(
        command("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir_ / name).string()}), 10s, 4096);
    return made && made->status.success();
  }

  void start() {
    if (!std::filesystem::exists("/usr/sbin/sshd")) {
      failure_ = "/usr/sbin/sshd is not installed (Debian package openssh-server)";
      return;
    }
    // sshd started by root needs its privilege separation directory.
    if (::geteuid() == 0 && !std::filesystem::exists("/run/sshd")) {
      std::error_code ec;
      std::filesystem::create_directories("/run/sshd", ec);
      std::filesystem::permissions("/run/sshd", std::filesystem::perms(0755), ec);
    }
    if (!keygen("host_key") || !keygen("id_ed25519")) {
      failure_ = "ssh-keygen could not make the test keys";
      return;
    }
    std::filesystem::copy_file(dir_ / "id_ed25519.pub", dir_ / "authorized_keys");
    auto free = LoopbackListener::open();
    if (!free) {
      failure_ = "no free loopback port";
      return;
    }
    port_ = free->port;
    free->fd = support::UniqueFd();
    write_file(dir_ / "sshd_config",
               "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nHostKey " + (dir_ / "host_key").string() +
                   "\nPidFile none\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                   "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   "PubkeyAuthentication yes\nAllowTcpForwarding yes\nPermitRootLogin prohibit-password\n");
    std::ifstream host_key(dir_ / "host_key.pub");
    std::string key;
    std::getline(host_key, key);
    write_file(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + key + "\n");
    write_file(config(), "Host testbox\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) + "\n  User " +
                             user_name() + "\n  IdentityFile " + (dir_ / "id_ed25519").string() +
                             "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + (dir_ / "known_hosts").string() + "\n");

    auto options = command("/usr/sbin/sshd", {"-D", "-e", "-f", (dir_ / "sshd_config").string()});
    options.stderr_ = support::process::Stdio::pipe;
    options.new_process_group = true;
    auto child = support::process::spawn(options);
    if (!child) {
      failure_ = child.error();
      return;
    }
    support::process::LineReader lines(child->take_stderr(), 4096);
    std::string log;
    for (;;) {
      const auto line = lines.next(10s);
      if (!line || line->kind != support::process::LineReader::Kind::line) break;
      log += line->text + "\n";
      if (line->text.starts_with("Server listening on")) {
        sshd_.emplace(std::move(*child));
        // Keep reading (and dropping) its log so that it never blocks on a full pipe.
        std::thread([reader = std::move(lines)]() mutable {
          while (true) {
            auto next = reader.next();
            if (!next || next->kind == support::process::LineReader::Kind::end) break;
          }
        }).detach();
        return;
      }
    }
    failure_ = "sshd did not start: " + log;
  }

  test_support::ScratchDir dir_;
  std::uint16_t port_ = 0;
  std::optional<support::process::Child> sshd_;
  std::string failure_;
};

// The application with the SSH table, a trusted page and the stand-in local
// service listening on loopback as the remote instance.
class Forwards {
 public:
  Forwards() {
    s_.app().manage_shared(state_);
    s_.app().set_command_handler(commands::make_command_builder());
    auto started = cli::serve_prepared(s_.app(), "127.0.0.1", 0, support::Secret("remote-password"), std::nullopt,
                                       s_.revision());
    EXPECT_TRUE(started.has_value());
    remote_child_ = started->child;
    const auto port = wait_for(started->port.recv());
    EXPECT_TRUE(port && *port && **port);
    if (port && *port && **port) remote_port_ = ***port;
  }
  ~Forwards() {
    state_->cleanup();
    if (remote_child_) remote_child_->kill_now();
  }

  test_support::FakePage& page() { return page_; }
  ssh::SshState& state() { return *state_; }
  std::uint16_t remote_port() const { return remote_port_; }
  ServiceApp& service() { return s_; }

  Json input(const Sshd& sshd) const {
    return {{"host", "testbox"}, {"remotePort", remote_port_}, {"configFile", sshd.config().string()},
            {"password", "remote-password"}};
  }

  // The record of `id` once `done` holds for it (bounded in real time).
  std::optional<Json> wait_record(const std::string& id, const std::function<bool(const Json&)>& done) {
    std::optional<Json> found;
    bool failed = false;
    (void)waits::until([&] {
      const auto listed = page_.call("ssh_list");
      if (!listed.ok) return failed = true;
      for (const auto& record : listed.value)
        if (record.at("id") == id && done(record)) {
          found.emplace(record);
          return true;
        }
      return false;
    });
    return failed ? std::nullopt : found;
  }

 private:
  ServiceApp s_;
  std::shared_ptr<ssh::SshState> state_ = std::make_shared<ssh::SshState>();
  test_support::FakePage page_ = test_support::FakePage::open(s_.app(), "main", "orvella://localhost/");
  std::optional<cli::CommandChild> remote_child_;
  std::uint16_t remote_port_ = 0;
};

bool status_is(const Json& record, const char* status) { return record.at("status") == status; }

TEST(SshForward, ReachesTheRemoteServiceThroughTheForwardAndStopsCleanly) {
  Sshd sshd;
  if (!sshd.failure().empty()) GTEST_SKIP() << "sshd cannot start here: " << sshd.failure();
  Forwards f;

  const auto started = f.page().call("ssh_start", {{"input", f.input(sshd)}});
  ASSERT_TRUE(started.ok) << started.error_text();
  EXPECT_EQ(started.value.at("status"), "connecting");
  EXPECT_EQ(started.value.at("host"), "testbox");
  EXPECT_EQ(started.value.at("port"), 22);
  EXPECT_EQ(started.value.at("configFile"), sshd.config().string());
  const auto id = started.value.at("id").get<std::string>();
  const auto local_port = started.value.at("localPort").get<std::uint16_t>();
  EXPECT_EQ(started.value.at("http").at("url"), "http://127.0.0.1:" + std::to_string(local_port));

  const auto ready = f.wait_record(id, [](const Json& r) { return !status_is(r, "connecting"); });
  ASSERT_TRUE(ready.has_value());
  ASSERT_EQ(ready->at("status"), "ready") << ready->dump();
  EXPECT_EQ(ready->at("host"), "127.0.0.1") << "the resolved target replaces the alias";
  EXPECT_EQ(ready->at("user"), user_name());
  EXPECT_EQ(ready->at("port"), sshd.port());
  EXPECT_EQ(ready->at("error"), nullptr);
  EXPECT_EQ(ready->at("http").at("password"), "remote-password");

  // The health checks reached the remote service with its sign-in, through the forward.
  const auto record = f.service().record();
  ASSERT_TRUE(record.has_value());
  ASSERT_FALSE(record->requests.empty());
  EXPECT_EQ(record->requests.front().at("path"), "/global/health");
  EXPECT_EQ(record->requests.front().at("status"), 200);
  EXPECT_EQ(wait_for(server::check_health(support::http::Client::create().value(),
                                          ready->at("http").at("url").get<std::string>(),
                                          support::Secret("remote-password"))),
            std::optional<bool>(true));

  // The same remote service through the alias again is refused once resolved.
  const auto twice = f.page().call("ssh_start", {{"input", f.input(sshd)}});
  ASSERT_TRUE(twice.ok) << twice.error_text();
  const auto refused = f.wait_record(twice.value.at("id").get<std::string>(),
                                     [](const Json& r) { return !status_is(r, "connecting"); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->at("status"), "failed");
  EXPECT_EQ(refused->at("error"), "This remote SSH service already has an active connection");
  EXPECT_EQ(refused->at("http").at("password"), nullptr);

  const auto stopped = f.page().call("ssh_stop", {{"id", id}});
  ASSERT_TRUE(stopped.ok) << stopped.error_text();
  EXPECT_EQ(stopped.value.at("status"), "stopped");
  EXPECT_EQ(stopped.value.at("error"), nullptr);
  EXPECT_EQ(stopped.value.at("http").at("password"), nullptr);
  EXPECT_EQ(server::port_listeners(0, local_port), server::PortListeners::none) << "the forward is gone";

  // Clean-up at exit stops every forward and refuses new ones.
  const auto again = f.page().call("ssh_start", {{"input", f.input(sshd)}});
  ASSERT_TRUE(again.ok) << again.error_text();
  const auto second = again.value.at("id").get<std::string>();
  ASSERT_TRUE(f.wait_record(second, [](const Json& r) { return status_is(r, "ready"); }));
  f.state().cleanup();
  const auto listed = f.page().call("ssh_list");
  ASSERT_TRUE(listed.ok);
  for (const auto& r : listed.value) {
    EXPECT_EQ(r.at("status"), "stopped");
    EXPECT_EQ(r.at("http").at("password"), nullptr);
  }
  EXPECT_EQ(server::port_listeners(0, again.value.at("localPort").get<std::uint16_t>()), server::PortListeners::none);
  EXPECT_EQ(f.page().call("ssh_start", {{"input", f.input(sshd)}}).error_text(), "Orvella is shutting down");
}

TEST(SshForward, APortTakenBeforeSshBindsItNeverReceivesTheCredentials) {
  Sshd sshd;
  if (!sshd.failure().empty()) GTEST_SKIP() << "sshd cannot start here: " << sshd.failure();
  Forwards f;
  const auto started = f.page().call("ssh_start", {{"input", f.input(sshd)}});
  ASSERT_TRUE(started.ok) << started.error_text();
  // Another program takes the port in the moment between the check and the forward.
  auto intruder = LoopbackListener::open(started.value.at("localPort").get<std::uint16_t>(), true);
  if (!intruder) GTEST_SKIP() << "ssh bound the port before the test could take it";

  const auto ended = f.wait_record(started.value.at("id").get<std::string>(),
                                   [](const Json& r) { return !status_is(r, "connecting"); });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->at("status"), "failed");
  EXPECT_EQ(ended->at("error"), ssh::kPortInUse);
  EXPECT_FALSE(accepted_anything(*intruder)) << "no health check went to the other program";
}

// The commands' caller column: the first main window at the application's own
// origin and no other page, "http://orvella.localhost" included.
TEST(SshForward, AnswersOnlyTheMainWindowAtTheApplicationsOrigin) {
  test_support::FakeApp app;
  app.app().manage_shared(std::make_shared<ssh::SshState>());
  app.app().set_command_handler(commands::make_command_builder());
  auto main = test_support::FakePage::open(app.app(), "main", "orvella://localhost/");
  auto second = test_support::FakePage::open(app.app(), "main-2", "orvella://localhost/");
  auto sign_in = test_support::FakePage::open(app.app(), "license", "orvella://localhost/");
  struct Page {
    test_support::FakePage* page;
    const char* url;
    bool trusted;
  };
  const Page pages[] = {
      {&main, "orvella://localhost/", true},          {&main, "orvella://localhost/index.html#/chat", true},
      {&main, "http://orvella.localhost/", false},     {&main, "orvella://localhost:8080/", false},
      {&main, "orvella://user:pw@localhost/", false}, {&main, "http://localhost/", false},
      {&main, "https://example.org/", false},         {&second, "orvella://localhost/", false},
      {&sign_in, "orvella://localhost/", false},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.page->webview().label() + " " + p.url);
    ASSERT_TRUE(p.page->webview().navigate(p.url).has_value());
    const auto listed = p.page->call("ssh_list");
    EXPECT_EQ(listed.ok, p.trusted);
    if (!p.trusted) {
      EXPECT_EQ(listed.error_text(), "SSH connections are available only in the main Orvella app");
    }
  }
}

TEST(SshForward, StartsRefusedBeforeAnySshRuns) {
  Forwards f;
  const test_support::ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "runs", "Host box\n  ProxyCommand nc %h %p\n"));
  ASSERT_TRUE(write_file(dir / "plain", "Host box\n  HostName 127.0.0.1\n"));
  auto busy = LoopbackListener::open();
  ASSERT_TRUE(busy.has_value());
  auto other = test_support::FakePage::open(f.service().app(), "main-2", "orvella://localhost/");

  const Json base{{"host", "box"}, {"remotePort", 4096}, {"configFile", (dir / "plain").string()}};
  struct Case {
    const char* what;
    test_support::FakePage* page;
    Json change;
    std::string error;
  };
  const Case cases[] = {
      {"another window", &other, Json::object(), "SSH connections are available only in the main Orvella app"},
      {"an invalid host", &f.page(), {{"host", "-x"}}, "Enter a hostname, IP address or SSH host alias"},
      {"a missing file", &f.page(), {{"configFile", (dir / "none").string()}},
       "The selected SSH config or key file does not exist"},
      {"a relative file", &f.page(), {{"identityFile", "id"}},
       "Choose an absolute SSH file path or one beginning with ~/"},
      {"a configuration that runs commands", &f.page(), {{"configFile", (dir / "runs").string()}},
       std::string(ssh::policy::kRunsCommands)},
      {"a local port in use", &f.page(), {{"localPort", busy->port}},
       "The local forwarding port is unavailable. Choose another port or Automatic."},
  };
  for (const auto& c : cases) {
    auto input = base;
    input.update(c.change);
    const auto reply = c.page->call("ssh_start", {{"input", input}});
    EXPECT_FALSE(reply.ok) << c.what;
    EXPECT_EQ(reply.error_text(), c.error) << c.what;
  }
  const auto listed = f.page().call("ssh_list");
  ASSERT_TRUE(listed.ok);
  EXPECT_TRUE(listed.value.empty()) << "no refused start leaves a record";
}

}  // namespace
}  // namespace service_test

// Clean-up at exit waits for the connection workers: none is left running into
// the process's own teardown.
TEST(SshForward, CleanupEndsAndJoinsEveryConnectionWorker) {
  ssh::SshState state("/bin/false");
  std::atomic<int> ended = 0;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(state.start_worker([&state, &ended] {
      while (state.pause(std::chrono::hours(1))) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++ended;
    }));
  state.cleanup();
  EXPECT_EQ(ended.load(), 3) << "every worker has ended when clean-up returns";
  EXPECT_FALSE(state.pause(std::chrono::hours(1))) << "a pause after clean-up returns at once";
  const auto refused = state.start_worker([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Orvella is shutting down");
}
