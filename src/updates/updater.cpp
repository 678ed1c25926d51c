#include "updates/updater.h"

#include <zip.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "core/http.h"
#include "core/http_client.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "platform/child.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "updates/buildinfo.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::mutex gMu;  // the update lock: the state below
std::optional<updateInfo> gLatest;
long long gChecked = 0;  // ms since 1970 of the last successful check
std::string gError;
bool gBusy = false;

std::mutex gAnnounceMu;
std::function<void(const std::string&, const std::string&)> gAnnounce;

const char* const kProgramNames[] = {"vantor", "halvex"};
constexpr const char* kStagedSuffix = ".update";

bool isDev() { return std::string_view(buildID()) == "dev"; }
bool hasKey() { return updateKey()[0] != 0; }

// The command shown to a packaged program's user when the package names none.
constexpr const char* kPackageCommand = "sudo apt update && sudo apt install --only-upgrade vantor";
constexpr const char* kNothingChanged = "; nothing was changed";

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The integer before the first "-" of a version component (0 when it does not read).
long long componentValue(std::string_view c) {
  c = c.substr(0, c.find('-'));
  if (c.empty()) return 0;
  long long v = 0;
  for (char ch : c) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
    if (v > 1000000000000LL) return 0;
  }
  return v;
}

std::vector<std::string_view> components(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t dot = v.find('.', pos);
    out.push_back(v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  std::string s;
  for (char c : in) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') s += c;
  }
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (s.size() >= 1 && s[s.size() - 1] == '=') ++pad;
  if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string areaFile(const std::string& name) {
  std::string base = downloadArea();
  if (!base.empty() && base.back() != '/') base += '/';
  return base + name;
}

ClientResponse fetch(const std::string& url, long timeoutMs, size_t maxBody) {
  ClientRequest req;
  req.url = url;
  req.headers = {{"User-Agent", std::string("Vantor/") + kVersion}};
  req.timeoutMs = timeoutMs;
  req.maxBody = maxBody;
  req.maxRedirects = 5;
  req.minTLS12 = true;
  return httpDo(req);
}

// A release is on offer: one is known, it is another build than this one, and its version is newer.
bool availableLocked() {
  return gLatest && !isDev() && gLatest->Build != buildID() && versionLess(buildVersion(), gLatest->Version);
}

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The first line of a small text file, trimmed; "" when it cannot be read.
std::string firstLine(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > 4096 || ec) return {};
  std::string text = readFile(path).value_or("");
  return trim(text.substr(0, text.find('\n')));
}

// A value from the download area as it may go into the log: printable ASCII only, at most 64 characters.
std::string cleanForLog(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// ---- the archive ----

struct zipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using zipPtr = std::unique_ptr<zip_t, zipCloser>;

zipPtr openZip(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    return nullptr;
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) zip_source_free(src);
  zip_error_fini(&err);
  return zipPtr(z);
}

std::string baseNameOf(std::string name) {
  for (auto& c : name) {
    if (c == '\\') c = '/';
  }
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

struct planned {
  zip_uint64_t index;
  std::string base;  // the entry's base name
  std::string dest;  // where it goes
  std::string staged;
  bool program = false;
};

// Writes one entry of the archive to `path` (mode 0755) through the platform's file writer: a failure
// leaves nothing at `path`. Error text or "".
std::string writeEntry(zip_t* z, zip_uint64_t index, const std::string& path) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0) return zip_strerror(z);
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxArchive) return "the file is larger than 200 MiB";
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(z, index, 0), zip_fclose);
  if (!f) return zip_strerror(z);
  platform::fileWriter out;
  if (std::string err = out.open(path, 0755, 0755); !err.empty()) return err;
  std::vector<char> buf(1 << 20);
  zip_uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) return zip_file_strerror(f.get());
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (total > kMaxArchive) return "the file is larger than 200 MiB";
    if (std::string err = out.write(std::string_view(buf.data(), static_cast<size_t>(n))); !err.empty()) return err;
  }
  return out.commit();
}

// 0: nothing there, 1: a file (or link), 2: a folder.
int whatIsAt(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return 0;
  return fs::is_directory(st) ? 2 : 1;
}

// Renames `from` to `to` (replacing a file there); error text or "".
std::string moveFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec ? ec.message() : std::string();
}

void removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

void to_json(json& j, const updateInfo& u) {
  j = json{{"version", u.Version}, {"build", u.Build}};
  if (!u.Date.empty()) j["date"] = u.Date;
  if (!u.Min.empty()) j["min"] = u.Min;
  if (!u.Sha256.empty()) j["sha256"] = u.Sha256;
}

installation installationOf(const std::string& exe) {
  installation in;
  std::string modules = exe.empty() ? std::string() : platform::installedModuleFolder(exe);
  if (modules.empty()) return in;
  std::error_code ec;
  std::string marker = (fs::path(modules) / kPackageMarker).string();
  bool marked = fs::exists(marker, ec);
  bool modulesThere = fs::exists(fs::path(modules) / "vantor-windows.so", ec) &&
                      !fs::exists(fs::path(exe).parent_path() / "vantor-windows.so", ec);
  if (!marked && !modulesThere) return in;
  in.kind = installKind::package;
  in.command = marked ? firstLine(marker) : std::string();
  // The marker's command is shown as text only; anything but a plain printable line falls back.
  bool plain = !in.command.empty() && in.command.size() <= 200;
  for (unsigned char c : in.command) plain = plain && c >= 0x20 && c != 0x7f;
  if (!plain) in.command = kPackageCommand;
  return in;
}

installation ownInstallation() { return installationOf(platform::executablePath()); }

const char* archiveName() { return "Vantor-linux-x86_64.zip"; }

std::string downloadArea() {
  std::string a = services().downloads;
  return a.empty() ? std::string(buildDownloads()) : a;
}

bool versionLess(std::string_view a, std::string_view b) {
  auto ca = components(a), cb = components(b);
  size_t n = std::max(ca.size(), cb.size());
  for (size_t i = 0; i < n; ++i) {
    long long x = i < ca.size() ? componentValue(ca[i]) : 0;
    long long y = i < cb.size() ? componentValue(cb[i]) : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::string checkUpdate() {
  if (downloadArea().empty()) return "no download address is set for updates";
  ClientResponse r = fetch(areaFile(kVersionFile), 20000, kMaxVersionFile);
  if (!r.ok() && r.error != "reply too large") return "could not check for updates: " + r.error;
  if (r.ok() && r.status != 200) return strf("could not check for updates (HTTP %d)", r.status);
  updateInfo info;
  json j = r.ok() ? json::parse(r.body, nullptr, false) : json();
  if (j.is_object()) {
    jget(j, "version", info.Version);
    jget(j, "build", info.Build);
    jget(j, "date", info.Date);
    jget(j, "min", info.Min);
    jget(j, "sha256", info.Sha256);
  }
  if (!j.is_object() || trim(info.Build).empty()) return "the downloads page has no version information yet";
  // A copy that can check signatures takes only a version file signed with its key: nothing it does
  // (an announcement, an update) rests on an unsigned one.
  if (hasKey()) {
    ClientResponse s = fetch(areaFile(std::string(kVersionFile) + ".sig"), 20000, kMaxSignature);
    if (!s.ok()) return "could not check for updates: " + s.error;
    if (s.status != 200 || !verifySignature(r.body, s.body, updateKey())) {
      logf("Update refused: the version file (version %s, build %s) is not signed with this program's key",
           cleanForLog(info.Version).c_str(), cleanForLog(info.Build).c_str());
      return std::string("the version information on the downloads page is not signed by Vantor") + kNothingChanged;
    }
  }
  std::lock_guard lock(gMu);
  gLatest = info;
  gChecked = nowMs();
  gError.clear();
  return {};
}

json updateStatus() {
  installation in = ownInstallation();
  std::lock_guard lock(gMu);
  bool dev = isDev();
  bool available = availableLocked();
  bool required = available && !gLatest->Min.empty() && versionLess(buildVersion(), gLatest->Min);
  json j{{"version", buildVersion()}, {"build", buildID()}, {"available", available}, {"required", required},
         {"busy", gBusy},             {"error", gError},    {"supported", !dev && hasKey()}};
  j["install"] = in.kind == installKind::package ? "package" : "archive";
  if (in.kind == installKind::package) j["command"] = in.command;
  if (gLatest) j["latest"] = *gLatest;
  if (gChecked != 0) j["checked"] = gChecked;
  return j;
}

void setUpdateAnnouncer(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(gAnnounceMu);
  gAnnounce = std::move(fn);
}

bool watchOnce(std::string& announced) {
  if (isDev()) return false;
  std::string err = checkUpdate();
  if (!err.empty()) {
    std::lock_guard lock(gMu);
    gError = err;
    return false;
  }
  std::string build, version;
  bool available;
  {
    std::lock_guard lock(gMu);
    available = availableLocked();
    if (gLatest) {
      build = gLatest->Build;
      version = gLatest->Version;
    }
  }
  if (!available || build == announced) return false;
  announced = build;
  std::string title = "Vantor " + (version.empty() ? std::string("new") : version) + " is available";
  installation in = ownInstallation();
  std::string body = in.kind == installKind::package
                         ? "Update it with your package manager: " + in.command + ". Your settings and laps are kept."
                         : "Open Vantor and press Update now. Your settings and laps are kept.";
  logLine(title);
  std::function<void(const std::string&, const std::string&)> fn;
  {
    std::lock_guard lock(gAnnounceMu);
    fn = gAnnounce;
  }
  if (fn) fn(title, body);
  return true;
}

void updateWatcher() {
  // A packaged program's folder is the system's (/usr/bin): it never wrote ".old" files there.
  if (!isDev() && ownInstallation().kind == installKind::archive) cleanOldFiles();
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::string announced;
  for (;;) {
    watchOnce(announced);
    std::this_thread::sleep_for(std::chrono::hours(12));
  }
}

void cleanOldFilesIn(const std::string& folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool old = name.size() > 4 && name.compare(name.size() - 4, 4, ".old") == 0;
    bool staged = name.size() > 7 && name.compare(name.size() - 7, 7, kStagedSuffix) == 0;
    // A staged file that was still being written when the program stopped.
    staged = staged || (name.size() > 11 && name.compare(name.size() - 11, 11, std::string(kStagedSuffix) + ".tmp") == 0);
    if ((old || staged) && !it->is_directory(ec)) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

void cleanOldFiles() {
  std::string exe = platform::executablePath();
  if (!exe.empty()) cleanOldFilesIn(fs::path(exe).parent_path().string());
}

bool isProgramName(std::string_view name) {
  for (const char* p : kProgramNames) {
    if (equalsFold(name, p)) return true;
  }
  return false;
}

bool verifySignature(std::string_view data, std::string_view signature, std::string_view keyB64) {
  auto key = base64Decode(keyB64);
  if (!key || key->size() != 32) return false;
  std::string sig;
  if (signature.size() == 64) {
    sig.assign(signature);
  } else {
    auto s = base64Decode(trim(signature));
    if (!s) return false;
    sig = *s;
  }
  if (sig.size() != 64) return false;
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (!pk) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pk);
  return ok;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string installArchive(std::string_view archive, const std::string& folder, const std::string& running,
                           std::string& newProgram) {
  zipPtr z = openZip(archive);
  if (!z) return "the downloaded file is damaged; try again";
  std::string runningName = fs::path(running).filename().string();
  std::string target = equalsFold(runningName, "halvex") ? "halvex" : "vantor";

  // The plan: every file of the archive, flattened into the program's folder, in archive order (a later
  // entry of the same name replaces an earlier one).
  std::vector<planned> plan;
  std::map<std::string, size_t> byDest;
  bool hasProgram = false;
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (!raw) continue;
    std::string full = raw;
    if (full.empty() || full.back() == '/' || full.back() == '\\' || full.find("..") != std::string::npos) continue;
    std::string base = baseNameOf(full);
    if (base.empty() || base == "." || base == "..") continue;
    planned p;
    p.index = static_cast<zip_uint64_t>(i);
    p.base = base;
    p.program = isProgramName(base);
    p.dest = (fs::path(folder) / (p.program ? target : base)).string();
    p.staged = p.dest + kStagedSuffix;
    hasProgram = hasProgram || p.program;
    if (auto it = byDest.find(p.dest); it != byDest.end()) {
      plan[it->second] = p;
    } else {
      byDest[p.dest] = plan.size();
      plan.push_back(p);
    }
  }
  if (!hasProgram) return "the download does not contain vantor";

  auto dropStaged = [&] {
    for (auto& p : plan) removeFile(p.staged);
  };
  // 1. Every file is written beside its destination first: a full disk or a broken entry changes nothing.
  for (auto& p : plan) {
    std::string err = writeEntry(z.get(), p.index, p.staged);
    if (!err.empty()) {
      dropStaged();
      return "could not write " + p.base + ": " + err;
    }
  }
  // 2. Replace one by one; the replaced file is kept as ".old". On a failure every replaced file is put
  // back and files that were new are removed again.
  struct done {
    std::string dest;
    bool hadOld;
  };
  std::vector<done> replaced;
  auto rollback = [&] {
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
      if (it->hadOld) {
        if (std::string e = moveFile(it->dest + ".old", it->dest); !e.empty()) {
          logf("Could not put %s back: %s", it->dest.c_str(), e.c_str());
        }
      } else {
        removeFile(it->dest);
      }
    }
    dropStaged();
  };
  for (auto& p : plan) {
    int there = whatIsAt(p.dest);
    if (there == 2) {
      rollback();
      return "could not replace " + p.base + ": a folder of that name is in the way";
    }
    bool hadOld = there == 1;
    if (hadOld) {
      std::string old = p.dest + ".old";
      removeFile(old);
      if (std::string e = moveFile(p.dest, old); !e.empty()) {
        rollback();
        return p.program ? "could not replace the program: " + e : "could not replace " + p.base + ": " + e;
      }
    }
    if (std::string e = moveFile(p.staged, p.dest); !e.empty()) {
      if (hadOld) moveFile(p.dest + ".old", p.dest);
      rollback();
      return "could not write " + p.base + ": " + e;
    }
    replaced.push_back({p.dest, hadOld});
    if (p.program) newProgram = p.dest;
  }
  return {};
}

std::string applyUpdate() {
  if (isDev()) return "updates work in the app downloaded from the downloads page";
  if (installation in = ownInstallation(); in.kind == installKind::package)
    return "this copy was installed as a package: update it with your package manager (" + in.command + ")";
  if (!hasKey()) return "this copy cannot check the signature of updates; download the new version from the downloads page";
  if (std::string err = checkUpdate(); !err.empty()) return err;
  updateInfo latest;
  {
    std::lock_guard lock(gMu);
    latest = *gLatest;
  }
  if (latest.Build == buildID()) return "you already have the latest version";
  std::string offered = cleanForLog(latest.Version), build = cleanForLog(latest.Build);
  if (!versionLess(buildVersion(), latest.Version)) {
    logf("Update refused: the downloads page offers version %s (build %s), which is not newer than this version %s",
         offered.c_str(), build.c_str(), buildVersion());
    return "the release on the downloads page (" + (offered.empty() ? std::string("no version") : offered) +
           ") is not newer than this version (" + buildVersion() + ")" + kNothingChanged;
  }
  if (!isHexDigest(latest.Sha256)) {
    logf("Update refused: the version file of %s (build %s) names no SHA-256 of the archive", offered.c_str(),
         build.c_str());
    return std::string("the version information on the downloads page does not name the archive's checksum") +
           kNothingChanged;
  }

  ClientResponse a = fetch(areaFile(archiveName()), 300000, kMaxArchive);
  if (!a.ok()) {
    if (a.error == "reply too large") return "the download is larger than 200 MiB";
    bool started = !a.headers.empty();
    return (started ? "the download was interrupted: " : "could not download the update: ") + a.error;
  }
  if (a.status != 200) return strf("could not download the update (HTTP %d)", a.status);
  ClientResponse s = fetch(areaFile(std::string(archiveName()) + ".sig"), 20000, kMaxSignature);
  if (!s.ok()) return "could not download the update's signature: " + s.error;
  if (s.status != 200) return strf("could not download the update's signature (HTTP %d)", s.status);
  if (!verifySignature(a.body, s.body, updateKey())) {
    logLine("Update refused: the archive's signature does not match");
    return "the update is not signed by Vantor; nothing was changed";
  }
  // The archive must be the one the signed version file announces, not another signed release's.
  if (!equalsFold(sha256Hex(a.body), latest.Sha256)) {
    logf("Update refused: the archive's SHA-256 is not the one the version file of %s (build %s) names",
         offered.c_str(), build.c_str());
    return std::string("the downloaded archive is not the release the downloads page announces") + kNothingChanged;
  }

  std::string exe = platform::executablePath();
  if (exe.empty()) return "could not find the running program";
  std::string folder = fs::path(exe).parent_path().string();
  std::string newProgram;
  if (std::string err = installArchive(a.body, folder, exe, newProgram); !err.empty()) {
    logf("Update failed: %s", err.c_str());
    return err;
  }
  logf("Updated to %s (%s)", offered.c_str(), build.c_str());
  std::thread([newProgram] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    restartInto(newProgram);
  }).detach();
  return {};
}

void restartInto(const std::string& path) {
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  if (ec || cwd.empty()) cwd = ".";
  std::string err;
  long pid = platform::startReplacement(path, platform::ownArguments(), {"VANTOR_UPDATED=1"}, cwd, &err);
  if (pid < 0) {
    logf("Could not start the new version: %s", err.c_str());
    return;
  }
  quitApp();
}

void registerUpdateRoutes(Router& r) {
  r.handle("/api/update", [](const HttpRequest& req, HttpResponse& res) {
    std::string action = req.query("action");
    std::string err;
    if (req.method == "POST" && action == "apply") {
      {
        std::lock_guard lock(gMu);
        if (gBusy) {
          gError = "already updating";
          return jsonError(res, 400, "already updating");
        }
        gBusy = true;
      }
      err = applyUpdate();
      {
        std::lock_guard lock(gMu);
        gBusy = false;
        if (!err.empty()) gError = err;
      }
      if (err.empty()) return writeJSON(res, json{{"restarting", true}});
      return jsonError(res, 400, err);
    }
    if (req.method == "POST" && action == "check") {
      err = checkUpdate();
      if (!err.empty()) {
        {
          std::lock_guard lock(gMu);
          gError = err;
        }
        return jsonError(res, 400, err);
      }
    }
    writeJSON(res, updateStatus());
  });
}

}  // namespace vt
