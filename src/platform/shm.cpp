// What the shared views and named events do alike on every system: handing an open object on.
#include "platform/shm.h"

#include <utility>

namespace vt::platform {

// Moves hand the open handle, and a view's mapping, to the new owner and leave the source closed,
// so its destructor releases nothing. The mapping keeps its address, so the Linux fault guard,
// looked up by that address, needs no update.
sharedView::sharedView(sharedView&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      name_(std::move(other.name_)) {
  identity_[0] = other.identity_[0];
  identity_[1] = other.identity_[1];
}

sharedView& sharedView::operator=(sharedView&& other) noexcept {
  // Without this test, a self-move would unmap the view's own data.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    name_ = std::move(other.name_);
    identity_[0] = other.identity_[0];
    identity_[1] = other.identity_[1];
  }
  return *this;
}

namedEvent::namedEvent(namedEvent&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

namedEvent& namedEvent::operator=(namedEvent&& other) noexcept {
  if (this != &other) {
    // Must come before the handle is overwritten, or the event held until now would leak.
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

}  // namespace vt::platform
