#include "helper/base/permissions.hpp"

namespace computer_use_helper::permissions {

namespace {

class FakePermissions final : public Permissions {
 public:
  explicit FakePermissions(support::helper_info::FakePermissions values) : values_(values) {}
  bool granted(PermissionKind kind) override {
    return kind == PermissionKind::screen_recording ? values_.screen_recording : values_.accessibility;
  }
  void request(PermissionKind) override {}

 private:
  support::helper_info::FakePermissions values_;
};

}  // namespace

std::unique_ptr<Permissions> make_fake_permissions(support::helper_info::FakePermissions values) {
  return std::make_unique<FakePermissions>(values);
}

}  // namespace computer_use_helper::permissions
