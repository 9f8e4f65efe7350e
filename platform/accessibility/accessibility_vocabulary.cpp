#include "platform/accessibility/accessibility_vocabulary.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <atspi/atspi-constants.h>

namespace platform::accessibility::vocabulary {

namespace {

struct VocabularyRole {
  AtspiRole atspi;
  std::string_view ax;
};

// AT-SPI roles and the AX role each reads as. A text role reads as a text area
// when multi-line (see ax_role); password text is the secure text field.
constexpr VocabularyRole kVocabularyRoles[] = {
    {ATSPI_ROLE_APPLICATION, "AXApplication"},
    {ATSPI_ROLE_FRAME, "AXWindow"},
    {ATSPI_ROLE_WINDOW, "AXWindow"},
    {ATSPI_ROLE_DIALOG, "AXWindow"},
    {ATSPI_ROLE_FILE_CHOOSER, "AXWindow"},
    {ATSPI_ROLE_PASSWORD_TEXT, "AXSecureTextField"},
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, "AXMenuButton"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
    {ATSPI_ROLE_ENTRY, "AXTextField"},
    {ATSPI_ROLE_TEXT, "AXTextField"},
    {ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor"},
    {ATSPI_ROLE_COMBO_BOX, "AXComboBox"},
    {ATSPI_ROLE_LABEL, "AXStaticText"},
    {ATSPI_ROLE_STATIC, "AXStaticText"},
    {ATSPI_ROLE_CAPTION, "AXStaticText"},
    {ATSPI_ROLE_PARAGRAPH, "AXStaticText"},
    {ATSPI_ROLE_HEADING, "AXHeading"},
    {ATSPI_ROLE_LINK, "AXLink"},
    {ATSPI_ROLE_IMAGE, "AXImage"},
    {ATSPI_ROLE_ICON, "AXImage"},
    {ATSPI_ROLE_LIST, "AXList"},
    {ATSPI_ROLE_LIST_BOX, "AXList"},
    {ATSPI_ROLE_LIST_ITEM, "AXRow"},
    {ATSPI_ROLE_TABLE, "AXTable"},
    {ATSPI_ROLE_TABLE_ROW, "AXRow"},
    {ATSPI_ROLE_TABLE_CELL, "AXCell"},
    {ATSPI_ROLE_COLUMN_HEADER, "AXCell"},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, "AXCell"},
    {ATSPI_ROLE_ROW_HEADER, "AXCell"},
    {ATSPI_ROLE_TREE, "AXOutline"},
    {ATSPI_ROLE_TREE_TABLE, "AXOutline"},
    {ATSPI_ROLE_TREE_ITEM, "AXRow"},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar"},
    {ATSPI_ROLE_MENU, "AXMenu"},
    {ATSPI_ROLE_POPUP_MENU, "AXMenu"},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_TEAROFF_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_TOOL_BAR, "AXToolbar"},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
    {ATSPI_ROLE_SLIDER, "AXSlider"},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator"},
    {ATSPI_ROLE_LEVEL_BAR, "AXLevelIndicator"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
    {ATSPI_ROLE_PAGE_TAB, "AXRadioButton"},
    {ATSPI_ROLE_SPLIT_PANE, "AXSplitGroup"},
    {ATSPI_ROLE_SEPARATOR, "AXSplitter"},
    {ATSPI_ROLE_PANEL, "AXGroup"},
    {ATSPI_ROLE_FILLER, "AXGroup"},
    {ATSPI_ROLE_SECTION, "AXGroup"},
    {ATSPI_ROLE_GROUPING, "AXGroup"},
};

constexpr std::string_view kUnknownRole = "AXUnknown";
constexpr std::string_view kTextArea = "AXTextArea";

constexpr std::array<std::string_view, 3> kPressActions{"click", "press", "activate"};
constexpr std::string_view kPress = "AXPress";

struct VocabularyEvent {
  std::string_view type;  // an AT-SPI event type, matched as a prefix
  std::string_view ax;
};

// AT-SPI events and the AX notifications they read as. A focus change counts
// only as the element gaining the focus.
constexpr VocabularyEvent kVocabularyEvents[] = {
    {"object:state-changed:focused", "AXFocusedUIElementChanged"},
    {"window:activate", "AXFocusedWindowChanged"},
    {"window:create", "AXWindowCreated"},
    {"window:destroy", "AXUIElementDestroyed"},
    {"object:children-changed:remove", "AXUIElementDestroyed"},
    {"object:text-changed", "AXValueChanged"},
    {"object:value-changed", "AXValueChanged"},
    {"object:property-change:accessible-value", "AXValueChanged"},
    {"object:text-selection-changed", "AXSelectedTextChanged"},
    {"object:text-caret-moved", "AXSelectedTextChanged"},
    {"object:property-change:accessible-name", "AXTitleChanged"},
    {"object:bounds-changed", "AXLayoutChanged"},
    {"object:children-changed:add", "AXLayoutChanged"},
    {"object:selection-changed", "AXSelectedChildrenChanged"},
};

constexpr std::array<std::string_view, 9> kNotifications{
    "AXFocusedUIElementChanged", "AXFocusedWindowChanged", "AXWindowCreated",
    "AXUIElementDestroyed",      "AXValueChanged",         "AXSelectedTextChanged",
    "AXTitleChanged",            "AXLayoutChanged",        "AXSelectedChildrenChanged"};

}  // namespace

std::string_view ax_role(int atspi_role, bool multi_line) {
  if (atspi_role == ATSPI_ROLE_TEXT && multi_line) return kTextArea;
  for (const auto& entry : kVocabularyRoles)
    if (entry.atspi == atspi_role) return entry.ax;
  return kUnknownRole;
}

std::vector<int> atspi_roles(std::string_view ax_role) {
  std::vector<int> out;
  if (ax_role == kTextArea) out.push_back(ATSPI_ROLE_TEXT);
  for (const auto& entry : kVocabularyRoles)
    if (entry.ax == ax_role) out.push_back(entry.atspi);
  return out;
}

std::string ax_action(std::string_view atspi_action) {
  if (std::find(kPressActions.begin(), kPressActions.end(), atspi_action) != kPressActions.end())
    return std::string(kPress);
  return "AX" + std::string(atspi_action);
}

bool names_action(std::string_view ax_action, std::string_view atspi_action) {
  if (atspi_action.empty()) return false;
  if (ax_action == kPress)
    return std::find(kPressActions.begin(), kPressActions.end(), atspi_action) != kPressActions.end();
  return ax_action.starts_with("AX") && ax_action.substr(2) == atspi_action &&
         std::find(kPressActions.begin(), kPressActions.end(), atspi_action) == kPressActions.end();
}

std::optional<std::string_view> ax_notification(std::string_view event_type, int detail1) {
  for (const auto& entry : kVocabularyEvents) {
    if (!event_type.starts_with(entry.type)) continue;
    if (entry.type == "object:state-changed:focused" && detail1 == 0) return std::nullopt;
    return entry.ax;
  }
  return std::nullopt;
}

bool known_notification(std::string_view name) {
  return std::find(kNotifications.begin(), kNotifications.end(), name) != kNotifications.end();
}

const std::vector<std::string_view>& atspi_event_types() {
  static const std::vector<std::string_view> types = [] {
    std::vector<std::string_view> out;
    for (const auto& entry : kVocabularyEvents) {
      // Listening to a type covers its sub-types.
      std::string_view type = entry.type;
      if (type.starts_with("object:children-changed")) type = "object:children-changed";
      if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
    }
    return out;
  }();
  return types;
}

}  // namespace platform::accessibility::vocabulary
