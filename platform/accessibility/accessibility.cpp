#include "platform/accessibility/accessibility.hpp"

#include <utility>

namespace platform::accessibility {

Element::Element(const Element& other) : owner_(other.owner_), handle_(other.handle_) {
  if (owner_ && handle_ != 0) owner_->retain(handle_);
}

Element::Element(Element&& other) noexcept
    : owner_(std::move(other.owner_)), handle_(std::exchange(other.handle_, 0)) {}

Element& Element::operator=(const Element& other) {
  if (this != &other) *this = Element(other);
  return *this;
}

Element& Element::operator=(Element&& other) noexcept {
  if (this != &other) {
    drop();
    owner_ = std::move(other.owner_);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

Element::~Element() { drop(); }

void Element::drop() {
  if (owner_ && handle_ != 0) owner_->release(handle_);
  owner_.reset();
  handle_ = 0;
}

Element Accessibility::adopt(std::uint64_t handle) {
  if (handle == 0) return {};
  return Element(weak_from_this().lock(), handle);
}

}  // namespace platform::accessibility
