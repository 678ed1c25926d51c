#pragma once
// Named shared memory and named events, as simulations publish their telemetry. A Windows name such as
// "Local\IRSDKMemMapFileName" is the POSIX shared-memory object "/IRSDKMemMapFileName" here, and a named
// event "Local\IRSDKDataValidEvent" the POSIX named semaphore "/IRSDKDataValidEvent".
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
};

enum class shmResult { ok, missing, unmappable };

// Opens the named mapping read-only and maps all of it. Its size is the object's size as the system reports
// it; an object of size 0 (created but not yet sized) cannot be read and counts as unmappable.
shmResult openSharedView(std::string_view name, sharedView& out);
void closeSharedView(sharedView& v);

// A named event that another program signals.
struct namedEvent {
  void* handle = nullptr;
};

// Opens the named event for waiting; false when it does not exist.
bool openNamedEvent(std::string_view name, namedEvent& out);
// Waits at most `ms` milliseconds for the event; true when it was signalled.
bool waitNamedEvent(namedEvent& e, int ms);
void closeNamedEvent(namedEvent& e);

// The system name for a Windows object name ("Local\Name" → "/Name").
std::string objectName(std::string_view windowsName);

}  // namespace vt::platform
