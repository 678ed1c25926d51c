// vantor-bridge: republishes the telemetry memories of simulations running under Wine or Proton so that
// Vantor, a Linux program, can read them.
//
// Windows programs in one Wine prefix share their named objects, but a Linux program cannot see them. This
// small Windows program runs in the game's prefix, opens each simulation's memory read-only when it
// appears, and copies it into a file under Linux's /dev/shm (through Wine's Z: drive), where Vantor maps it
// by the same name: "Local\IRSDKMemMapFileName" becomes /dev/shm/IRSDKMemMapFileName, and so on. After
// each copy it writes one byte to the FIFO /dev/shm/vantor-wake-<Name> when Vantor has made one, so that
// Vantor wakes at once instead of polling. It never writes into the game's memory (Le Mans Ultimate's
// lock, which readers take while they copy, is the one shared object it changes), it holds no handle to a
// game's memory between copies (a handle would keep the memory alive after the game has gone), and it
// removes what it published when the game's memory goes away or the bridge is stopped (Ctrl+C).
// --verbose also logs each once-a-second check that a game is still there.
//
// Build (MinGW-w64): x86_64-w64-mingw32-g++-posix -O2 -static -o vantor-bridge.exe bridge.cpp
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> gRunning{true};
std::string gDir = "Z:\\dev\\shm";
bool gQuiet = false;
bool gVerbose = false;  // also log each check that a game's memory is still there
bool gUntilGameEnds = false;  // end once a game that was found has closed (for a game's launch options)

void say(const char* fmt, ...) {
  if (gQuiet) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  std::printf("%02d:%02d:%02d ", t.wHour, t.wMinute, t.wSecond);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n");
  std::fflush(stdout);
}

// The part of a Windows object name after "Local\" or "Global\".
std::string baseName(const std::string& name) {
  size_t cut = name.find('\\');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// ---- the game's memory, read-only ----

// A view of one of the game's memories. Its handle is closed as soon as the view is made: while any handle
// is open the game's named mapping lives on after the game has closed it, so a bridge that kept one would
// never see the game go. A view alone does not keep the name.
struct gameMap {
  const uint8_t* view = nullptr;
  size_t size = 0;
};

bool openGameMap(const char* name, gameMap& out) {
  HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
  if (!h) return false;
  void* v = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
  CloseHandle(h);
  if (!v) return false;
  MEMORY_BASIC_INFORMATION mi{};
  if (VirtualQuery(v, &mi, sizeof mi) == 0 || mi.RegionSize == 0) {
    UnmapViewOfFile(v);
    return false;
  }
  out.view = static_cast<const uint8_t*>(v);
  out.size = mi.RegionSize;
  return true;
}

void closeGameMap(gameMap& m) {
  if (m.view) UnmapViewOfFile(m.view);
  m = gameMap{};
}

// Looks the memory up again by the name it was found under. When the name still leads to a mapping, the
// view is replaced by a new one of that mapping (which is a new object if the game was restarted
// meanwhile); false, with the old view kept, when the name is gone.
bool reopenGameMap(const char* name, gameMap& m) {
  gameMap fresh;
  if (!openGameMap(name, fresh)) return false;
  closeGameMap(m);
  m = fresh;
  return true;
}

// ---- Le Mans Ultimate's lock ----

// The lock the game takes while it writes its memory, as its SDK header (SharedMemoryInterface.hpp, class
// SharedMemoryLock) defines it: the mapping "LMU_SharedMemoryLockData" holds two LONGs, the number of
// waiters and a busy flag, and the auto-reset event "LMU_SharedMemoryLockEvent" wakes a waiter. Taking it:
// up to 4000 tries to turn busy from 0 into 1; then count oneself among the waiters, try again after each
// signal of the event, and leave the waiters once it is taken or a wait runs out. Letting it go: busy back
// to 0, then the event is set if anyone waits. Like the header, the objects are made when they do not
// exist yet (a new mapping starts zeroed: free, no waiters).
class lmuLock {
 public:
  ~lmuLock() { close(); }
  bool open() {
    close();
    map_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 2 * sizeof(LONG), "LMU_SharedMemoryLockData");
    if (!map_) return false;
    data_ = static_cast<volatile LONG*>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 2 * sizeof(LONG)));
    event_ = data_ ? CreateEventA(nullptr, FALSE, FALSE, "LMU_SharedMemoryLockEvent") : nullptr;
    if (!event_) {
      close();
      return false;
    }
    return true;
  }
  void close() {
    if (event_) CloseHandle(event_);
    if (data_) UnmapViewOfFile(const_cast<LONG*>(data_));
    if (map_) CloseHandle(map_);
    event_ = map_ = nullptr;
    data_ = nullptr;
  }
  bool lock(DWORD waitMs) {
    for (int spins = 0; spins < 4000; ++spins) {
      if (InterlockedCompareExchange(busy(), 1, 0) == 0) return true;
      YieldProcessor();
    }
    InterlockedIncrement(waiters());
    bool taken = false;
    for (;;) {
      if (InterlockedCompareExchange(busy(), 1, 0) == 0) {
        taken = true;
        break;
      }
      if (WaitForSingleObject(event_, waitMs) != WAIT_OBJECT_0) break;
    }
    InterlockedDecrement(waiters());
    return taken;
  }
  void unlock() {
    InterlockedExchange(busy(), 0);
    if (*waiters() > 0) SetEvent(event_);
  }

 private:
  volatile LONG* waiters() { return data_; }
  volatile LONG* busy() { return data_ + 1; }
  HANDLE map_ = nullptr, event_ = nullptr;
  volatile LONG* data_ = nullptr;
};

// ---- what we publish under /dev/shm ----

struct mirror {
  std::string name;  // the file name under the folder
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE map = nullptr;
  uint8_t* view = nullptr;
  size_t size = 0;
};

std::string pathOf(const std::string& name) { return gDir + "\\" + name; }

// Makes the file under a temporary name, sized and filled by `fill`, then renames it into place, so that a
// reader never finds it empty or half-written.
template <class Fill>
bool publish(mirror& m, const std::string& name, size_t size, Fill fill) {
  m.name = name;
  const std::string tmp = pathOf("." + name + ".vantor-tmp");
  HANDLE f = CreateFileA(tmp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    say("Cannot create %s (error %lu): is %s there?", tmp.c_str(), GetLastError(), gDir.c_str());
    return false;
  }
  const uint64_t s = size;
  HANDLE mp = CreateFileMappingA(f, nullptr, PAGE_READWRITE, static_cast<DWORD>(s >> 32), static_cast<DWORD>(s), nullptr);
  void* v = mp ? MapViewOfFile(mp, FILE_MAP_WRITE, 0, 0, size) : nullptr;
  if (!v) {
    say("Cannot map %s (error %lu)", tmp.c_str(), GetLastError());
    if (mp) CloseHandle(mp);
    CloseHandle(f);
    DeleteFileA(tmp.c_str());
    return false;
  }
  m.file = f;
  m.map = mp;
  m.view = static_cast<uint8_t*>(v);
  m.size = size;
  fill(m.view);
  if (!MoveFileExA(tmp.c_str(), pathOf(name).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    say("Cannot publish %s (error %lu)", pathOf(name).c_str(), GetLastError());
    UnmapViewOfFile(v);
    CloseHandle(mp);
    CloseHandle(f);
    DeleteFileA(tmp.c_str());
    m = mirror{};
    return false;
  }
  say("Publishing %s (%llu bytes)", pathOf(name).c_str(), static_cast<unsigned long long>(size));
  return true;
}

void unpublish(mirror& m) {
  if (!m.view) return;
  UnmapViewOfFile(m.view);
  CloseHandle(m.map);
  CloseHandle(m.file);
  DeleteFileA(pathOf(m.name).c_str());
  say("Removed %s", pathOf(m.name).c_str());
  m = mirror{};
}

// ---- waking Vantor ----

struct waker {
  std::string path;
  HANDLE h = INVALID_HANDLE_VALUE;
  ULONGLONG nextTry = 0;

  explicit waker(const std::string& name) : path(pathOf("vantor-wake-" + name)) {}
  // One byte per update. The FIFO exists only while Vantor follows this game; it is looked for again
  // every half second while it is missing.
  void wake() {
    const ULONGLONG now = GetTickCount64();
    if (h == INVALID_HANDLE_VALUE) {
      if (now < nextTry) return;
      nextTry = now + 500;
      h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return;
    }
    DWORD n = 0;
    const char b = 1;
    if (!WriteFile(h, &b, 1, &n, nullptr) || n != 1) close();
  }
  void close() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};

void store32(uint8_t* p, int32_t v) {
  MemoryBarrier();
  InterlockedExchange(reinterpret_cast<volatile LONG*>(p), v);
}
int32_t load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// ---- iRacing: the telemetry image with its data event ----

// Copies iRacing's image into the mirror so that the mirror keeps the image's own promise: a buffer's tick
// count changes only after its bytes. Unchanged parts (variable headers, session text, older buffers) are
// not copied again.
struct irCopier {
  bool first = true;
  int32_t numVars = 0, varOff = 0, sessOff = 0, sessLen = 0, sessUpd = 0;
  int32_t ticks[4] = {};

  void copy(const uint8_t* src, uint8_t* dst, size_t size) {
    if (size < 112) return;
    uint8_t hdr[112];
    std::memcpy(hdr, src, sizeof hdr);
    const int32_t nv = load32(hdr + 24), vo = load32(hdr + 28), so = load32(hdr + 20), sl = load32(hdr + 16);
    const int32_t su = load32(hdr + 12), nb = load32(hdr + 32), bl = load32(hdr + 36);
    if (first || nv != numVars || vo != varOff || so != sessOff || sl != sessLen) {
      std::memcpy(dst + 112, src + 112, size - 112);
      first = false;
      numVars = nv, varOff = vo, sessOff = so, sessLen = sl, sessUpd = su;
      for (int i = 0; i < 4; ++i) ticks[i] = load32(hdr + 48 + 16 * i);
      // Whatever a buffer held while it was copied, the game's tick counts below say which is complete.
    } else {
      if (su != sessUpd && so > 0 && sl > 0 && static_cast<uint64_t>(so) + sl <= size) {
        std::memcpy(dst + so, src + so, static_cast<size_t>(sl));
        sessUpd = su;
      }
      for (int i = 0; i < 4 && i < nb; ++i) {
        const int32_t t = load32(hdr + 48 + 16 * i), off = load32(hdr + 48 + 16 * i + 4);
        if (t == ticks[i] || off < 112 || bl < 1 || static_cast<uint64_t>(off) + bl > size) continue;
        // The mirror's slot is marked empty while its bytes change, then given the game's tick count if
        // that did not move during the copy (a buffer the game rewrote meanwhile is copied again next time).
        store32(dst + 48 + 16 * i, 0);
        std::memcpy(dst + off, src + off, static_cast<size_t>(bl));
        if (load32(src + 48 + 16 * i) == t) {
          ticks[i] = t;
        } else {
          hdr[48 + 16 * i] = 0, hdr[49 + 16 * i] = 0, hdr[50 + 16 * i] = 0, hdr[51 + 16 * i] = 0;
          ticks[i] = -1;
        }
      }
    }
    // The header last, its tick counts after everything else.
    std::memcpy(dst, hdr, 48);
    for (int i = 0; i < 4; ++i) std::memcpy(dst + 48 + 16 * i + 4, hdr + 48 + 16 * i + 4, 12);
    for (int i = 0; i < 4; ++i) store32(dst + 48 + 16 * i, load32(hdr + 48 + 16 * i));
  }
};

// One simulation: the names of its memories, how it says an update happened, and how its copy says "gone".
struct game {
  const char* title;
  std::vector<std::vector<std::string>> names;  // per memory, the names to try in order
  const char* event = nullptr;                  // data event, if the game has one
  int pollMs = 8;                               // without an event: how often the memory is compared
  // Marks the copies as "no session" before they are removed, so that Vantor stops at once.
  void (*gone)(std::vector<mirror>& copies) = nullptr;
  bool lmuLocked = false;  // the game writes under Le Mans Ultimate's lock: reads take it too
};

// How long one wait for the game's lock may last; a copy that does not get the lock is made next time.
constexpr DWORD kLockWaitMs = 100;

void runGame(const game& g) {
  const size_t n = g.names.size();
  std::vector<gameMap> maps(n);
  std::vector<mirror> mirrors(n);
  std::vector<const std::string*> found(n);  // per memory, the one name it was found under
  HANDLE event = nullptr;
  lmuLock lock;
  bool locked = false;  // the lock's objects are open
  waker wk(baseName(g.event ? g.event : g.names[0][0]));
  irCopier ir;
  bool attached = false;
  ULONGLONG lastCheck = 0;

  auto detach = [&](bool gameGone) {
    if (gameGone && g.gone) {
      g.gone(mirrors);
      wk.wake();
    }
    for (auto& m : mirrors) unpublish(m);
    for (auto& m : maps) closeGameMap(m);
    if (event) CloseHandle(event);
    event = nullptr;
    lock.close();
    locked = false;
    wk.close();
    attached = false;
  };
  // Opens every memory of the game (all or none), each under the first of its names that exists.
  auto open = [&]() {
    for (size_t i = 0; i < n; ++i) {
      found[i] = nullptr;
      for (const std::string& name : g.names[i]) {
        if (openGameMap(name.c_str(), maps[i])) {
          found[i] = &name;
          break;
        }
      }
      if (!found[i]) {
        for (size_t j = 0; j < i; ++j) closeGameMap(maps[j]);
        return false;
      }
    }
    if (g.event) event = OpenEventA(SYNCHRONIZE, FALSE, g.event);
    if (g.lmuLocked) {
      locked = lock.open();
      if (!locked) say("%s: its lock cannot be opened (error %lu): copying without it", g.title, GetLastError());
    }
    return true;
  };
  // Runs `read` with the game's lock held when it has one; false when the lock was not taken in time.
  auto underLock = [&](auto read) {
    if (!locked) {
      read();
      return true;
    }
    if (!lock.lock(kLockWaitMs)) return false;
    read();
    lock.unlock();
    return true;
  };

  while (gRunning) {
    if (!attached) {
      if (!open()) {
        Sleep(500);
        continue;
      }
      bool ok = true;
      ir = irCopier{};
      for (size_t i = 0; i < n && ok; ++i) {
        ok = publish(mirrors[i], baseName(*found[i]), maps[i].size, [&](uint8_t* dst) {
          underLock([&] {
            if (g.event) {
              ir.copy(maps[i].view, dst, maps[i].size);
            } else {
              std::memcpy(dst, maps[i].view, maps[i].size);
            }
          });
        });
      }
      if (!ok) {
        detach(false);
        Sleep(2000);
        continue;
      }
      attached = true;
      lastCheck = GetTickCount64();
      say("%s found%s%s", g.title, event ? " (with its data event)" : "", locked ? " (with its lock)" : "");
      wk.wake();
    }

    // Wait for the next update, then copy it.
    bool changed = false;
    if (event) {
      changed = WaitForSingleObject(event, 200) == WAIT_OBJECT_0;
      if (changed) {
        for (size_t i = 0; i < n; ++i) ir.copy(maps[i].view, mirrors[i].view, maps[i].size);
      }
    } else {
      Sleep(static_cast<DWORD>(g.pollMs));
      // The comparison only says that something moved, so it goes without the lock (a game in its menus
      // is never held up); the copy is made under it. A copy that did not get the lock is made next time,
      // since the memory still differs then.
      bool differs = false;
      for (size_t i = 0; i < n && !differs; ++i) differs = std::memcmp(mirrors[i].view, maps[i].view, maps[i].size) != 0;
      if (differs) {
        changed = underLock([&] {
          for (size_t i = 0; i < n; ++i) {
            if (g.event) {
              ir.copy(maps[i].view, mirrors[i].view, maps[i].size);  // iRacing whose event is not there yet
            } else {
              std::memcpy(mirrors[i].view, maps[i].view, maps[i].size);
            }
          }
        });
      }
    }
    if (!gRunning) break;
    if (changed) wk.wake();

    // Once a second: is the game's memory still there? Each memory is looked up by the name it was found
    // under and its view renewed from that; the lookup's handle is closed at once, so that the bridge never
    // keeps a mapping alive that the game has let go.
    const ULONGLONG now = GetTickCount64();
    if (now - lastCheck >= 1000) {
      lastCheck = now;
      bool same = true;
      for (size_t i = 0; i < n && same; ++i) {
        same = reopenGameMap(found[i]->c_str(), maps[i]) && maps[i].size == mirrors[i].size;
      }
      // A data event that was not there when the memory was found is looked for again.
      if (same && g.event && !event) event = OpenEventA(SYNCHRONIZE, FALSE, g.event);
      if (!same) {
        say("%s closed", g.title);
        detach(true);
        if (gUntilGameEnds) gRunning = false;
      } else if (gVerbose) {
        say("%s still there", g.title);
      }
    }
  }
  detach(false);
}

// The field that says "no session" in each game's copy.
void irGone(std::vector<mirror>& m) {
  if (m.size() > 0 && m[0].view && m[0].size >= 8) store32(m[0].view + 4, 0);  // status: not connected
}
void acGone(std::vector<mirror>& m) {
  if (m.size() > 1 && m[1].view && m[1].size >= 8) store32(m[1].view + 4, 0);  // graphics status: off
}
void lmuGone(std::vector<mirror>& m) {
  if (m.size() > 0 && m[0].view && m[0].size >= 1740) store32(m[0].view + 1736, 0);  // no scoring entries
}

BOOL WINAPI onCtrl(DWORD) {
  gRunning = false;
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--dir" || a == "-dir") && i + 1 < argc) {
      gDir = argv[++i];
    } else if (a == "--quiet" || a == "-quiet") {
      gQuiet = true;
    } else if (a == "--verbose" || a == "-verbose") {
      gVerbose = true;
    } else if (a == "--until-game-ends" || a == "-until-game-ends") {
      gUntilGameEnds = true;
    } else {
      std::fprintf(stderr,
                   "Usage: vantor-bridge.exe [--dir Z:\\dev\\shm] [--quiet] [--verbose] [--until-game-ends]\n"
                   "Run it inside the game's Wine or Proton prefix; stop it with Ctrl+C.\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  DWORD attr = GetFileAttributesA(gDir.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
    std::fprintf(stderr, "%s is not a folder: is this running under Wine with its Z: drive?\n", gDir.c_str());
    return 1;
  }
  SetConsoleCtrlHandler(onCtrl, TRUE);
  say("Vantor bridge: waiting for iRacing, Assetto Corsa / ACC and Le Mans Ultimate (Ctrl+C to stop)");

  static const game iracing{"iRacing", {{"Local\\IRSDKMemMapFileName"}}, "Local\\IRSDKDataValidEvent", 8, irGone};
  // The physics page comes first: Vantor's wake-up FIFO for Assetto Corsa is named after it.
  static const game ac{"Assetto Corsa", {{"Local\\acpmf_physics"}, {"Local\\acpmf_graphics"}, {"Local\\acpmf_static"}},
                       nullptr, 8, acGone};
  static const game lmu{"Le Mans Ultimate", {{"LMU_Data", "Local\\LMU_Data"}}, nullptr, 8, lmuGone, true};
  std::thread a([] { runGame(iracing); });
  std::thread b([] { runGame(ac); });
  std::thread c([] { runGame(lmu); });
  a.join();
  b.join();
  c.join();
  say("Vantor bridge stopped");
  return 0;
}
