// Runs the Linux secret store against the Secret Service of the session it is
// started in and prints one line per step ("<step> <code>" or "<step> ok
// <password>"); the integration test starts it inside a private session bus
// with its own GNOME Keyring daemon.

#include <cstdio>
#include <string>

#include "platform/secret_store/secret_store_linux.hpp"

namespace {

using platform::secret_store::Code;

int code(Code c) { return static_cast<int>(c); }

void report_read(platform::secret_store::SecretStore& store, const char* step) {
  auto got = store.read("edu.orvella.probe.account-store.v1", "licenseToken");
  if (got)
    std::printf("%s ok %s\n", step, std::string(got->expose()).c_str());
  else
    std::printf("%s %d\n", step, code(got.error().code));
}

void report(const char* step, const platform::secret_store::Outcome<void>& outcome) {
  if (outcome)
    std::printf("%s ok\n", step);
  else
    std::printf("%s %d\n", step, code(outcome.error().code));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::printf(
        "usage: secret_store_probe\nwrites, reads, replaces and deletes one item of the session's Secret Service\n");
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "secret_store_probe: takes no arguments, got %s (see --help)\n", argv[1]);
    return 2;
  }
  platform::secret_store::LinuxSecretStore store;
  const char* service = "edu.orvella.probe.account-store.v1";
  report_read(store, "read-absent");
  report("write", store.write(service, "licenseToken", support::Secret("first-value")));
  report_read(store, "read");
  report("replace", store.write(service, "licenseToken", support::Secret("second-value")));
  report_read(store, "read-replaced");
  report("remove", store.remove(service, "licenseToken"));
  report_read(store, "read-removed");
  report("remove-again", store.remove(service, "licenseToken"));
  return 0;
}
