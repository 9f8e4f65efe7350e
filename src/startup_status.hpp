// The start-up status that the sign-in window reads: the phase the application
// has reached, the message to show, whether a retry is offered and, while a
// workspace question is pending, that question.
#pragma once

#include <optional>
#include <string>

#include "support/json.hpp"

namespace startup_status {

enum class Phase {
  signIn,
  choosingWorkspace,
  openingStorage,
  awaitingKeychain,
  startingService,
  ready,
  failed,
  closing,
  closeFailed,
};
BOOST_DESCRIBE_ENUM(Phase, signIn, choosingWorkspace, openingStorage, awaitingKeychain, startingService, ready,
                    failed, closing, closeFailed)

struct Workspace {
  std::string id;
  bool current_exists = false;
};
BOOST_DESCRIBE_STRUCT(Workspace, (), (id, current_exists))

struct Status {
  Phase phase = Phase::openingStorage;
  std::optional<std::string> error;
  bool can_retry = false;
  std::optional<Workspace> workspace;
};
BOOST_DESCRIBE_STRUCT(Status, (), (phase, error, can_retry, workspace))

}  // namespace startup_status
