/*
 * Reads a descriptor in chunks, gathers the bytes into lines and passes these to the core, on the
 * caller's thread or a detached one.
 */
#include "helper/channel_reader.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace computer_use_helper {

void read_channel(int fd, Channel channel, Core& core) {
  support::helper_protocol::HelperLines lines(channel);
  std::vector<char> chunk(support::helper_protocol::kHelperReadChunk);
  for (;;) {
    const auto got = ::read(fd, chunk.data(), chunk.size());
    // A signal may interrupt the read; that is not the end of the stream.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The limit is checked before the chunk's lines are looked at.
    if (!lines.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) break;
    // One chunk can complete several lines or none. A refused line returns without reaching the
    // stop below.
    while (auto line = lines.take())
      if (!core.dispatch(*line, channel)) return;
  }
  core.stop();
}

void start_reader(int fd, Channel channel, Core& core) {
  std::thread([fd, channel, &core] {
    ::pthread_setname_np(::pthread_self(), channel == Channel::control ? "cu-control" : "cu-actions-in");
    read_channel(fd, channel, core);
  }).detach();
}

}  // namespace computer_use_helper
