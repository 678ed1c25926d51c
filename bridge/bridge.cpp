// vantor-bridge: republishes the telemetry memories of simulations running under Wine or Proton so that
// Vantor, a Linux program, can read them.
//
// Windows programs in one Wine prefix share their named objects, but a Linux program cannot see them. This
// small Windows program runs in the game's prefix, opens each simulation's memory read-only when it
// appears, and copies it into a file under Linux's /dev/shm (through Wine's Z: drive), where Vantor maps it
// by the same name: "Local\IRSDKMemMapFileName" becomes /dev/shm/IRSDKMemMapFileName, and so on. After
// each copy it writes one byte to the FIFO /dev/shm/vantor-wake-<Name> when Vantor has made one, so that
// Vantor wakes at once instead of polling. It never writes into the game's memory, and it removes what it
// published when the game's memory goes away or the bridge is stopped (Ctrl+C).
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

struct gameMap {
  HANDLE h = nullptr;
  const uint8_t* view = nullptr;
  size_t size = 0;
};

bool openGameMap(const char* name, gameMap& out) {
  HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
  if (!h) return false;
  void* v = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
  if (!v) {
    CloseHandle(h);
    return false;
  }
  MEMORY_BASIC_INFORMATION mi{};
  if (VirtualQuery(v, &mi, sizeof mi) == 0 || mi.RegionSize == 0) {
    UnmapViewOfFile(v);
    CloseHandle(h);
    return false;
  }
  out.h = h;
  out.view = static_cast<const uint8_t*>(v);
  out.size = mi.RegionSize;
  return true;
}

void closeGameMap(gameMap& m) {
  if (m.view) UnmapViewOfFile(m.view);
  if (m.h) CloseHandle(m.h);
  m = gameMap{};
}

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
};

void runGame(const game& g) {
  const size_t n = g.names.size();
  std::vector<gameMap> maps(n);
  std::vector<mirror> mirrors(n);
  std::vector<std::string> published(n);
  HANDLE event = nullptr;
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
    wk.close();
    attached = false;
  };
  // Opens every memory of the game (all or none).
  auto open = [&]() {
    for (size_t i = 0; i < n; ++i) {
      bool ok = false;
      for (const std::string& name : g.names[i]) {
        if (openGameMap(name.c_str(), maps[i])) {
          ok = true;
          published[i] = baseName(name);
          break;
        }
      }
      if (!ok) {
        for (size_t j = 0; j < i; ++j) closeGameMap(maps[j]);
        return false;
      }
    }
    if (g.event) event = OpenEventA(SYNCHRONIZE, FALSE, g.event);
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
        ok = publish(mirrors[i], published[i], maps[i].size, [&](uint8_t* dst) {
          if (g.event) {
            ir.copy(maps[i].view, dst, maps[i].size);
          } else {
            std::memcpy(dst, maps[i].view, maps[i].size);
          }
        });
      }
      if (!ok) {
        detach(false);
        Sleep(2000);
        continue;
      }
      attached = true;
      lastCheck = GetTickCount64();
      say("%s found%s", g.title, event ? " (with its data event)" : "");
      wk.wake();
    }

    // Wait for the next update.
    bool changed = false;
    if (event) {
      changed = WaitForSingleObject(event, 200) == WAIT_OBJECT_0;
    } else {
      Sleep(static_cast<DWORD>(g.pollMs));
      for (size_t i = 0; i < n && !changed; ++i) changed = std::memcmp(mirrors[i].view, maps[i].view, maps[i].size) != 0;
    }
    if (!gRunning) break;
    if (changed) {
      for (size_t i = 0; i < n; ++i) {
        if (g.event) {
          ir.copy(maps[i].view, mirrors[i].view, maps[i].size);
        } else {
          std::memcpy(mirrors[i].view, maps[i].view, maps[i].size);
        }
      }
      wk.wake();
    }

    // Once a second: is the game's memory still there? Our own handles keep a named mapping alive, so they
    // are let go before the name is looked up again.
    const ULONGLONG now = GetTickCount64();
    if (now - lastCheck >= 1000) {
      lastCheck = now;
      for (auto& m : maps) closeGameMap(m);
      if (event) CloseHandle(event);
      event = nullptr;
      bool same = true;
      for (size_t i = 0; i < n && same; ++i) {
        bool ok = false;
        for (const std::string& name : g.names[i]) {
          if (baseName(name) == published[i] && openGameMap(name.c_str(), maps[i])) ok = true;
        }
        same = ok && maps[i].size == mirrors[i].size;
      }
      if (g.event) event = OpenEventA(SYNCHRONIZE, FALSE, g.event);
      if (!same) {
        say("%s closed", g.title);
        detach(true);
        if (gUntilGameEnds) gRunning = false;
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
    } else if (a == "--until-game-ends" || a == "-until-game-ends") {
      gUntilGameEnds = true;
    } else {
      std::fprintf(stderr,
                   "Usage: vantor-bridge.exe [--dir Z:\\dev\\shm] [--quiet] [--until-game-ends]\n"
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
  static const game lmu{"Le Mans Ultimate", {{"LMU_Data", "Local\\LMU_Data"}}, nullptr, 8, lmuGone};
  std::thread a([] { runGame(iracing); });
  std::thread b([] { runGame(ac); });
  std::thread c([] { runGame(lmu); });
  a.join();
  b.join();
  c.join();
  say("Vantor bridge stopped");
  return 0;
}
