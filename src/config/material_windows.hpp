// The windows the sidebar material may serve, by label: the main window
// "main", the further main windows "main-" with a number from 1 to 2^32 - 1
// written without a leading zero, and the conversation windows
// "main-chat-ses_" with 26 ASCII letters or digits. They are made with an
// alpha visual so that the material can show through.
#pragma once

#include <string_view>

namespace material_windows {

bool serves(std::string_view label);

}  // namespace material_windows
