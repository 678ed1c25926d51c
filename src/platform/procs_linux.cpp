#include "platform/procs.h"

#include <dirent.h>

#include <cctype>
#include <fstream>
#include <iterator>

namespace vt::platform {

namespace {

// The last part of a path written with either kind of slash (Windows programs run through a
// compatibility layer carry their Windows path in the first argument).
std::string baseName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string readSmall(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::string s;
  s.resize(4096);
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

}  // namespace

std::vector<std::string> processNames() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    bool pid = *n != 0;
    for (const char* c = n; *c; ++c) {
      if (!std::isdigit(static_cast<unsigned char>(*c))) pid = false;
    }
    if (!pid) continue;
    std::string dir = std::string("/proc/") + n;
    // The first argument names the program in full; the short command name is cut at 15 characters.
    std::string cmd = readSmall(dir + "/cmdline");
    std::string name = baseName(cmd.substr(0, cmd.find('\0')));
    if (name.empty()) {
      name = readSmall(dir + "/comm");
      while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    }
    if (!name.empty()) out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

}  // namespace vt::platform
