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
//   quit
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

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
