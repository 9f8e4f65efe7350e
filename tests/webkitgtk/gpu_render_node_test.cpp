// Whether the windows draw with WebKit's accelerated compositor: only a DRM
// render node counts as a GPU for it.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/webkitgtk/backend.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

// Builds a scratch folder for each case, fills it with the listed names and checks the detector's
// answer, then asks about a folder that does not exist.
TEST(GpuRenderNode, OnlyARenderNodeInTheDeviceFolderCounts) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    bool gpu;
  };
  const Case cases[] = {
      {"an empty folder", {}, false},
      {"a display controller only", {"card0"}, false},
      {"the folder's own index", {"by-path"}, false},
      {"a render node", {"card0", "renderD128"}, true},
      {"a render node alone", {"renderD129"}, true},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir dri;
    // Each entry is an empty regular file, not a device, so the cases differ in names alone: card0
    // gives false, and adding renderD128 gives true.
    for (const auto& entry : c.entries) std::ofstream(dri / entry) << "";
    EXPECT_EQ(host::webkitgtk::gpu_render_node(dri.path()), c.gpu) << c.what;
  }
  test_support::ScratchDir none;
  EXPECT_FALSE(host::webkitgtk::gpu_render_node(none / "missing")) << "a machine without the folder has no GPU";
}

}  // namespace
