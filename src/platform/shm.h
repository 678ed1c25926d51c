#pragma once
// Named shared memory and named events, as simulations publish their telemetry. A Windows name such as
// "Local\IRSDKMemMapFileName" is the POSIX shared-memory object "/IRSDKMemMapFileName" here, and a named
// event "Local\IRSDKDataValidEvent" the POSIX named semaphore "/IRSDKDataValidEvent". When the environment
// variable VANTOR_SHM_PREFIX is set at start, its text goes before every such name ("/<prefix>IRSDK…", and
// the wake FIFOs of wake.h follow): programs that run side by side, such as tests, then each see only the
// images published under their own prefix. Unset, the names are the games' own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::platform {

// A read-only view of a whole named mapping.
struct sharedView {
  int fd = -1;
  const uint8_t* data = nullptr;
  size_t size = 0;
  // The object as it was opened: its system name and identity, for stillValid.
  std::string name;
  uint64_t device = 0, inode = 0;
};

enum class shmResult { ok, missing, unmappable };

// Opens the named mapping read-only and maps all of it. Its size is the object's size as the system reports
// it; an object of size 0 (created but not yet sized) cannot be read and counts as unmappable.
shmResult openSharedView(std::string_view name, sharedView& out);
void closeSharedView(sharedView& v);

// The object a simulation publishes can shrink, be removed or be made anew under the same name while it is
// mapped (a restarted game or bridge). Reading a mapped page that lies beyond the object's current end
// does not end the program: the page reads as zeros from then on, and the view no longer counts as valid.
//
// The cheap check, for every read: the object still covers the whole view (one fstat) and no read has run
// past its end.
bool stillSized(const sharedView& v);
// The full check, at least once a second: stillSized, the object still has its name (its link count is
// not 0), and the name still leads to this same object (device and inode). A view that fails either check
// must be closed and the name opened again.
bool stillValid(const sharedView& v);

// A named event that another program signals.
struct namedEvent {
  void* handle = nullptr;
};

// Opens the named event for waiting; false when it does not exist.
bool openNamedEvent(std::string_view name, namedEvent& out);
// Waits at most `ms` milliseconds for the event; true when it was signalled.
bool waitNamedEvent(namedEvent& e, int ms);
void closeNamedEvent(namedEvent& e);

// The system name for a Windows object name ("Local\Name" → "/Name", or "/<prefix>Name" with
// VANTOR_SHM_PREFIX set).
std::string objectName(std::string_view windowsName);

}  // namespace vt::platform
