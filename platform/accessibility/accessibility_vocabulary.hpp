// The translation between AT-SPI's vocabulary and the AX names the
// accessibility interface speaks: one table each way for roles, actions and
// change notifications.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::accessibility::vocabulary {

// The AX role of an AT-SPI role (AtspiRole's number); `multi_line` tells a
// text area from a text field. Roles without their own AX name are
// "AXUnknown".
std::string_view ax_role(int atspi_role, bool multi_line);
// The AT-SPI roles that read as `ax_role`, in the table's order.
std::vector<int> atspi_roles(std::string_view ax_role);

// "click", "press" and "activate" read as "AXPress"; any other action as "AX"
// followed by its name.
std::string ax_action(std::string_view atspi_action);
// Whether the AT-SPI action `atspi_action` is what `ax_action` names.
bool names_action(std::string_view ax_action, std::string_view atspi_action);

// The AX notification that an AT-SPI event type (with its first detail)
// stands for, if it is one of the nine.
std::optional<std::string_view> ax_notification(std::string_view event_type, int detail1);
// Whether `name` is one of the nine AX notifications an observer can ask for.
bool known_notification(std::string_view name);
// The AT-SPI event types to listen to for the nine.
const std::vector<std::string_view>& atspi_event_types();

}  // namespace platform::accessibility::vocabulary
