// Custom pet assets on real folders: the sheet's filter, the folder reader's
// refusals (links, hard links, FIFOs, sizes, the manifest), and the command
// with a scripted folder chooser (a good folder, a cancelled chooser, a
// location that is no local folder, a caller other than the main page).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/save_dialog/save_dialog_fake.hpp"
#include "src/pet/companion_assets.hpp"
#include "support/crypto.hpp"
#include "tests/harness/pet_png.hpp"
#include "tests/pet/pet_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace assets = companion_assets;
using pet_test::Json;
using pet_test::PetCommands;

// Builds pet folders on disk, good ones and ones with a single defect, and checks what the reader
// accepts and the exact message for each refusal. Opening the folder and reading its bundle are
// separate steps that can both refuse, and the tests fold them into one text. The command tests
// then put a scripted chooser in front of the same reader and call it from the main page and from
// another page. The manifest below carries a sprite key, which is accepted, unlike the unknown key
// in the refusal table.
constexpr const char* kManifest = R"({"version":1,"name":"Bun","sprite":{"any":true}})";

// A sheet with a text chunk after its header, and the same sheet without it.
struct Sheet {
  // What the tests write to disk.
  std::string with_text;
  // What the reader must give back, byte for byte.
  std::string clean;
};
Sheet sheet() {
  const auto image = test_support::png_image(4, 4);
  // The PNG signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
  // which makes 33.
  const auto head = image.substr(0, 33);  // signature and IHDR
  // The length 13 is given because the text holds a NUL after "Comment"; without it the string
  // would end after 7 characters.
  return {head + test_support::png_chunk("tEXt", std::string("Comment\0hello", 13)) + image.substr(33), image};
}

// Replaces any earlier content, and the temporary stream closes at the end of the statement, so
// the bytes are written before the next step reads them.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Fixture that gives each test its own root with one good folder, "bun", inside it; links and
// their targets go beside that folder.
class PetAssets : public PetCommands {
 public:
  void SetUp() override {
    PetCommands::SetUp();
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("pet-assets-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an earlier run is cleared first.
    fs::remove_all(root_);
    folder_ = root_ / "bun";
    fs::create_directories(folder_);
    write_file(folder_ / "pet.json", kManifest);
    write_file(folder_ / "spritesheet.png", sheet().with_text);
  }
  void TearDown() override {
    fs::remove_all(root_);
    PetCommands::TearDown();
  }
  // Returns the message of whichever step refused, opening or reading, or "" when the folder is
  // accepted.
  std::string refusal(const fs::path& path) {
    auto directory = assets::local::Directory::open(path);
    if (!directory) return directory.error();
    auto bundle = directory->bundle();
    return bundle ? std::string() : bundle.error();
  }
  platform::save_dialog::FakeSaveDialog& dialog() {
    // The cast to a reference throws if the installed dialog is not the fake one, so a wrong
    // set-up fails here at once.
    return dynamic_cast<platform::save_dialog::FakeSaveDialog&>(*app().try_state<platform::Facilities>()->save_dialog);
  }
  fs::path root_;
  fs::path folder_;
};

TEST_F(PetAssets, AGoodFolderGivesTheManifestAndTheSheetWithoutItsTextChunk) {
  auto directory = assets::local::Directory::open(folder_);
  ASSERT_TRUE(directory) << directory.error();
  auto bundle = directory->bundle();
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->directory, folder_.string());
  // The manifest comes back as its original text, not as parsed and rewritten JSON.
  EXPECT_EQ(bundle->manifest, kManifest);
  EXPECT_EQ(bundle->image, "data:image/png;base64," + support::crypto::base64_encode(sheet().clean));
}

TEST_F(PetAssets, FolderAndFileRefusals) {
  // The folder through a link.
  fs::create_directory_symlink(folder_, root_ / "link");
  // The link leads to the good folder, so it is refused for being a link and not for its content.
  EXPECT_EQ(refusal(root_ / "link"), "Choose a real pet folder, not a symbolic link.");
  EXPECT_EQ(refusal("relative/bun"), "Choose an absolute local pet folder.");
  EXPECT_EQ(refusal(root_ / "missing"), "The selected pet folder is unavailable.");

  const std::string not_regular =
      "The folder must contain regular pet.json and spritesheet.png files, without symbolic links.";
  // The limit of 16 KiB is 16,384 bytes, so the oversized case writes 16,385.
  const std::string bad_file =
      "Use a pet.json up to 16 KiB and a PNG up to 256 KiB; linked and special files are not supported.";
  struct Case {
    const char* name;
    // Receives a folder that already holds two good files and spoils one thing in it.
    std::function<void(const fs::path&)> arrange;
    std::string error;
  };
  // Version 1.0 is refused although it equals 1 as a number. The hard-link case leaves the sheet's
  // bytes alone and only gives the file a second name, so the link count is what refuses it.
  const std::vector<Case> cases = {
      {"linked manifest",
       [&](const fs::path& f) {
         // The target is a valid manifest, so only the link can be the reason for the refusal.
         write_file(root_ / "elsewhere.json", kManifest);
         fs::remove(f / "pet.json");
         fs::create_symlink(root_ / "elsewhere.json", f / "pet.json");
       },
       not_regular},
      {"hard-linked sheet", [&](const fs::path& f) { fs::create_hard_link(f / "spritesheet.png", root_ / "twin.png"); },
       bad_file},
      {"fifo sheet",
       [&](const fs::path& f) {
         fs::remove(f / "spritesheet.png");
         // Nothing ever writes to this FIFO, so a reader that waited for a writer would hang the
         // test.
         ASSERT_EQ(::mkfifo((f / "spritesheet.png").c_str(), 0600), 0);
       },
       bad_file},
      {"oversized manifest", [&](const fs::path& f) { write_file(f / "pet.json", std::string(16'385, ' ')); }, bad_file},
      {"empty manifest", [&](const fs::path& f) { write_file(f / "pet.json", ""); }, bad_file},
      {"version 1.0", [&](const fs::path& f) { write_file(f / "pet.json", R"({"version":1.0,"name":"Bun"})"); },
       "Use a version 1 pet.json with a name of up to 40 characters."},
      {"unknown key", [&](const fs::path& f) { write_file(f / "pet.json", R"({"version":1,"name":"Bun","x":0})"); },
       "Use a version 1 pet.json with a name of up to 40 characters."},
      {"name of 41", [&](const fs::path& f) {
         write_file(f / "pet.json", R"({"version":1,"name":")" + std::string(41, 'n') + R"("})");
       },
       "Use a version 1 pet.json with a name of up to 40 characters."},
      {"not json", [&](const fs::path& f) { write_file(f / "pet.json", "{"); }, "pet.json is not valid JSON."},
      {"not an object", [&](const fs::path& f) { write_file(f / "pet.json", "[]"); }, "pet.json must contain an object."},
      {"animated sheet",
       [&](const fs::path& f) {
         const auto image = test_support::png_image(4, 4);
         // An acTL chunk marks a PNG as animated; it goes right after the 33 bytes of signature
         // and IHDR, before the image data.
         write_file(f / "spritesheet.png",
                    image.substr(0, 33) + test_support::png_chunk("acTL", std::string(8, '\0')) + image.substr(33));
       },
       "Use a static PNG sprite sheet, not an animated PNG file."},
      {"trailing bytes", [&](const fs::path& f) { write_file(f / "spritesheet.png", sheet().clean + "x"); },
       "The pet PNG has trailing data or an invalid end marker."},
      {"cut short",
       [&](const fs::path& f) {
         const auto clean = sheet().clean;
         // A PNG ends with a 12-byte IEND chunk, so dropping 5 bytes removes its checksum and the
         // last letter of its type.
         write_file(f / "spritesheet.png", clean.substr(0, clean.size() - 5));
       },
       "The pet PNG is damaged."},
      {"missing sheet", [&](const fs::path& f) { fs::remove(f / "spritesheet.png"); }, not_regular},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so one defect cannot carry over into the next.
    const auto folder = root_ / (std::string("case-") + c.name);
    fs::create_directories(folder);
    write_file(folder / "pet.json", kManifest);
    write_file(folder / "spritesheet.png", sheet().with_text);
    // Runs after the good files are written, since several cases remove or replace one of them.
    c.arrange(folder);
    EXPECT_EQ(refusal(folder), c.error) << c.name;
  }
}

TEST_F(PetAssets, TheCommandAsksTheChooserAndAnswersTheBundle) {
  // The chooser answers with a file URL, while the reply must give the plain path.
  dialog().push_folder(std::optional<std::string>("file://" + folder_.string()));
  const auto reply = main_page().call("companion_pick_assets");
  ASSERT_TRUE(reply.ok) << reply.error_text();
  EXPECT_EQ(reply.value.at("directory"), folder_.string());
  EXPECT_EQ(reply.value.at("manifest"), kManifest);
  // Exactly one request with the expected title shows that the chooser was opened once.
  EXPECT_EQ(std::vector<std::string>(1, std::string(assets::kPickerTitle)), dialog().folder_requests());

  // Cancelled: null.
  const auto cancelled = main_page().call("companion_pick_assets");
  // No folder is queued for this call, which the fake treats as a cancel; that is a success with a
  // null value, not an error.
  ASSERT_TRUE(cancelled.ok) << cancelled.error_text();
  EXPECT_TRUE(cancelled.value.is_null());

  dialog().push_folder(std::optional<std::string>("https://example.com/bun"));
  EXPECT_EQ(outcome(main_page().call("companion_pick_assets")), "Choose a local pet folder.");
}

TEST_F(PetAssets, OnlyTheMainPageOpensTheChooser) {
  // It has the same address as the main page and differs only in its label, so the label decides.
  auto other = test_support::FakePage::open(app(), "settings", "orvella://localhost/");
  EXPECT_EQ(outcome(other.call("companion_pick_assets")), std::string(companion_window::kNoAccess));
  // The caller is refused before the chooser opens, so the user sees no dialog.
  EXPECT_TRUE(dialog().folder_requests().empty());
}

}  // namespace
