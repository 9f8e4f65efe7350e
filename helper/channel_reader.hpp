// The reader of one channel: reads in chunks, cuts lines and hands each to the
// core in arrival order. The end of the stream, a read error, more unread
// bytes than the channel allows and a line the core refuses stop the helper
// and end the reader.
#pragma once

#include "helper/core.hpp"

namespace computer_use_helper {

// Starts the reader on a thread of its own and returns at once. The core and
// the descriptor live as long as the process.
void start_reader(int fd, Channel channel, Core& core);

// The reader's loop, on the calling thread, until it ends.
void read_channel(int fd, Channel channel, Core& core);

}  // namespace computer_use_helper
