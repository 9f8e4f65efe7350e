// A private PulseAudio daemon for one test: no default configuration, a null
// sink, a pipe source ("dictation", 16 kHz mono 16-bit) that is the default
// source, and an anonymous native socket in the test's folder. The daemon
// runs as root with a warning (it says so on its log, kept in the folder).
// PULSE_SERVER names it while the object lives.
//
//   test_support::PulseDaemon pulse(dir.path());
//   if (!pulse.ready()) GTEST_SKIP() << pulse.refusal();
//   pulse.play(raw_bytes);  // what the default source records next
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.hpp"
#include "tests/harness/scoped_env.hpp"

namespace test_support {

class PulseDaemon {
 public:
  explicit PulseDaemon(const std::filesystem::path& folder);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool ready() const { return ready_; }
  // Why there is no daemon (no pulseaudio on PATH, it did not come up).
  const std::string& refusal() const { return refusal_; }
  // The server's address ("unix:<folder>/native").
  std::string server() const { return "unix:" + socket_.string(); }
  // Writes `bytes` (16 kHz mono 16-bit little-endian sound) into the pipe
  // source; false when it could not.
  bool play(std::string_view bytes) const;

 private:
  std::filesystem::path socket_, pipe_;
  std::optional<support::process::Child> child_;
  std::optional<ScopedEnv> server_env_;
  bool ready_ = false;
  std::string refusal_;
};

}  // namespace test_support
