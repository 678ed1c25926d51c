// Linux data protection: AES-256-GCM under a random 256-bit key of the user's. The key lives in the
// desktop's Secret Service when one answers, otherwise in a key file (mode 0600) in the user's
// configuration folder. A blob is a format byte, the 12-byte nonce, the ciphertext and the 16-byte tag;
// the caller's label is the additional authenticated data. The Secret Service is reached through the
// session module, loaded the first time it is asked.
#include "platform/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/session_module.h"

namespace vt::platform {

namespace {

using Key = std::array<unsigned char, 32>;

constexpr unsigned char kFormat = 1;
constexpr size_t kNonceLen = crypto::kNonceLen;
constexpr size_t kTagLen = crypto::kTagLen;

std::mutex gMu;
std::vector<Key> gKeys;  // every key that may open a blob; the first one protects

// What a look found: yes, no (none there), failed (no answer in time, or a key file that cannot be
// read), locked (in a locked collection), absent (no Secret Service to ask, or it refused).
enum class Found { yes, no, failed, locked, absent };

// The wait for the keyring (under gMu), and the task that watches it.
KeyWait gWait = KeyWait::none;
std::string gWaitItem;      // the locked item that holds the key
bool gPrompted = false;     // the Secret Service has been asked to unlock once in this run
bool gNudged = false;       // a use asked for another look
std::condition_variable gNudge;
std::thread gWaiter;
bool gWaiterRunning = false;
std::atomic<bool> gStopWaiter{false};
std::vector<std::function<void()>> gFound;  // run when keys that were waited for are found
bool gWaitOpening = false;  // the wait began with data that exists (see waitOf)

std::string hexOf(const Key& k) {
  return crypto::hexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

bool keyFromHex(std::string_view s, Key& k) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  if (s.size() != 2 * k.size()) return false;
  auto bytes = crypto::hexDecode(s);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  crypto::wipe(*bytes);
  return true;
}

// ---- the key file ----

Found readKeyFile(Key& k, std::string* why) {
  std::string path = protectionKeyFile();
  if (path.empty()) {
    *why = "no configuration folder";
    return Found::failed;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Found::no;
    *why = path + ": " + std::strerror(errno);
    return Found::failed;
  }
  char buf[128];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0 || !keyFromHex(std::string_view(buf, n < 0 ? 0 : static_cast<size_t>(n)), k)) {
    *why = path + " is damaged";
    return Found::failed;
  }
  return Found::yes;
}

// Creates the key file with `k`; never replaces an existing one (false with `exists` set).
bool createKeyFile(const Key& k, bool& exists, std::string* why) {
  exists = false;
  std::string path = protectionKeyFile();
  if (path.empty()) {
    *why = "no configuration folder";
    return false;
  }
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = dir + ": " + std::strerror(errno);
    return false;
  }
  // Written whole under a temporary name, then linked into place: another process making its key at
  // the same moment either wins or sees ours, and a crash never leaves a half-written key.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *why = tmp + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  std::string text = hexOf(k) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  crypto::wipe(text.data(), text.size());
  if (!ok) {
    ::unlink(tmp.c_str());
    *why = tmp + ": " + std::strerror(err);
    return false;
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    exists = err == EEXIST;
    *why = path + ": " + std::strerror(err);
    return false;
  }
  return true;
}

// Beside the key file, a note that the key is kept in the Secret Service: while that does not answer,
// no key file is made in its place (files protected with the key in the keyring would be lost).
std::string keyringNoteFile() {
  std::string path = protectionKeyFile();
  return path.empty() ? std::string() : path.substr(0, path.rfind('.')) + ".keyring";
}

bool keyringNoted() {
  std::string path = keyringNoteFile();
  struct stat st{};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

void noteKeyring() {
  if (keyringNoted()) return;
  std::string path = keyringNoteFile();
  if (path.empty()) return;
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) ::mkdir(dir.c_str(), 0700);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  static const char text[] = "The protection key of Vantor's stored sign-ins is kept in the desktop keyring.\n";
  [[maybe_unused]] ssize_t n = ::write(fd, text, sizeof text - 1);
  ::close(fd);
}

// ---- the Secret Service ----

bool secretServiceWanted() {
  // Without a session bus there is nobody to ask, and asking would only wait.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}

Found serviceLookup(Key& k, std::string* lockedItem, std::string* why) {
  std::string err;
  const SessionModule* m = sessionModule(&err);
  if (!m) {
    *why = "Secret Service: " + err;
    return Found::absent;
  }
  auto accept = [](const char* text, size_t len, void* ctx) {
    return keyFromHex(std::string_view(text, len), *static_cast<Key*>(ctx));
  };
  int r = m->secretLookup(accept, &k, lockedItem, why);
  if (r > 0) noteKeyring();
  return r > 0 ? Found::yes : r == 0 ? Found::no : r == -2 ? Found::locked : r == -1 ? Found::failed : Found::absent;
}

bool serviceStore(const Key& k, std::string* why) {
  std::string err;
  const SessionModule* m = sessionModule(&err);
  if (!m) {
    *why = "Secret Service: " + err;
    return false;
  }
  std::string hex = hexOf(k);
  bool ok = m->secretStore(hex, why);
  crypto::wipe(hex.data(), hex.size());
  if (ok) noteKeyring();
  return ok;
}

// ---- which keys ----

void addKey(std::vector<Key>& keys, const Key& k) {
  for (auto& have : keys) {
    if (have == k) return;
  }
  keys.push_back(k);
}

// What one look for the keys found.
struct keyLook {
  std::vector<Key> keys;      // every key that exists now (Secret Service first)
  Found service = Found::no;  // what the Secret Service said (no: not asked, or it holds none)
  bool serviceAsked = false;
  std::string lockedItem;     // with Found::locked: the item that holds the key
  Found file = Found::no;
  std::string why;            // what went wrong
};

keyLook findKeys() {
  keyLook look;
  Key k{};
  std::string serviceWhy, fileWhy;
  if (secretServiceWanted()) {
    look.serviceAsked = true;
    look.service = serviceLookup(k, &look.lockedItem, &serviceWhy);
    if (look.service == Found::yes) addKey(look.keys, k);
  }
  look.file = readKeyFile(k, &fileWhy);
  if (look.file == Found::yes) addKey(look.keys, k);
  crypto::wipe(k.data(), k.size());
  look.why = !fileWhy.empty() ? fileWhy : serviceWhy;
  return look;
}

// Whether a look leaves the key waiting for the keyring: it is in a locked collection, or the key is
// kept in the Secret Service and that did not answer (or is not there now). For data that exists already
// (`opening`), a Secret Service that did not answer in time may hold its key even without the note (a
// key stored there by an older version), so the data waits rather than being taken for another user's.
KeyWait waitOf(const keyLook& look, bool opening) {
  if (!look.serviceAsked) return KeyWait::none;
  if (look.service == Found::locked) return KeyWait::locked;
  if (look.service == Found::failed && (opening || keyringNoted())) return KeyWait::silent;
  if (look.service == Found::absent && keyringNoted()) return KeyWait::silent;
  return KeyWait::none;
}

const char* waitText(KeyWait w) {
  return w == KeyWait::locked ? "the keyring is locked" : "the keyring does not answer";
}

void waitForKeyring();

// Takes the keys of a look into gKeys; true when one was new.
bool takeKeysLocked(const keyLook& look) {
  bool added = false;
  for (auto& k : look.keys) {
    bool known = false;
    for (auto& have : gKeys) known = known || have == k;
    if (known) continue;
    gKeys.push_back(k);
    added = true;
  }
  return added;
}

// A use while the key waits: the watcher looks again. A Secret Service that did not answer gives no
// sign when it comes back, so its watch is cut short.
void nudgeLocked() {
  gNudged = true;
  gNudge.notify_all();
  if (gWait == KeyWait::silent) {
    if (const SessionModule* m = sessionModule(nullptr)) m->secretStopWaiting();
  }
}

// Enters (or stays in) the wait that `look` shows, with its watcher running.
void startWaitLocked(const keyLook& look, bool opening) {
  gWait = waitOf(look, opening);
  if (gWait == KeyWait::none) return;
  gWaitOpening = gWaitOpening || opening;
  gWaitItem = look.lockedItem;
  if (gWaiterRunning) return nudgeLocked();
  if (gWaiter.joinable()) gWaiter.join();  // one that ended by itself
  gStopWaiter = false;
  gWaiterRunning = true;
  gWaiter = std::thread(waitForKeyring);
}

// The watcher: waits for the keyring to unlock (or its Secret Service to come back), takes the keys and
// tells those who wait for them. Asks the Secret Service to unlock once per run of the program.
void watchKeyring();

void waitForKeyring() {
  watchKeyring();
  std::lock_guard lock(gMu);
  gWaiterRunning = false;
}

void watchKeyring() {
  const SessionModule* m = sessionModule(nullptr);
  for (;;) {
    std::string item;
    bool prompt = false;
    {
      std::lock_guard lock(gMu);
      if (gStopWaiter || gWait == KeyWait::none) return;
      if (gWait == KeyWait::locked) {
        item = gWaitItem;
        prompt = !gPrompted;
        gPrompted = true;
      }
      gNudged = false;
    }
    std::string why;
    int r = m ? m->secretAwaitUnlock(item, prompt, [] { return gStopWaiter.load(); }, &why) : -1;
    if (r < 0) {
      // Nothing to watch on (no bus): the next use asks again.
      std::unique_lock lock(gMu);
      gNudge.wait(lock, [] { return gNudged || gStopWaiter; });
    }
    if (gStopWaiter) return;
    // Looked for without the lock: a Secret Service that does not answer holds nobody else up.
    keyLook look = findKeys();
    std::vector<std::function<void()>> found;
    {
      std::lock_guard lock(gMu);
      if (gStopWaiter) return;
      takeKeysLocked(look);
      KeyWait w = look.service == Found::yes ? KeyWait::none : waitOf(look, gWaitOpening);
      gWait = w;
      gWaitItem = look.lockedItem;
      // The wait is over, with the key or with the Secret Service's answer that it holds none: those
      // who waited read their data again (and what still does not open is handled as unreadable).
      if (w == KeyWait::none) {
        gWaitOpening = false;
        found = gFound;
      }
    }
    for (auto& f : found) f();
    std::lock_guard lock(gMu);
    if (gWait == KeyWait::none) return;
  }
}

// Makes sure gKeys holds the keys, creating one when none exists and `create` is set. While the key
// waits for the keyring no other is made, and no look is taken here (the watcher looks).
bool loadKeysLocked(bool create, std::string* err, bool* waiting) {
  if (!gKeys.empty()) return true;
  if (gWait != KeyWait::none) {
    nudgeLocked();
    *waiting = true;
    *err = waitText(gWait);
    return false;
  }
  keyLook look = findKeys();
  takeKeysLocked(look);
  if (!gKeys.empty()) {
    // A key file opens what it protects; a key in the locked keyring may still be needed for others.
    if (waitOf(look, false) != KeyWait::none) startWaitLocked(look, false);
    return true;
  }
  if (waitOf(look, !create) != KeyWait::none) {
    startWaitLocked(look, !create);
    *waiting = true;
    *err = waitText(gWait);
    return false;
  }
  if (!create) {
    *err = look.why.empty() ? "no protection key has been made yet" : look.why;
    return false;
  }
  if (look.file == Found::failed) {
    // A key file that exists but cannot be read is never replaced: files protected with it would be lost.
    *err = look.why;
    return false;
  }
  Key k{};
  if (!secureRandom(k.data(), k.size())) {
    *err = "no secure random source";
    return false;
  }
  std::string storeWhy;
  // Only a Secret Service that answered that it has no key gets a new one, so that a key it holds but
  // could not show is never replaced.
  if (look.serviceAsked && look.service == Found::no && serviceStore(k, &storeWhy)) {
    gKeys.push_back(k);
    crypto::wipe(k.data(), k.size());
    return true;
  }
  bool exists = false;
  if (createKeyFile(k, exists, &storeWhy)) {
    gKeys.push_back(k);
  } else if (exists && readKeyFile(k, &storeWhy) == Found::yes) {
    gKeys.push_back(k);  // another process made it a moment ago
  }
  crypto::wipe(k.data(), k.size());
  if (gKeys.empty()) *err = storeWhy;
  return !gKeys.empty();
}

std::string_view keyBytes(const Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// A blob: the format byte, then the nonce, ciphertext and tag of AES-256-GCM with the label as
// additional data.
bool seal(const Key& k, std::string_view label, std::string_view data, std::string& out) {
  if (data.size() > 0x7fffff00u || label.size() > 0x7fffff00u) return false;
  auto sealed = crypto::sealGCM(keyBytes(k), data, label);
  if (!sealed) return false;
  out.assign(1, static_cast<char>(kFormat));
  out += *sealed;
  return true;
}

bool open(const Key& k, std::string_view label, std::string_view blob, std::string& out) {
  if (blob.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(blob[0]) != kFormat) return false;
  if (blob.size() > 0x7fffff00u || label.size() > 0x7fffff00u) return false;
  auto plain = crypto::openGCM(keyBytes(k), blob.substr(1), label);
  if (!plain) {
    out.clear();
    return false;
  }
  out = std::move(*plain);
  return true;
}

}  // namespace

std::string protectionKeyFile() {
  std::string dir = configDir();
  return dir.empty() ? std::string() : dir + "/vantor-protect.key";
}

void forgetProtectionKeys() {
  std::thread waiter;
  {
    std::lock_guard lock(gMu);
    for (auto& k : gKeys) crypto::wipe(k.data(), k.size());
    gKeys.clear();
    gWait = KeyWait::none;
    gWaitItem.clear();
    gWaitOpening = false;
    gPrompted = false;
    gStopWaiter = true;
    gNudge.notify_all();
    waiter = std::move(gWaiter);
  }
  if (waiter.joinable()) {
    if (const SessionModule* m = sessionModule(nullptr)) m->secretStopWaiting();
    waiter.join();
  }
}

KeyWait protectionKeyWait() {
  std::lock_guard lock(gMu);
  if (gWait != KeyWait::none) nudgeLocked();
  return gWait;
}

void onProtectionKeysFound(std::function<void()> fn) {
  std::lock_guard lock(gMu);
  gFound.push_back(std::move(fn));
}

std::optional<std::string> protectData(std::string_view data, std::string_view label, std::string* err,
                                       bool* waiting) {
  std::string why;
  bool wait = false;
  std::lock_guard lock(gMu);
  if (waiting) *waiting = false;
  if (!loadKeysLocked(true, &why, &wait)) {
    if (waiting) *waiting = wait;
    if (err) *err = "no protection key: " + why;
    return std::nullopt;
  }
  std::string blob;
  if (!seal(gKeys.front(), label, data, blob)) {
    if (err) *err = "encryption failed";
    return std::nullopt;
  }
  return blob;
}

std::optional<std::string> unprotectData(std::string_view blob, std::string_view label, std::string* err,
                                         bool* waiting) {
  std::string why;
  bool wait = false;
  std::lock_guard lock(gMu);
  if (waiting) *waiting = false;
  if (!loadKeysLocked(false, &why, &wait)) {
    if (waiting) *waiting = wait;
    if (err) *err = "no protection key: " + why;
    return std::nullopt;
  }
  std::string out;
  for (auto& k : gKeys) {
    if (open(k, label, blob, out)) return out;
  }
  if (gWait == KeyWait::none) {
    // A key that was out of reach when the keys were first looked up (a keyring unlocked since) may
    // open it now.
    keyLook look = findKeys();
    size_t had = gKeys.size();
    takeKeysLocked(look);
    for (size_t i = had; i < gKeys.size(); ++i) {
      if (open(gKeys[i], label, blob, out)) return out;
    }
    startWaitLocked(look, true);
  } else {
    nudgeLocked();
  }
  if (gWait != KeyWait::none) {
    // The key that opens it may be the one in the keyring.
    if (waiting) *waiting = true;
    if (err) *err = std::string("no protection key: ") + waitText(gWait);
    return std::nullopt;
  }
  if (err) *err = "the protected data cannot be opened (another user's or damaged)";
  return std::nullopt;
}

}  // namespace vt::platform
