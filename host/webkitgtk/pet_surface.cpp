// The WebKitGTK backend's pet surface, until the native pet surface is drawn
// here: it checks and keeps what the native entries are given (window, page,
// the snapshot as a JSON object) and answers as they do, drawing nothing of its
// own, so the pet page itself shows in the pet window.
#include "host/webkitgtk/gtk.hpp"
#include "support/json.hpp"

namespace host::webkitgtk {

namespace {

class KeptSurface final : public PetSurface {
 public:
  explicit KeptSurface(std::shared_ptr<Backend::Shared> shared) : shared_(std::move(shared)) {}

  std::int32_t sync(BackendWindow* window, BackendWebview* page, std::string_view snapshot) override {
    if (!shared_->on_main_thread()) return -2;
    if (!window || !page) return -3;
    auto parsed = support::json::parse_strict(snapshot);
    if (!parsed || !parsed->is_object()) return -3;
    window_ = window;
    snapshot_ = std::move(*parsed);
    return 1;
  }
  void clear() override {
    if (!shared_->on_main_thread()) return;
    window_ = nullptr;
    snapshot_ = nullptr;
  }
  std::int32_t layout(std::uint16_t) override { return 0; }
  std::int32_t paint(std::string_view) override { return 0; }

 private:
  std::shared_ptr<Backend::Shared> shared_;
  BackendWindow* window_ = nullptr;  // main thread only
  support::json::Json snapshot_;
};

}  // namespace

std::unique_ptr<PetSurface> make_pet_surface(const std::shared_ptr<Backend::Shared>& shared) {
  return std::make_unique<KeptSurface>(shared);
}

}  // namespace host::webkitgtk
