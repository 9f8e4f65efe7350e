// The translation between AT-SPI and the AX names the accessibility interface
// speaks: roles (above all password text as the secure field), actions both
// ways, and which events an observer hears as which of the nine notifications.
#include <string>

#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include "platform/accessibility/accessibility_vocabulary.hpp"

namespace {

namespace words = platform::accessibility::vocabulary;

TEST(AccessibilityVocabulary, RolesReadAsTheirAxNames) {
  struct Case {
    int role;  // int: the last case is a number no AtspiRole names
    bool multi_line;
    std::string_view ax;
  };
  const Case cases[] = {
      {ATSPI_ROLE_PASSWORD_TEXT, false, "AXSecureTextField"},
      // Multi-line password text is still secure.
      {ATSPI_ROLE_PASSWORD_TEXT, true, "AXSecureTextField"},
      {ATSPI_ROLE_PUSH_BUTTON, false, "AXButton"},
      {ATSPI_ROLE_FRAME, false, "AXWindow"},
      {ATSPI_ROLE_DIALOG, false, "AXWindow"},
      {ATSPI_ROLE_APPLICATION, false, "AXApplication"},
      {ATSPI_ROLE_TEXT, false, "AXTextField"},
      {ATSPI_ROLE_TEXT, true, "AXTextArea"},
      {ATSPI_ROLE_ENTRY, true, "AXTextField"},
      {ATSPI_ROLE_LABEL, false, "AXStaticText"},
      {ATSPI_ROLE_LIST_ITEM, false, "AXRow"},
      {ATSPI_ROLE_DESKTOP_FRAME, false, "AXUnknown"},
      {ATSPI_ROLE_INVALID, false, "AXUnknown"},
      {100000, false, "AXUnknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(words::ax_role(c.role, c.multi_line), c.ax) << c.role << " " << c.multi_line;

  // Back again: every AT-SPI role of an AX name reads as that name.
  for (std::string_view ax : {"AXButton", "AXWindow", "AXSecureTextField", "AXTextArea", "AXTextField"}) {
    const auto roles = words::atspi_roles(ax);
    EXPECT_FALSE(roles.empty()) << ax;
    for (int role : roles) EXPECT_EQ(words::ax_role(role, ax == "AXTextArea"), ax) << role;
  }
  EXPECT_TRUE(words::atspi_roles("AXUnknown").empty());
}

TEST(AccessibilityVocabulary, ActionsEachWay) {
  struct Case {
    std::string_view atspi;
    std::string_view ax;
  };
  const Case cases[] = {{"click", "AXPress"},  {"press", "AXPress"},   {"activate", "AXPress"},
                        {"toggle", "AXtoggle"}, {"release", "AXrelease"}, {"expand or contract", "AXexpand or contract"}};
  for (const auto& c : cases) {
    EXPECT_EQ(words::ax_action(c.atspi), c.ax) << c.atspi;
    EXPECT_TRUE(words::names_action(c.ax, c.atspi)) << c.ax << " / " << c.atspi;
  }
  // A name reaches only its own action: no press through a made-up
  // "AXclick", no action through a name without the prefix.
  EXPECT_FALSE(words::names_action("AXclick", "click"));
  EXPECT_FALSE(words::names_action("AXPress", "toggle"));
  EXPECT_FALSE(words::names_action("toggle", "toggle"));
  EXPECT_FALSE(words::names_action("AXtoggle", "toggled"));
  EXPECT_FALSE(words::names_action("AX", ""));
}

TEST(AccessibilityVocabulary, EventsReadAsTheNineNotifications) {
  struct Case {
    std::string_view type;
    int detail1;
    std::optional<std::string_view> ax;
  };
  const Case cases[] = {
      {"object:state-changed:focused", 1, "AXFocusedUIElementChanged"},
      {"object:state-changed:focused", 0, std::nullopt},  // losing the focus is no change of the focused element
      {"window:activate", 0, "AXFocusedWindowChanged"},
      {"window:create", 0, "AXWindowCreated"},
      {"window:destroy", 0, "AXUIElementDestroyed"},
      {"object:children-changed:remove", 3, "AXUIElementDestroyed"},
      {"object:children-changed:add", 3, "AXLayoutChanged"},
      {"object:text-changed:insert", 0, "AXValueChanged"},
      {"object:text-changed:delete", 0, "AXValueChanged"},
      {"object:value-changed", 0, "AXValueChanged"},
      {"object:text-caret-moved", 4, "AXSelectedTextChanged"},
      {"object:property-change:accessible-name", 0, "AXTitleChanged"},
      {"object:bounds-changed", 0, "AXLayoutChanged"},
      {"object:selection-changed", 0, "AXSelectedChildrenChanged"},
      {"object:state-changed:checked", 1, std::nullopt},
      {"mouse:abs", 0, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(words::ax_notification(c.type, c.detail1), c.ax) << c.type << " " << c.detail1;
    if (c.ax) {
      EXPECT_TRUE(words::known_notification(*c.ax)) << *c.ax;
    }
  }
  EXPECT_FALSE(words::known_notification("AXMoved"));

  // Each type listened to is heard as some notification, and no type is
  // listened to twice.
  const auto& types = words::atspi_event_types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string sub = std::string(types[i]) + (types[i] == "object:children-changed" ? ":add" : "");
    EXPECT_TRUE(words::ax_notification(sub, 1)) << types[i];
    for (std::size_t j = i + 1; j < types.size(); ++j) EXPECT_NE(types[i], types[j]);
  }
}

}  // namespace
