// The stand-in account service as a program of its own, for running the
// application against it by hand (scripts/run starts it) and for the
// end-to-end tests of that path.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "support/command_line.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "tests/harness/account_live.hpp"
#include "tests/harness/https_stand_in.hpp"

namespace {

constexpr support::command_line::Option kOptions[] = {
    {"record", "FILE", "append one JSON line per request ({method, path, body, status}) to FILE"},
};

constexpr support::command_line::Program kProgram{
    "account-stand-in",
    "[OPTIONS]",
    "A stand-in for the education account service on a loopback HTTPS address, with a few seeded\n"
    "students. It makes a throw-away certificate authority at start; the application trusts it\n"
    "when started with --account-service ORIGIN --account-ca FILE.\n"
    "\n"
    "On start it prints, each on a line of its own and in this order:\n"
    "  origin: https://localhost:PORT\n"
    "  ca-file: PATH\n"
    "then the seeded students, and serves until it receives SIGTERM or SIGINT (Ctrl-C).",
    kOptions,
    0,
    0,
    "students:\n"
    "  ada      password ada-password-1\n"
    "  grace    password grace-password-1 (is asked to accept new terms first)\n"
    "  alan     no password: signs in through the browser (GitHub or Google)\n"
    "  e-mail codes are always 123456; a new address at a \".edu\" domain registers at once"};

}  // namespace

int main(int argc, char** argv) {
  // Children are reaped by us, never by the kernel for a SIGCHLD left ignored by our parent.
  support::process::reset_child_signal();
  auto line = support::command_line::parse_main(kProgram, argc, argv);
  if (!line.parsed) return line.exit_code;

  // The signals are waited for, not handled, by this thread; the server's
  // threads start after the mask is set and inherit it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::ofstream record;
  if (auto file = line.parsed->value("record")) {
    record.open(*file, std::ios::app);
    if (!record) return support::command_line::refuse(kProgram, "cannot open the record file " + *file);
  }

  test_support::HttpsStandIn server(2);
  test_support::LiveAccounts accounts(server, test_support::seeded_students());
  std::mutex record_mutex;
  if (record.is_open()) {
    accounts.on_request([&](const test_support::ReceivedRequest& request, int status) {
      const nlohmann::json entry = {
          {"method", request.method}, {"path", request.path()}, {"body", request.body}, {"status", status}};
      std::lock_guard lock(record_mutex);
      record << entry.dump() << '\n' << std::flush;
    });
  }

  std::printf("origin: %s\nca-file: %s\n", server.origin().c_str(), server.ca_file().c_str());
  for (const auto& student : test_support::seeded_students())
    std::printf("student: %s %s\n", student.username.c_str(),
                student.password ? student.password->c_str() : "(browser sign-in only)");
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  accounts.on_request(nullptr);
  return 0;
}
