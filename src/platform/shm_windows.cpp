// Named shared memory and named events on Windows: the games' own objects, opened by name
// (OpenFileMappingW and MapViewOfFile, OpenEventW and WaitForSingleObject). With VANTOR_SHM_PREFIX set,
// its text goes after the namespace of every name ("Local\<prefix>IRSDKMemMapFileName").
//
// A mapping cannot shrink or be replaced under its name while a view of it is open: a game that restarts
// opens the same object again, so an open view stays whole and valid until it is closed.
#include "platform/shm.h"

#include <windows.h>

#include <cstdlib>
#include <utility>

#include "platform/text_windows.h"

namespace vt::platform {

namespace {

const std::string& namePrefix() {
  static const std::string prefix = [] {
    std::string p;
    if (const char* v = std::getenv("VANTOR_SHM_PREFIX"))
      for (const char* c = v; *c; ++c)
        if (*c != '/' && *c != '\\') p += *c;
    return p;
  }();
  return prefix;
}

}  // namespace

std::string objectName(std::string_view windowsName) {
  std::string space;
  for (std::string_view ns : {"Local\\", "Global\\"}) {
    if (windowsName.substr(0, ns.size()) == ns) {
      space = std::string(ns);
      windowsName.remove_prefix(ns.size());
      break;
    }
  }
  std::string out = space + namePrefix();
  for (char c : windowsName) out += c == '\\' ? '_' : c;
  return out;
}

shmResult sharedView::open(std::string_view name) {
  close();
  std::string n = objectName(name);
  HANDLE m = OpenFileMappingW(FILE_MAP_READ, FALSE, win::wide(n).c_str());
  if (!m) return shmResult::missing;
  void* p = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
  MEMORY_BASIC_INFORMATION info{};
  if (!p || VirtualQuery(p, &info, sizeof info) == 0 || info.RegionSize == 0) {
    if (p) UnmapViewOfFile(p);
    CloseHandle(m);
    return shmResult::unmappable;
  }
  handle_ = reinterpret_cast<std::intptr_t>(m);
  data_ = static_cast<const uint8_t*>(p);
  // The view's size in whole pages, which is the object's size rounded up.
  size_ = info.RegionSize;
  name_ = std::move(n);
  return shmResult::ok;
}

void sharedView::close() {
  if (data_) UnmapViewOfFile(data_);
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  data_ = nullptr;
  size_ = 0;
  name_.clear();
}

bool sharedView::stillSized() const { return isOpen(); }

bool sharedView::stillValid() const { return isOpen(); }

bool namedEvent::open(std::string_view name) {
  close();
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, win::wide(objectName(name)).c_str());
  if (!e) return false;
  // A signal left from before says nothing about the next update.
  WaitForSingleObject(e, 0);
  handle_ = e;
  return true;
}

bool namedEvent::wait(int ms) {
  if (!handle_) return false;
  return WaitForSingleObject(static_cast<HANDLE>(handle_), ms < 0 ? 0 : static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

void namedEvent::close() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

}  // namespace vt::platform
