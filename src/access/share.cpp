/*
 * Runs a tunnel child process and turns the public address it prints into the engineer link.
 * startShare claims the start under the share lock, obtains the program without the lock, then
 * launches the child and hands it to detached threads: one reads its output for the address, one
 * waits for its end, one limits the wait for a link. These threads meet only in the globals
 * guarded by gShareMu, and compare their own process or attempt number with the current one before
 * changing them. stopShare changes both, so threads left from an earlier run find nothing of
 * theirs to update. The route at the end starts or stops sharing and reports the state.
 */
#include "access/share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/callers.h"
#include "core/config.h"
#include "core/datadir.h"
#include "core/http.h"
#include "core/http_client.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/options.h"
#include "platform/child.h"
#include "platform/platform.h"
#include "platform/programs.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// One run of the tunnel program.
struct tunnelProc {
  long pid = -1;
  bool ended = false;  // under the share lock: the process has ended (it may not be reaped yet)
};

std::mutex gShareMu;
std::condition_variable gShareCv;  // wakes the link timer
std::string gShareKey;
// The current run. Its threads hold their own references, so the record outlives a reset here, and
// comparing pointers tells a thread whether its run is still the current one.
std::shared_ptr<tunnelProc> gProc;
// True from the claim in startShare until an address, a failure, a stop or the child's end. It
// covers the download, when gProc is still null, so a second start is turned away then too.
bool gStarting = false;
std::string gAddress;
std::string gError;
uint64_t gAttempt = 0;                          // raised by every start and stop
std::shared_ptr<std::atomic<bool>> gCancel;     // the download of the start under way
std::chrono::milliseconds gLinkWait{45000};

// The caller must hold the share lock, because both the address and the key are read here.
std::string engineerLinkLocked() { return gAddress.empty() ? std::string() : gAddress + "/?k=" + gShareKey; }

// Takes the share lock itself, so it must be called without it. The attempt check and the write
// share one lock scope, so a stop cannot slip in between and then be overwritten by an old error.
void failStart(uint64_t attempt, const std::string& err) {
  {
    std::lock_guard lock(gShareMu);
    if (attempt != gAttempt) return;  // stopped meanwhile: idle, without an error
    gError = err;
    gStarting = false;
  }
  logf("Sharing: %s", err.c_str());
}

// Owns fd and closes it when the output ends. Input arrives in arbitrary chunks, so a line is
// collected across reads before it is searched.
void readOutput(std::shared_ptr<tunnelProc> proc, int fd, std::string domain) {
  std::string line;
  bool skipping = false;  // inside a line longer than the limit: dropped up to its end
  bool found = false;
  char buf[8192];
  auto onLine = [&](std::string_view l) {
    if (found) return;
    std::string address = publicAddressIn(l, domain);
    if (address.empty()) return;
    found = true;
    std::lock_guard lock(gShareMu);
    // The address counts only for the current run. After a stop, or a stop and a new start, gProc
    // differs and a late line is ignored.
    if (gProc == proc && gAddress.empty()) {
      gAddress = address;
      gStarting = false;
      gShareCv.notify_all();
      logLine("Engineer link ready");
    }
  };
  // Reading goes on after the address is found, since a full pipe would block the child on its
  // next write.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!skipping) onLine(line);
        line.clear();
        skipping = false;
      } else if (!skipping) {
        // With a limit of 65536, a line of exactly that many characters is still searched; one
        // more character drops the whole line, and collecting resumes after the next newline.
        if (line.size() >= kMaxTunnelLine) {
          line.clear();
          skipping = true;
        } else {
          line += c;
        }
      }
    }
  }
  // The last line may end without a newline when the child closes its output.
  if (!skipping && !line.empty()) onLine(line);
  ::close(fd);
}

// Waits in two steps. The first returns when the process has ended but leaves it unreaped, so its
// pid cannot be reused yet. After ended is set under the lock, the second step reaps it. Killers
// check ended under the same lock and so cannot signal a pid that now belongs to another process.
void waitForEnd(std::shared_ptr<tunnelProc> proc) {
  platform::waitChildEnd(proc->pid);
  {
    std::lock_guard lock(gShareMu);
    proc->ended = true;
    // Clears the run only if it is still current. gError and the key are left alone, so a timeout
    // message stays visible and a restart gives the same key.
    if (gProc == proc) {
      gProc.reset();
      gAddress.clear();
      gStarting = false;
    }
    gShareCv.notify_all();
  }
  platform::waitChild(proc->pid);
}

void linkTimer(std::shared_ptr<tunnelProc> proc, uint64_t attempt) {
  std::unique_lock lock(gShareMu);
  // Wakes early when the run was replaced or stopped, the address arrived, or the process ended;
  // each of these leaves nothing to time out.
  bool settled = gShareCv.wait_for(lock, gLinkWait, [&] { return gProc != proc || !gAddress.empty() || proc->ended; });
  if (settled || gProc != proc || !gAddress.empty()) return;
  if (!proc->ended) platform::killChild(proc->pid);
  // failStart locks the same non-recursive mutex, so it must be released first. A stop in this gap
  // raises gAttempt and the error is dropped.
  lock.unlock();
  failStart(attempt, "Cloudflare did not give a link; check the internet connection and try again");
}

// Two lower-case digits per byte, high half first: 0xAF becomes "af", and the 12 bytes of a key
// become 24 characters.
std::string hexOf(const unsigned char* p, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += hex[p[i] >> 4];
    s += hex[p[i] & 15];
  }
  return s;
}

// Returns -1 for a missing path or anything but a regular file, which fails the minimum size test
// in the same way as a file that is too small.
long long fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace

// The mutex is not recursive: code holding it must not call shareKey, setShareKey, shareStatus or
// stopShare, which lock it themselves.
std::mutex& shareMu() { return gShareMu; }

std::string shareKey() {
  std::lock_guard lock(gShareMu);
  return gShareKey;
}

void setShareKey(std::string key) {
  std::lock_guard lock(gShareMu);
  gShareKey = std::move(key);
}

std::string newKey() {
  unsigned char b[12] = {};
  // OpenSSL's generator stands in when the system's random source fails.
  if (!platform::secureRandom(b, sizeof b)) RAND_bytes(b, sizeof b);
  return hexOf(b, sizeof b);
}

std::string cloudflaredPath() { return (fs::path(localStateDir()) / "cloudflared").string(); }

// An empty name only rules out the download; ensureCloudflared still accepts a program already in
// the state folder or on the search path.
std::string cloudflaredBuildName() {
#if defined(__linux__) && defined(__x86_64__)
  return "cloudflared-linux-amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "cloudflared-linux-arm64";
#else
  return "";
#endif
}

std::string publicAddressIn(std::string_view line, std::string_view domain) {
  if (domain.empty()) return {};
  size_t from = 0;
  for (;;) {
    size_t at = line.find("https://", from);
    if (at == std::string_view::npos) return {};
    size_t j = at + 8;
    while (j < line.size()) {
      char c = line[j];
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) break;
      ++j;
    }
    if (j > at + 8 && j + 1 + domain.size() <= line.size() && line[j] == '.' &&
        line.compare(j + 1, domain.size(), domain) == 0) {
      return std::string(line.substr(at, j + 1 + domain.size() - at));
    }
    from = at + 1;
  }
}

tunnelProgram ensureCloudflared(const std::atomic<bool>* cancel) {
  std::string path = cloudflaredPath();
  if (fileSize(path) > kMinTunnelProgram) return {path, ""};
  if (std::string onPath = platform::findOnPath("cloudflared"); !onPath.empty()) return {onPath, ""};
  std::string build = cloudflaredBuildName();
  if (build.empty() || (build.size() > 4 && build.compare(build.size() - 4, 4, ".tgz") == 0)) {
    return {"", "internet sharing is not available on this system"};
  }
  serviceAddrs addrs = services();
  // A SHA-256 is 64 hexadecimal digits, so without a full pin nothing is downloaded. The later
  // comparison is exact text against hexOf, so the pin has to be lower case.
  if (addrs.tunnelSHA256.size() != 64) return {"", "no checksum is set for the tunnel program"};
  std::string base = addrs.tunnelDownload;
  if (!base.empty() && base.back() != '/') base += '/';

  logLine("Downloading cloudflared for internet sharing...");
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  ::chmod(fs::path(path).parent_path().c_str(), 0755);
  std::string part = path + ".part";
  // Not executable (and only ours) until its checksum has been compared.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {"", std::string("could not save cloudflared: ") + std::strerror(errno)};
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  long long written = 0;
  bool writeFailed = false;
  int status = 0;
  ClientRequest req;
  req.url = base + build;
  req.timeoutMs = 300000;
  req.maxRedirects = 5;
  req.maxBody = 200u << 20;
  req.cancel = cancel;
  // Hashes and stores each piece as it arrives, so the program is never held in memory whole. A
  // short write continues from where it stopped.
  req.onBody = [&](std::string_view data) {
    EVP_DigestUpdate(sha, data.data(), data.size());
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        writeFailed = true;
        return false;
      }
      p += w;
      left -= static_cast<size_t>(w);
      written += w;
    }
    return true;
  };
  ClientResponse r = httpDo(req);
  status = r.status;
  unsigned char md[32];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(sha, md, &mdLen);
  EVP_MD_CTX_free(sha);
  // Flushed before the rename, so the final name does not appear ahead of the data.
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  auto fail = [&](std::string err) {
    ::unlink(part.c_str());
    return tunnelProgram{"", std::move(err)};
  };
  if (!r.ok()) {
    // Checked before the client's own error, so a full disk is not reported as a network fault.
    if (writeFailed) return fail("cloudflared download was incomplete");
    if (r.error == "cancelled") return fail("the download was cancelled");
    return fail("could not download cloudflared: " + r.error);
  }
  if (status != 200) return fail(strf("could not download cloudflared (HTTP %d)", status));
  if (!synced || written < kMinTunnelProgram) return fail("cloudflared download was incomplete");
  if (hexOf(md, mdLen) != addrs.tunnelSHA256) {
    logLine("Sharing: the downloaded cloudflared does not match its pinned checksum; it was deleted");
    return fail("the downloaded cloudflared does not match its pinned checksum");
  }
  if (::chmod(part.c_str(), 0755) != 0) return fail(std::string("could not save cloudflared: ") + std::strerror(errno));
  // Both names are in one folder, so the rename replaces the target in one step and a partly
  // written program never appears under the final name.
  if (::rename(part.c_str(), path.c_str()) != 0) {
    return fail(std::string("could not save cloudflared: ") + std::strerror(errno));
  }
  return {path, ""};
}

void startShare() {
  uint64_t attempt;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(gShareMu);
    if (gStarting || gProc) return;
    gStarting = true;
    gError.clear();
    gAddress.clear();
    if (gShareKey.empty()) gShareKey = newKey();
    // Remembers which start this is. Any later stop raises the counter, and every step after the
    // unlocked work compares against it.
    attempt = ++gAttempt;
    gCancel = cancel;
  }
  tunnelProgram prog = ensureCloudflared(cancel.get());
  if (!prog.error.empty()) return failStart(attempt, prog.error);
  {
    std::lock_guard lock(gShareMu);
    // A stop may come just as the download finishes, too late for the cancel flag to have any
    // effect.
    if (attempt != gAttempt) return;
  }
  std::string domain = tunnelDomain();
  std::string err;
  platform::pipedChild child = platform::startWithErrorPipe(
      prog.path, {"tunnel", "--no-autoupdate", "--url", "http://localhost:" + std::to_string(serverPort())}, &err);
  if (child.pid < 0) return failStart(attempt, err.empty() ? "could not start cloudflared" : err);
  auto proc = std::make_shared<tunnelProc>();
  proc->pid = child.pid;
  bool stale;
  {
    // gProc is set before the reader thread exists, so an address printed at once is not mistaken
    // for one from an old run.
    std::lock_guard lock(gShareMu);
    stale = attempt != gAttempt;
    if (stale) {
      platform::killChild(proc->pid);
    } else {
      gProc = proc;
    }
  }
  // A stale child gets these two threads as well: its pipe still has to be closed and the killed
  // process reaped.
  std::thread(readOutput, proc, child.errFd, domain).detach();
  std::thread(waitForEnd, proc).detach();
  if (!stale) std::thread(linkTimer, proc, attempt).detach();
}

// Everything happens under one lock, so no thread sees a half-stopped state. The kill comes first
// because it needs gProc, and is skipped for an ended process whose pid may already be reaped.
void stopShare() {
  std::lock_guard lock(gShareMu);
  if (gProc && !gProc->ended) platform::killChild(gProc->pid);
  if (gCancel) gCancel->store(true);
  gCancel.reset();
  gProc.reset();
  gAddress.clear();
  gStarting = false;
  gError.clear();
  gShareKey = newKey();
  ++gAttempt;
  gShareCv.notify_all();
}

json shareStatus() {
  // active turns true once the child runs, while starting stays true until the address is read, so
  // both can be true together.
  std::lock_guard lock(gShareMu);
  return json{{"active", gProc != nullptr}, {"starting", gStarting}, {"link", engineerLinkLocked()}, {"error", gError}};
}

void registerShareRoutes(Router& r) {
  r.handle("/api/share", [](const HttpRequest& req, HttpResponse& res) {
    if (req.method == "POST") {
      std::string action = req.query("action");
      // The query parameter wins; a JSON body is read only without one and up to 4096 bytes.
      // Parsing does not throw: bad JSON yields a value that is not an object, and the reply is
      // then just the status.
      if (action.empty() && req.body.size() <= 4096) {
        json j = json::parse(req.body, nullptr, false);
        if (j.is_object()) jget(j, "action", action);
      }
      if (action == "start") {
        // startShare blocks for the whole download, so it runs on its own thread instead of
        // holding the request.
        std::thread(startShare).detach();
        // Long enough for the reply to show the start under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      } else if (action == "stop") {
        stopShare();
      }
    }
    res.setHeader("Cache-Control", "no-store");
    writeJSON(res, shareStatus());
  });
}

void setShareLinkWait(std::chrono::milliseconds wait) {
  std::lock_guard lock(gShareMu);
  gLinkWait = wait;
}

}  // namespace vt
