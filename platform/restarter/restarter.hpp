// The application's restart: ends this run and starts the application again,
// which then opens at its first window. Whoever asks must expect the call to
// end the process's work (nothing after it is guaranteed to run).
#pragma once

namespace platform::restarter {

class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual void restart() = 0;
};

}  // namespace platform::restarter
