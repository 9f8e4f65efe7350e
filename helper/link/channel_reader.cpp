#include "helper/link/channel_reader.hpp"

#include <sys/eventfd.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace computer_use_helper::channel_reader {

void read_channel(int fd, int wake_fd, core::Channel channel, core::Core& core) {
  support::helper_protocol::HelperLines lines(channel);
  std::vector<char> chunk(support::helper_protocol::kHelperReadChunk);
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    const int ready = ::poll(watched.data(), watched.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (watched[1].revents != 0) return;  // stopped: the core is stopping already
    if (watched[0].revents == 0) continue;
    const auto got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    // The limit is checked before the chunk's lines are looked at.
    if (!lines.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) break;
    while (auto line = lines.take())
      if (!core.dispatch(*line, channel)) return;
  }
  core.stop();
}

ChannelReader::ChannelReader(int fd, core::Channel channel, core::Core& core) {
  // An event counter, no file or pipe: the helper holds no descriptor of that kind it was not given.
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw std::runtime_error("no wake-up for a channel reader");
  thread_ = std::thread([fd, wake = wake_.get(), channel, &core] {
    ::pthread_setname_np(::pthread_self(), channel == core::Channel::control ? "cu-control" : "cu-actions-in");
    read_channel(fd, wake, channel, core);
  });
}

ChannelReader::~ChannelReader() { stop(); }

void ChannelReader::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

}  // namespace computer_use_helper::channel_reader
