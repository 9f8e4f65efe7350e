// The reader of one channel: reads in chunks, cuts lines and hands each to the
// core in arrival order. The end of the stream, a read error, more unread
// bytes than the channel allows and a line the core refuses stop the helper
// and end the reader.
#pragma once

#include <thread>

#include "helper/link/core.hpp"
#include "support/fd.hpp"

namespace computer_use_helper::channel_reader {

// One channel's reader on a thread of its own ("cu-control" or
// "cu-actions-in"), started by the constructor and joined by stop() (also the
// destructor): stop wakes a reader that waits for bytes, and it ends without
// stopping the core. The core and the descriptor outlive the reader.
class ChannelReader {
 public:
  ChannelReader(int fd, core::Channel channel, core::Core& core);
  ~ChannelReader();
  ChannelReader(const ChannelReader&) = delete;
  ChannelReader& operator=(const ChannelReader&) = delete;

  // Wakes the reader and joins its thread; later calls do nothing. A reader
  // inside a step of the core finishes that step first.
  void stop();

 private:
  support::UniqueFd wake_;
  std::thread thread_;
};

// The reader's loop, on the calling thread, until the channel ends or
// `wake_fd` becomes readable (then the core is not stopped).
void read_channel(int fd, int wake_fd, core::Channel channel, core::Core& core);

}  // namespace computer_use_helper::channel_reader
