// The download area: the files of one folder served under /dl/ ("version.json", the release archives
// and their signatures), so that a team that runs its own server ships its own builds of the program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "server/server.h"

namespace vt::srv {

namespace {

constexpr off_t kMaxFile = off_t(512) << 20;

// A plain file name: letters, digits, ".", "-" and "_", not starting with ".".
bool plainName(const std::string& n) {
  if (n.empty() || n.size() > 200 || n.front() == '.') return false;
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void registerDownloadRoutes(Router& r, Server& s) {
  if (s.opt.downloads.empty()) return;
  addRoute(r, s, "/dl/", [&s](const HttpRequest& req, HttpResponse& res) {
    needMethod(req, {"GET", "HEAD"});
    std::string name = req.path.substr(4);
    if (!plainName(name)) fail(404, "not found");
    std::string path = s.opt.downloads + "/" + name;
    // Only regular files of the folder itself; links are not followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail(404, "not found");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
      ::close(fd);
      fail(404, "not found");
    }
    std::string body(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < body.size()) {
      ssize_t n = ::read(fd, body.data() + got, body.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != body.size()) fail(500, "could not read the file");
    bool zip = name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
    res.setHeader("Content-Type", zip ? "application/zip" : contentTypeFor(name));
    res.setHeader("Cache-Control", "no-cache");
    if (req.method != "HEAD") res.body = std::move(body);
  });
}

}  // namespace vt::srv
