/*
 * Defines two process-wide atomics of sharing, starting at zero and unset.
 */
#include "src/computer/computer_sharing.hpp"

namespace computer::capture {

std::atomic<std::uint64_t> EPOCH{0};
std::atomic<bool> USER_STOPPED{false};

}  // namespace computer::capture
