// A desktop's system bus as the tests and benches have it: a dbus-daemon of
// their own in place of the system bus, and on it a stand-in of the login
// manager (org.freedesktop.login1) with one x11 session that every process is
// in. The stand-in answers GetSessionByPID and GetUser, the session's Active,
// LockedHint and Type and the user's Display, as logind does, and announces a
// change of the session with PropertiesChanged, carrying the new values or
// only naming them, or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/result.hpp"

namespace test_support {

class PrivateSystemBus {
 public:
  // `match_rules` bounds the match rules each connection may add (0: none is
  // accepted, so no client can follow the bus's signals).
  static support::Result<std::unique_ptr<PrivateSystemBus>> start(int match_rules = 512);
  ~PrivateSystemBus();

  const std::string& address() const { return address_; }
  // Ends the daemon: every client's connection is lost.
  void stop();
  // Starts a new daemon at the same address (after stop()).
  support::Status restart();

 private:
  PrivateSystemBus() = default;
  support::Status run_daemon();
  std::filesystem::path folder_;
  std::string address_;
  std::unique_ptr<support::process::Child> daemon_;
};

struct StandInSession {
  bool active = true;
  bool locked = false;
  std::string type = "x11";
  bool operator==(const StandInSession&) const = default;
};

class LoginManagerStandIn {
 public:
  enum class Announce { values, names_only, nothing };

  // Owns org.freedesktop.login1 on the bus at `address` once it returns.
  static support::Result<std::unique_ptr<LoginManagerStandIn>> start(const std::string& address,
                                                                     StandInSession session = {});
  ~LoginManagerStandIn();

  // Changes the session, and says so as `announce` asks; returns once the
  // signal, if any, is sent.
  void set(StandInSession session, Announce announce = Announce::values);
  // How many method calls and property reads it has answered.
  std::uint64_t questions() const;

  struct State;

 private:
  explicit LoginManagerStandIn(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace test_support
