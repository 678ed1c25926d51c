// A stand-in simulation for the bridge's tests: a Windows program that creates named memories and events
// the way a game does and changes them on command. It reads one command per line on its standard input
// and answers "ok" (or "error ...") on its standard output after each:
//   map NAME SIZE               create a named memory of SIZE bytes (zero-filled)
//   file NAME OFFSET PATH       copy a file's bytes into the memory at OFFSET
//   i32 NAME OFFSET VALUE       write a 32-bit integer
//   f32 NAME OFFSET VALUE       write a 32-bit float
//   f64 NAME OFFSET VALUE       write a 64-bit float
//   event NAME                  create a named auto-reset event
//   set NAME                    signal it
//   tick NAME OFFSET EVENT      add one to the integer at OFFSET, then signal EVENT ("-" for none)
//   auto NAME OFFSET EVENT HZ   do "tick" HZ times a second until the next command
//   unmap NAME                  close the memory (the game went away)
//   lock                        create Le Mans Ultimate's lock (its mapping and event), as the game does
//   locked NAME FIRST LAST      until the next command, write frames under that lock: each frame writes
//                               its number at LAST, keeps the lock a while, then writes it at FIRST
//   peek EXE                    answer "ok HANDLES VIEWS": the open handles and mapped views of the
//                               running program whose file is EXE
//   quit
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h:
#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct mem {
  HANDLE h = nullptr;
  uint8_t* view = nullptr;
  size_t size = 0;
};

std::map<std::string, mem> gMems;
std::map<std::string, HANDLE> gEvents;
std::atomic<bool> gAuto{false};
std::thread gAutoTask;

// Le Mans Ultimate's lock as its SDK header makes and takes it: {waiters, busy} in a named mapping and an
// auto-reset event that wakes a waiter.
struct lmuLock {
  HANDLE map = nullptr, event = nullptr;
  volatile LONG* data = nullptr;

  bool make() {
    map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 2 * sizeof(LONG), "LMU_SharedMemoryLockData");
    if (!map) return false;
    data = static_cast<volatile LONG*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 2 * sizeof(LONG)));
    if (!data) return false;
    event = CreateEventA(nullptr, FALSE, FALSE, "LMU_SharedMemoryLockEvent");
    return event != nullptr;
  }
  void lock() {
    for (int spins = 0; spins < 4000; ++spins) {
      if (InterlockedCompareExchange(data + 1, 1, 0) == 0) return;
      YieldProcessor();
    }
    InterlockedIncrement(data);
    while (InterlockedCompareExchange(data + 1, 1, 0) != 0) WaitForSingleObject(event, INFINITE);
    InterlockedDecrement(data);
  }
  void unlock() {
    InterlockedExchange(data + 1, 0);
    if (*data > 0) SetEvent(event);
  }
} gLock;

// The open handles and mapped views of the program whose file name is `exe` (-1, -1 when none runs).
std::pair<long, long> peek(const std::string& exe) {
  DWORD pid = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32First(snap, &pe); more; more = Process32Next(snap, &pe)) {
    if (lstrcmpiA(pe.szExeFile, exe.c_str()) == 0) pid = pe.th32ProcessID;
  }
  CloseHandle(snap);
  if (pid == 0) return {-1, -1};

  // Handles: the system's list of every process's handles, counted for this one.
  struct entry {
    ULONG pid;
    UCHAR type, flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
  };
  using querySystem = NTSTATUS(WINAPI*)(SYSTEM_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<querySystem>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return {-1, -1};
  std::vector<unsigned char> buf(1 << 20);
  ULONG got = 0;
  NTSTATUS st;
  while ((st = query(static_cast<SYSTEM_INFORMATION_CLASS>(16), buf.data(),
                                        static_cast<ULONG>(buf.size()), &got)) == static_cast<NTSTATUS>(0xC0000004L)) {
    buf.resize(buf.size() * 2);
  }
  long handles = -1;
  if (st == 0) {
    ULONG count = 0;
    std::memcpy(&count, buf.data(), sizeof count);
    const entry* e = reinterpret_cast<const entry*>(buf.data() + sizeof(void*));
    handles = 0;
    for (ULONG i = 0; i < count; ++i) handles += e[i].pid == pid;
  }

  // Views: the mapped regions that start an allocation of their own.
  long views = -1;
  HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (p) {
    views = 0;
    MEMORY_BASIC_INFORMATION mi;
    for (const char* a = nullptr; VirtualQueryEx(p, a, &mi, sizeof mi) == sizeof mi;
         a = static_cast<const char*>(mi.BaseAddress) + mi.RegionSize) {
      views += mi.Type == MEM_MAPPED && mi.BaseAddress == mi.AllocationBase;
    }
    CloseHandle(p);
  }
  return {handles, views};
}

void stopAuto() {
  gAuto = false;
  if (gAutoTask.joinable()) gAutoTask.join();
}

bool tick(const std::string& name, size_t off, const std::string& ev) {
  auto it = gMems.find(name);
  if (it == gMems.end() || off + 4 > it->second.size) return false;
  volatile LONG* p = reinterpret_cast<volatile LONG*>(it->second.view + off);
  InterlockedIncrement(p);
  if (ev != "-") {
    auto e = gEvents.find(ev);
    if (e == gEvents.end()) return false;
    SetEvent(e->second);
  }
  return true;
}

template <class T>
bool put(const std::string& name, size_t off, T v) {
  auto it = gMems.find(name);
  if (it == gMems.end() || off + sizeof v > it->second.size) return false;
  std::memcpy(it->second.view + off, &v, sizeof v);
  return true;
}

std::string run(char* line) {
  char cmd[32] = {}, a[512] = {}, b[512] = {}, c[512] = {}, d[512] = {};
  int n = std::sscanf(line, "%31s %511s %511s %511s %511s", cmd, a, b, c, d);
  if (n < 1) return "error empty";
  std::string k = cmd;
  if (k == "quit") return "quit";
  if (k == "map" && n >= 3) {
    const size_t size = std::strtoull(b, nullptr, 10);
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), a);
    if (!h) return "error CreateFileMapping " + std::to_string(GetLastError());
    void* v = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (!v) return "error MapViewOfFile";
    gMems[a] = mem{h, static_cast<uint8_t*>(v), size};
    return "ok";
  }
  if (k == "file" && n >= 4) {
    auto it = gMems.find(a);
    if (it == gMems.end()) return "error no memory";
    FILE* f = std::fopen(c, "rb");
    if (!f) return std::string("error cannot open ") + c;
    const size_t off = std::strtoull(b, nullptr, 10);
    size_t got = 0;
    if (off < it->second.size) got = std::fread(it->second.view + off, 1, it->second.size - off, f);
    std::fclose(f);
    return "ok " + std::to_string(got);
  }
  if (k == "i32" && n >= 4) return put<int32_t>(a, std::strtoull(b, nullptr, 10), std::atoi(c)) ? "ok" : "error";
  if (k == "f32" && n >= 4) return put<float>(a, std::strtoull(b, nullptr, 10), std::strtof(c, nullptr)) ? "ok" : "error";
  if (k == "f64" && n >= 4) return put<double>(a, std::strtoull(b, nullptr, 10), std::strtod(c, nullptr)) ? "ok" : "error";
  if (k == "event" && n >= 2) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, a);
    if (!e) return "error CreateEvent";
    gEvents[a] = e;
    return "ok";
  }
  if (k == "set" && n >= 2) {
    auto e = gEvents.find(a);
    return e != gEvents.end() && SetEvent(e->second) ? "ok" : "error";
  }
  if (k == "tick" && n >= 4) return tick(a, std::strtoull(b, nullptr, 10), c) ? "ok" : "error";
  if (k == "auto" && n >= 5) {
    const std::string name = a, ev = c;
    const size_t off = std::strtoull(b, nullptr, 10);
    const double hz = std::strtod(d, nullptr);
    if (!(hz > 0)) return "error rate";
    gAuto = true;
    gAutoTask = std::thread([name, ev, off, hz] {
      LARGE_INTEGER f, start, now;
      QueryPerformanceFrequency(&f);
      QueryPerformanceCounter(&start);
      for (long long i = 1; gAuto; ++i) {
        const long long due = start.QuadPart + static_cast<long long>(i * f.QuadPart / hz);
        for (;;) {
          QueryPerformanceCounter(&now);
          if (now.QuadPart >= due || !gAuto) break;
          Sleep(static_cast<DWORD>(std::max<long long>(0, (due - now.QuadPart) * 1000 / f.QuadPart)));
        }
        tick(name, off, ev);
      }
    });
    return "ok";
  }
  if (k == "lock") return gLock.data || gLock.make() ? "ok" : "error lock " + std::to_string(GetLastError());
  if (k == "locked" && n >= 4) {
    auto it = gMems.find(a);
    const size_t first = std::strtoull(b, nullptr, 10), last = std::strtoull(c, nullptr, 10);
    if (!gLock.data || it == gMems.end() || first + 4 > it->second.size || last + 4 > it->second.size) return "error";
    uint8_t* view = it->second.view;
    gAuto = true;
    gAutoTask = std::thread([view, first, last] {
      for (LONG frame = 1; gAuto; ++frame) {
        gLock.lock();
        InterlockedExchange(reinterpret_cast<volatile LONG*>(view + last), frame);
        Sleep(4);  // a frame takes the game a while to write
        InterlockedExchange(reinterpret_cast<volatile LONG*>(view + first), frame);
        gLock.unlock();
        Sleep(4);
      }
    });
    return "ok";
  }
  if (k == "peek" && n >= 2) {
    const auto [handles, views] = peek(a);
    if (handles < 0 || views < 0) return "error no such program";
    return "ok " + std::to_string(handles) + " " + std::to_string(views);
  }
  if (k == "unmap" && n >= 2) {
    auto it = gMems.find(a);
    if (it == gMems.end()) return "error no memory";
    UnmapViewOfFile(it->second.view);
    CloseHandle(it->second.h);
    gMems.erase(it);
    return "ok";
  }
  return "error unknown command";
}

}  // namespace

int main() {
  // Plain line feeds both ways, whatever the console would translate.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  char line[2048];
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::fgets(line, sizeof line, stdin)) {
    stopAuto();
    for (char* p = line; *p; ++p) {
      if (*p == '\r' || *p == '\n') *p = 0;
    }
    std::string r = run(line);
    if (r == "quit") break;
    std::printf("%s\n", r.c_str());
    std::fflush(stdout);
  }
  stopAuto();
  return 0;
}
