// The Linux desktop's pieces that need no running desktop: application icons
// drawn from a fixture icon theme in a private data folder, and the save dialog's
// chosen location turned into a path.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "host/errors.hpp"
#include "platform/save_dialog/save_dialog_linux.hpp"
#include "platform/tools/tools_linux.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "platform/workspace/workspace_linux.hpp"
#include "tests/harness/pet_png.hpp"
#include "tests/harness/pipe_trap.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/shell/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using shell_test::TempDir;
using shell_test::write_file;
using test_support::ScopedEnv;

// A solid image of one colour (0xRRGGBBAA), written as PNG.
void write_png(const fs::path& path, int width, int height, guint32 rgba) {
  fs::create_directories(path.parent_path());
  // The image has no alpha channel, so the low byte of the colour is ignored here; decode()
  // reports 0xff for such an image.
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(image, rgba);
  // ASSERT leaves only this helper: the calling test is marked as failed but goes on running.
  ASSERT_TRUE(gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr)) << path;
  g_object_unref(image);
}

// All zeros stands for data that could not be decoded, so the size checks in a test fail visibly.
struct Drawn {
  int width = 0, height = 0, channels = 0;
  guint32 centre = 0;  // 0xRRGGBBAA
};

// Feeds the whole PNG to a loader in one write and reads the result back. The loader is closed
// whatever the write returned, since closing ends the parse and can itself report truncated data.
Drawn decode(const std::string& png) {
  Drawn out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  // The pixbuf belongs to the loader and is only borrowed, so everything needed is copied into out
  // before the loader is released below.
  if (GdkPixbuf* image = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    out.width = gdk_pixbuf_get_width(image);
    out.height = gdk_pixbuf_get_height(image);
    out.channels = gdk_pixbuf_get_n_channels(image);
    // Rows may be padded, so the offset uses the row stride and not width times channels. For a 36
    // × 36 RGBA image this is row 18, then 72 bytes into it.
    const guchar* p = gdk_pixbuf_get_pixels(image) + (out.height / 2) * gdk_pixbuf_get_rowstride(image) +
                      (out.width / 2) * out.channels;
    out.centre =
        (guint32(p[0]) << 24) | (guint32(p[1]) << 16) | (guint32(p[2]) << 8) | (out.channels == 4 ? p[3] : 0xff);
  }
  g_object_unref(loader);
  return out;
}

class ApplicationIcons : public testing::Test {
 protected:
  ApplicationIcons()
      : data_dirs_("XDG_DATA_DIRS", (dir / "data").string()), data_home_("XDG_DATA_HOME", (dir / "home").string()) {
    // The three sizes of this icon are blue, red and green, so the centre pixel of a drawn icon
    // tells which file it came from.
    const auto hicolor = dir / "data/icons/hicolor";
    write_png(hicolor / "16x16/apps/orvella-fixture.png", 16, 16, 0x0000ffff);
    write_png(hicolor / "48x48/apps/orvella-fixture.png", 48, 48, 0xff0000ff);
    write_png(hicolor / "256x256/apps/orvella-fixture.png", 256, 256, 0x00ff00ff);
    write_png(hicolor / "24x24/apps/orvella-small.png", 24, 24, 0x00ffffff);
    write_file(hicolor / "scalable/apps/orvella-vector.svg",
               R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)"
               R"(<rect width="10" height="10" fill="#ff00ff"/></svg>)");
    // Can be found by name like the other icons but does not decode, which separates "not found"
    // from "found and unreadable".
    write_file(hicolor / "48x48/apps/orvella-broken.png", "not a picture");
    // Lies outside any icon theme and is twice as wide as high, for the pixmaps fallback and the
    // stretching to a square.
    write_png(dir / "data/pixmaps/orvella-wide.png", 64, 32, 0xffff00ff);
    // Not in a data folder at all, so it can be reached only by an Icon line that gives its full
    // path.
    write_png(dir / "own/picture.png", 20, 20, 0x808080ff);
  }

  // A desktop entry whose Icon line is `icon` (none: no Icon line).
  std::string entry(const std::string& name, std::optional<std::string> icon) {
    // Returns the path of the entry, which is what icon_png takes. Calling it again with the same
    // name overwrites the earlier file, so tests that need separate entries number their names.
    const auto path = dir / "data/applications" / (name + ".desktop");
    write_file(path, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true %f\n" +
                         (icon ? "Icon=" + *icon + "\n" : std::string()));
    return path.string();
  }

  // The order of these members matters: both variables are set from paths below dir, and the
  // workspace is built after them, when the environment already points at the fixture.
  TempDir dir;
  ScopedEnv data_dirs_, data_home_;
  platform::workspace::LinuxWorkspace workspace{std::make_shared<platform::tools::LinuxTools>()};
};

TEST_F(ApplicationIcons, DrawnAtTheAskedSizeFromTheBestFileOrNone) {
  struct Row {
    const char* what;
    std::optional<std::string> icon;
    std::optional<guint32> centre;  // none: no icon can be made
  };
  // For a size of 36, the 16-pixel file is too small and 48 is the nearest size above, so red is
  // expected rather than the green of the 256-pixel file. The row with dots names a file that does
  // exist, so its refusal comes from the name and not from a missing picture.
  const Row rows[] = {
      {"the smallest theme size at or above 36", "orvella-fixture", 0xff0000ff},
      {"only a smaller size: scaled up", "orvella-small", 0x00ffffff},
      {"a scalable icon", "orvella-vector", 0xff00ffff},
      {"the pixmaps folder, stretched to a square", "orvella-wide", 0xffff00ff},
      {"an icon given as a file", (dir / "own/picture.png").string(), 0x808080ff},
      {"a name no theme has", "orvella-nowhere", std::nullopt},
      {"a file that is no picture", "orvella-broken", std::nullopt},
      {"a name that tries to leave the theme", "../../pixmaps/orvella-wide", std::nullopt},
      {"no Icon line", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto png = workspace.icon_png(entry("app" + std::to_string(n++), row.icon), 36);
    // ASSERT, because a mismatch would make the code below dereference an empty optional.
    ASSERT_EQ(png.has_value(), row.centre.has_value());
    if (!png) continue;
    const auto drawn = decode(*png);
    EXPECT_EQ(drawn.width, 36);
    EXPECT_EQ(drawn.height, 36);
    // The fixture PNGs were written without alpha, yet the answer always has four channels.
    EXPECT_EQ(drawn.channels, 4);
    EXPECT_EQ(drawn.centre, *row.centre) << std::hex << drawn.centre;
  }
  EXPECT_EQ(workspace.icon_png((dir / "data/applications/missing.desktop").string(), 36), std::nullopt);
  // The picture exists but is no desktop entry; its path must not be drawn directly as an icon.
  EXPECT_EQ(workspace.icon_png((dir / "own/picture.png").string(), 36), std::nullopt);
}

// An entry file, or the image its Icon line names, that is not a regular file
// is refused at once: read through one descriptor that never waits (a link to
// a regular file is followed, as data folders and icon themes link files).
TEST_F(ApplicationIcons, AnEntryOrIconThatIsNoRegularFileIsRefusedWithoutWaiting) {
  std::string picture;
  {
    // Real PNG bytes are needed: the kind that links to a regular file is expected to be drawn, so
    // the content must not be a second reason for a refusal.
    write_png(dir / "own/source.png", 20, 20, 0x808080ff);
    std::ifstream in(dir / "own/source.png", std::ios::binary);
    picture.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A complete, valid entry with a drawable icon, so what decides each case is the kind of file it
  // is planted as. Its command is true, which does nothing if it is launched.
  const std::string entry_text = "[Desktop Entry]\nType=Application\nName=Planted\nExec=true %f\nIcon=" +
                                 (dir / "own/source.png").string() + "\n";
  int n = 0;
  for (const auto planted : test_support::kPlanted) {
    SCOPED_TRACE(test_support::planted_name(planted));
    // Among the planted kinds, only the link to a regular file can be read, so it is the only one
    // expected to give an icon.
    const bool drawn = planted == test_support::Planted::link_to_file;
    {
      SCOPED_TRACE("at the entry file");
      const auto at = dir / "data/applications" / ("planted" + std::to_string(n++) + ".desktop");
      // Stays empty unless plant() sets a trap for this kind, hence the check before it is asked
      // whether it was sprung.
      std::optional<test_support::PipeTrap> trap;
      test_support::plant(planted, at, entry_text, trap);
      EXPECT_EQ(workspace.icon_png(at.string(), 36).has_value(), drawn);
      if (trap) {
        EXPECT_FALSE(trap->sprung()) << "the entry's reader waited at the pipe";
      }
    }
    {
      SCOPED_TRACE("at the entry of the application a file is opened with");
      // The application is named without the .desktop suffix, while the planted file below carries
      // it.
      const std::string id = "opener" + std::to_string(n++);
      const auto at = dir / "data/applications" / (id + ".desktop");
      std::optional<test_support::PipeTrap> trap;
      test_support::plant(planted, at, entry_text, trap);
      // An entry that cannot be read names no application: nothing is launched, and that is no error.
      EXPECT_TRUE(workspace.open((dir / "own/source.png").string(), id));
      if (trap) {
        EXPECT_FALSE(trap->sprung()) << "the opener waited at the pipe";
      }
    }
    {
      SCOPED_TRACE("at the icon file");
      // Here the entry itself is an ordinary file and its Icon line leads to the planted one,
      // which exercises the reader of the image instead of the reader of the entry.
      const auto at = dir / "own" / ("planted" + std::to_string(n++) + ".png");
      std::optional<test_support::PipeTrap> trap;
      test_support::plant(planted, at, picture, trap);
      // n has already moved on, so the entry gets the next number: with planted2.png, the entry is
      // icon3. The counter is shared by all three blocks and no name comes back for the next kind.
      EXPECT_EQ(workspace.icon_png(entry("icon" + std::to_string(n), at.string()), 36).has_value(), drawn);
      if (trap) {
        EXPECT_FALSE(trap->sprung()) << "the icon's reader waited at the pipe";
      }
    }
  }
}

// An image declaring more than 2048 × 2048 pixels is never decoded, whatever
// its format; a small file may declare a huge image.
TEST_F(ApplicationIcons, AnImageDeclaringTooManyPixelsIsNotDrawn) {
  // 20000 × 20000 in the header, and no pixel data: decoding it would first
  // allocate 1.6 GB.
  const std::string declared_png = std::string(test_support::kPngSignature) +
                                   test_support::png_chunk("IHDR", test_support::png_ihdr_data(20000, 20000)) +
                                   test_support::png_chunk("IEND", "");
  // The header line gives width, height, number of colours and characters per pixel. Only 4 of the
  // 20000 declared rows follow, so the file stays near 80 KB while claiming 400 million pixels.
  std::string xpm = "/* XPM */\nstatic char *huge[] = {\n\"20000 20000 1 1\",\n\". c #ff0000\",\n";
  for (int row = 0; row < 4; ++row) xpm += "\"" + std::string(20000, '.') + "\",\n";
  xpm += "};\n";
  // The rectangle is sized in percent, so it fills the image at whatever side is declared, and the
  // declared size is the only difference between the two SVG rows.
  const auto svg = [](int side) {
    const auto n = std::to_string(side);
    return R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + n + R"(" height=")" + n + R"(">)" +
           R"(<rect width="100%" height="100%" fill="#ff00ff"/></svg>)";
  };
  struct Row {
    const char* what;
    const char* file;
    std::function<void(const fs::path&)> make;
    bool drawn;
  };
  // The two ordinary PNGs sit on either side of the limit: 2048 × 2048 is 4,194,304 pixels and is
  // still drawn, 2100 × 2100 is 4,410,000 and is not. The SVG rows show that the declared size
  // counts for vector images too, although they could be drawn at any size.
  const Row rows[] = {
      {"a PNG of 2100 × 2100", "big.png", [](const fs::path& at) { write_png(at, 2100, 2100, 0x00ff00ff); }, false},
      {"a PNG of 2048 × 2048", "edge.png", [](const fs::path& at) { write_png(at, 2048, 2048, 0x00ff00ff); }, true},
      {"a PNG header declaring 20000 × 20000", "declared.png",
       [&](const fs::path& at) { write_file(at, declared_png); }, false},
      {"an SVG declaring 20000 × 20000", "huge.svg", [&](const fs::path& at) { write_file(at, svg(20000)); }, false},
      {"an SVG of 512 × 512", "fine.svg", [&](const fs::path& at) { write_file(at, svg(512)); }, true},
      {"an XPM declaring 20000 × 20000", "huge.xpm", [&](const fs::path& at) { write_file(at, xpm); }, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto file = dir / "own" / row.file;
    row.make(file);
    // The icon is asked for at 36 pixels in every row, so a refusal follows from the size the
    // source declares and not from the size of the answer.
    EXPECT_EQ(workspace.icon_png(entry("sized" + std::to_string(n++), file.string()), 36).has_value(), row.drawn);
  }
}

// The window system keeps an entry's icon, and draws it again when the image
// file is replaced under the unchanged entry (an application or icon theme
// update): the answer is the one no keeping would give.
TEST_F(ApplicationIcons, AReplacedIconFileUnderAnUnchangedEntryIsDrawnAgain) {
  const auto icon = dir / "own/replaced.png";
  write_png(icon, 48, 48, 0xff0000ff);
  const auto path = entry("replaced", icon.string());
  const auto themed = entry("themed", "orvella-fixture");
  // The window system gets a workspace of its own instead of the fixture's; it finds the same
  // fixture files because the environment variables apply to the whole process.
  platform::window_system::LinuxWindowSystem system(
      std::make_shared<platform::workspace::LinuxWorkspace>(std::make_shared<platform::tools::LinuxTools>()));
  const platform::window_system::DesktopEntry replaced{"replaced.desktop", "replaced", path};
  const platform::window_system::DesktopEntry from_theme{"themed.desktop", "themed", themed};

  // The first call draws the icon; the one on the next line, with nothing changed in between, may
  // be answered from what was kept.
  ASSERT_TRUE(system.icon_png(replaced));
  EXPECT_EQ(decode(*system.icon_png(replaced)).centre, 0xff0000ffu);
  // The new picture has the same dimensions and arrives by rename under the old path. The entry
  // file is not touched, so watching that file alone would keep returning red.
  write_png(dir / "own/replacement.png", 48, 48, 0x0000ffff);
  fs::rename(dir / "own/replacement.png", icon);
  ASSERT_TRUE(system.icon_png(replaced));
  EXPECT_EQ(decode(*system.icon_png(replaced)).centre, 0x0000ffffu) << std::hex;

  // A theme's file rewritten in place (another size and time) is drawn again too.
  EXPECT_EQ(decode(*system.icon_png(from_theme)).centre, 0xff0000ffu);
  // Red above showed that the 48-pixel file is the one in use, so that is the one rewritten.
  // Changing another size would not affect the answer.
  write_png(dir / "data/icons/hicolor/48x48/apps/orvella-fixture.png", 48, 48, 0xffff00ff);
  // A time 5 seconds ahead is sure to differ from the one seen at the first draw, even where file
  // times are coarse and both writes fall close together.
  const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  fs::last_write_time(dir / "data/icons/hicolor/48x48/apps/orvella-fixture.png", later);
  ASSERT_TRUE(system.icon_png(from_theme));
  EXPECT_EQ(decode(*system.icon_png(from_theme)).centre, 0xffff00ffu) << std::hex;
}

TEST(SaveDialogLocation, OnlyALocalFileUrlIsAPath) {
  using platform::save_dialog::location_path;
  // Percent escapes are decoded, so %20 becomes a space in the path.
  EXPECT_EQ(location_path("file:///home/u/My%20Notes/a.md").value(), fs::path("/home/u/My Notes/a.md"));
  // localhost names this machine, so it is accepted as host and left out of the path.
  EXPECT_EQ(location_path("file://localhost/tmp/a.png").value(), fs::path("/tmp/a.png"));
  // Refused are another scheme, a file on another host, a bare path without a scheme, and two
  // escapes that cannot be part of a file name: %2F would decode to a slash and split the name in
  // two, and %00 to a zero byte, which ends a path given to the system.
  for (const std::string location : {"https://example.org/a.png", "file://server/share/a.png", "/tmp/a.png",
                                     "file:///tmp/a%2Fb.png", "file:///tmp/a%00b.png"}) {
    const auto path = location_path(location);
    ASSERT_FALSE(path.has_value()) << location;
    // The error carries the location as it was given, so the message can show what was refused.
    EXPECT_EQ(path.error(), host::errors::location_not_a_path(location));
  }
}

}  // namespace
