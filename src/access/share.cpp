#include "access/share.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstring>
#include <deque>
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
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/programs.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// How many of the tunnel program's last lines an early exit reports, and how much of each.
constexpr size_t kTailLines = 3;
constexpr size_t kTailLineBytes = 300;

// One run of the tunnel program.
struct tunnelProc {
  long pid = -1;
  bool ended = false;       // under the share lock: the process has ended (it may not be reaped yet)
  bool outputDone = false;  // under the share lock: its standard error has been read to the end
  bool timedOut = false;    // under the share lock: killed for giving no link in time
  std::deque<std::string> tail;  // under the share lock: its last lines, for an exit before the link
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

// Keeps a line of the tunnel program's output among its last few (blank lines are skipped).
void keepTailLine(tunnelProc& proc, std::string_view line) {
  const size_t b = line.find_first_not_of(" \t\r|");
  if (b == std::string_view::npos) return;
  const size_t e = line.find_last_not_of(" \t\r|");
  std::string_view text = line.substr(b, e - b + 1);
  if (text.size() > kTailLineBytes) {
    // Cut on a character boundary.
    size_t n = kTailLineBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
  }
  std::lock_guard lock(gShareMu);
  proc.tail.emplace_back(text);
  if (proc.tail.size() > kTailLines) proc.tail.pop_front();
}

// The failure of a tunnel program that ended before it gave a link, with its last lines.
std::string earlyExitText(const tunnelProc& proc, int status) {
  std::string s = "cloudflared ended before giving a link";
  if (status != 0) s += strf(" (exit status %d)", status);
  if (proc.tail.empty()) return s + " and printed nothing";
  // Its lines below, one to a line.
  s += ":\n";
  for (size_t i = 0; i < proc.tail.size(); ++i) {
    if (i) s += "\n";
    s += proc.tail[i];
  }
  return s;
}

void readOutput(std::shared_ptr<tunnelProc> proc, platform::pipedChild child, std::string domain) {
  std::string line;
  bool skipping = false;  // inside a line longer than the limit: dropped up to its end
  bool found = false;
  char buf[8192];
  auto onLine = [&](std::string_view l) {
    if (found) return;
    std::string address = publicAddressIn(l, domain);
    if (address.empty()) {
      keepTailLine(*proc, l);
      return;
    }
    found = true;
    std::lock_guard lock(gShareMu);
    if (gProc == proc && gAddress.empty()) {
      gAddress = address;
      gStarting = false;
      gShareCv.notify_all();
      logLine("Engineer link ready");
    }
  };
  for (;;) {
    const long n = platform::readChildError(child, buf, sizeof buf);
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!skipping) onLine(line);
        line.clear();
        skipping = false;
      } else if (!skipping) {
        if (line.size() >= kMaxTunnelLine) {
          line.clear();
          skipping = true;
        } else {
          line += c;
        }
      }
    }
  }
  if (!skipping && !line.empty()) onLine(line);
  platform::closeChildError(child);
  std::lock_guard lock(gShareMu);
  proc->outputDone = true;
  gShareCv.notify_all();
}

void waitForEnd(std::shared_ptr<tunnelProc> proc, uint64_t attempt) {
  platform::waitChildEnd(proc->pid);
  {
    std::lock_guard lock(gShareMu);
    proc->ended = true;
    gShareCv.notify_all();
  }
  const int status = platform::waitChild(proc->pid);
  std::unique_lock lock(gShareMu);
  // Its last lines are read before they are reported; a helper of its own that still holds the pipe open
  // does not hold the report back for long.
  gShareCv.wait_for(lock, std::chrono::seconds(2), [&] { return proc->outputDone; });
  if (gProc != proc) return;
  const bool early = gAddress.empty() && gStarting && attempt == gAttempt && !proc->timedOut;
  gProc.reset();
  gAddress.clear();
  gStarting = false;
  if (!early) return;
  // Reported in the same step as the end, so that no start in between sees an idle share.
  gError = earlyExitText(*proc, status);
  std::string err = gError;
  lock.unlock();
  // One log line: the program's lines are joined.
  for (size_t at = err.find('\n'), n = 0; at != std::string::npos; at = err.find('\n', at), ++n) {
    err.replace(at, 1, n == 0 ? " " : " / ");
  }
  logf("Sharing: %s", err.c_str());
}

void linkTimer(std::shared_ptr<tunnelProc> proc, uint64_t attempt) {
  std::unique_lock lock(gShareMu);
  bool settled = gShareCv.wait_for(lock, gLinkWait, [&] { return gProc != proc || !gAddress.empty() || proc->ended; });
  if (settled || gProc != proc || !gAddress.empty()) return;
  if (!proc->ended) platform::killChild(proc->pid);
  proc->timedOut = true;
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

long long fileSize(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return -1;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(size);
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
  auto isWordChar = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  // The address stands on its own: what comes before and after it is the line's edge, a blank or the
  // frame the tunnel program draws around it. A host inside a longer address ("Post \"https://…/tunnel\"")
  // is never the link.
  auto isEdge = [](char c) { return c == ' ' || c == '\t' || c == '|' || c == '\r'; };
  size_t from = 0;
  for (;;) {
    size_t at = line.find("https://", from);
    if (at == std::string_view::npos) return {};
    from = at + 1;
    if (at > 0 && !isEdge(line[at - 1])) continue;
    size_t j = at + 8;
    while (j < line.size() && isWordChar(line[j])) ++j;
    std::string_view host = line.substr(at + 8, j - at - 8);
    size_t end = j + 1 + domain.size();
    if (host.empty() || end > line.size() || line[j] != '.' || line.compare(j + 1, domain.size(), domain) != 0) continue;
    if (end < line.size() && !isEdge(line[end])) continue;
    // A quick tunnel's host is several words joined by "-" right under the domain; the service's own
    // hosts ("api", "www") are single words.
    if (host.front() == '-' || host.back() == '-' || host.find('-') == std::string_view::npos) continue;
    return std::string(line.substr(at, end - at));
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
  if (addrs.tunnelSHA256.size() != 64) return {"", "no checksum is set for the tunnel program"};
  std::string base = addrs.tunnelDownload;
  if (!base.empty() && base.back() != '/') base += '/';

  logLine("Downloading cloudflared for internet sharing...");
  // Not executable (and only ours) until its checksum has been compared; the old file, if any, stays until then.
  platform::fileWriter out;
  if (std::string err = out.open(path, 0755, 0755); !err.empty()) return {"", "could not save cloudflared: " + err};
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
  req.onBody = [&](std::string_view data) {
    EVP_DigestUpdate(sha, data.data(), data.size());
    if (!out.write(data).empty()) {
      writeFailed = true;
      return false;
    }
    written += static_cast<long long>(data.size());
    return true;
  };
  ClientResponse r = httpDo(req);
  status = r.status;
  unsigned char md[32];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(sha, md, &mdLen);
  EVP_MD_CTX_free(sha);
  auto fail = [&](std::string err) {
    out.discard();
    return tunnelProgram{"", std::move(err)};
  };
  if (!r.ok()) {
    if (writeFailed) return fail("cloudflared download was incomplete");
    if (r.error == "cancelled") return fail("the download was cancelled");
    return fail("could not download cloudflared: " + r.error);
  }
  if (status != 200) return fail(strf("could not download cloudflared (HTTP %d)", status));
  if (writeFailed || written < kMinTunnelProgram) return fail("cloudflared download was incomplete");
  if (hexOf(md, mdLen) != addrs.tunnelSHA256) {
    logLine("Sharing: the downloaded cloudflared does not match its pinned checksum; it was deleted");
    return fail("the downloaded cloudflared does not match its pinned checksum");
  }
  if (std::string err = out.commit(); !err.empty()) return fail("could not save cloudflared: " + err);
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
    attempt = ++gAttempt;
    gCancel = cancel;
  }
  tunnelProgram prog = ensureCloudflared(cancel.get());
  if (!prog.error.empty()) return failStart(attempt, prog.error);
  {
    std::lock_guard lock(gShareMu);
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
    std::lock_guard lock(gShareMu);
    stale = attempt != gAttempt;
    if (stale) {
      platform::killChild(proc->pid);
    } else {
      gProc = proc;
    }
  }
  std::thread(readOutput, proc, std::move(child), domain).detach();
  std::thread(waitForEnd, proc, attempt).detach();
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
