// The stand-in local service: a real executable, built as "ridavavoviz-cli"
// beside the test programs and OrvellaEdu, that speaks what the application
// expects of the local service (see `run_service_stand_in` for the switches).
// Tests read back what it received from its record file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace test_support {

// Environment switches of the stand-in.
inline constexpr const char* kStandInRecord = "ORVELLA_STAND_IN_RECORD";              // a file for its record
inline constexpr const char* kStandInStartDelay = "ORVELLA_STAND_IN_START_DELAY_MS";  // before it listens
inline constexpr const char* kStandInHang = "ORVELLA_STAND_IN_HANG";                  // never announces readiness
inline constexpr const char* kStandInCrash = "ORVELLA_STAND_IN_CRASH";                // a signal number to die of
inline constexpr const char* kStandInExit = "ORVELLA_STAND_IN_EXIT";                  // an exit code, before readiness
inline constexpr const char* kStandInFlood = "ORVELLA_STAND_IN_FLOOD";                // that many output lines first
inline constexpr const char* kStandInMigration = "ORVELLA_STAND_IN_MIGRATION";        // "10,55,done": migration lines
inline constexpr const char* kStandInUnhealthy = "ORVELLA_STAND_IN_UNHEALTHY";        // "/global/health" answers 503
inline constexpr const char* kStandInReadyLine = "ORVELLA_STAND_IN_READY_LINE";  // printed instead of the ready line
inline constexpr const char* kStandInGrandchild =
    "ORVELLA_STAND_IN_GRANDCHILD";                                          // starts a sleeping child in its group
inline constexpr const char* kStandInVersion = "ORVELLA_STAND_IN_VERSION";  // what --version prints
inline constexpr const char* kStandInCheckpoint = "ORVELLA_STAND_IN_CHECKPOINT";  // how "prepare" is answered
inline constexpr const char* kStandInTerminals = "ORVELLA_STAND_IN_TERMINALS";    // "inspect": "12,34"
// How "/global/computer-control" is answered: adopt, status:CODE, mismatch,
// large, reply:TEXT or cut.
inline constexpr const char* kStandInComputerControl = "ORVELLA_STAND_IN_COMPUTER_CONTROL";
// A file: a posted decision creates FILE.received and is answered once FILE exists.
inline constexpr const char* kStandInComputerHold = "ORVELLA_STAND_IN_COMPUTER_HOLD";

// The stand-in's main.
int run_service_stand_in(int argc, char** argv);

// What the stand-in recorded: its start ({"argv", "env", "pid", "pgid",
// "grandchild"}) and one {"method", "path", "authorization", "gateway", "body",
// "status"} per request, in order ("/global/computer-control" adds
// "contentType").
struct StandInRecord {
  support::json::Json start;
  std::vector<support::json::Json> requests;
};
std::optional<StandInRecord> read_stand_in_record(const std::filesystem::path& file);

// The stand-in's path in the build tree.
std::filesystem::path stand_in_path();

}  // namespace test_support
