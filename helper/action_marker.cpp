#include "helper/action_marker.hpp"

// Until the marker's panel is drawn, a request shows nothing.
extern "C" {
void ov_computer_action_indicator_show(std::int32_t, std::uint32_t, double, double, double, double, double, double,
                                       std::uint64_t) {}
void ov_computer_action_indicator_hide() {}
}
