#pragma once
// Named shared memory and named events, as simulations publish their telemetry. A Windows name such as
// "Local\IRSDKMemMapFileName" is the POSIX shared-memory object "/IRSDKMemMapFileName" here, and a named
// event "Local\IRSDKDataValidEvent" the POSIX named semaphore "/IRSDKDataValidEvent". When the environment
// variable VANTOR_SHM_PREFIX is set at start, its text goes before every such name ("/<prefix>IRSDK…", and
// the wake FIFOs of wake.h follow): programs that run side by side, such as tests, then each see only the
// images published under their own prefix. Unset, the names are the games' own.
//
// Both types own what the system handed out for them (the object's handle and its mapping, the event's
// handle) and let it go when closed, moved from or destroyed. They can be moved, not copied.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vt::platform {

enum class shmResult { ok, missing, unmappable };

// A read-only view of a whole named mapping.
class sharedView {
 public:
  sharedView() = default;
  ~sharedView() { close(); }
  sharedView(sharedView&& other) noexcept;
  sharedView& operator=(sharedView&& other) noexcept;
  sharedView(const sharedView&) = delete;
  sharedView& operator=(const sharedView&) = delete;

  // Opens the named mapping read-only and maps all of it (closing what this view held before). Its size
  // is the object's size as the system reports it; an object of size 0 (created but not yet sized) cannot
  // be read and counts as unmappable.
  shmResult open(std::string_view name);
  // Unmaps and lets the object go; harmless when nothing is open.
  void close();

  bool isOpen() const { return data_ != nullptr; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

  // The object a simulation publishes can shrink, be removed or be made anew under the same name while it
  // is mapped (a restarted game or bridge). Reading a mapped page that lies beyond the object's current end
  // does not end the program: the page reads as zeros from then on, and the view no longer counts as valid.
  //
  // The cheap check, for every read: the view is open, the object still covers all of it, and no read has
  // run past its end.
  bool stillSized() const;
  // The full check, a few times a second: stillSized, the object still has its name, and the name still
  // leads to this same object. A view that fails either check must be closed and the name opened again.
  bool stillValid() const;

 private:
  std::intptr_t handle_ = -1;  // the system's handle of the open object (a file descriptor here)
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  // The object as it was opened: its system name and identity, for stillValid.
  std::string name_;
  uint64_t identity_[2] = {0, 0};
};

// A named event that another program signals.
class namedEvent {
 public:
  namedEvent() = default;
  ~namedEvent() { close(); }
  namedEvent(namedEvent&& other) noexcept;
  namedEvent& operator=(namedEvent&& other) noexcept;
  namedEvent(const namedEvent&) = delete;
  namedEvent& operator=(const namedEvent&) = delete;

  // Opens the named event for waiting (closing what was open before); false when it does not exist.
  // Signals that piled up before are dropped: they say nothing about the next update.
  bool open(std::string_view name);
  void close();
  bool isOpen() const { return handle_ != nullptr; }
  // Waits at most `ms` milliseconds for the event; true when it was signalled. Without an open event it
  // returns false at once.
  bool wait(int ms);

 private:
  void* handle_ = nullptr;
};

// The system name for a Windows object name ("Local\Name" → "/Name", or "/<prefix>Name" with
// VANTOR_SHM_PREFIX set).
std::string objectName(std::string_view windowsName);

}  // namespace vt::platform
