// Linux data protection: AES-256-GCM under a random 256-bit key of the user's. The key lives in the
// desktop's Secret Service when one answers, otherwise in a key file (mode 0600) in the user's
// configuration folder. A blob is a format byte, the 12-byte nonce, the ciphertext and the 16-byte tag;
// the caller's label is the additional authenticated data. The Secret Service is reached through the
// session module, loaded the first time it is asked.
#include "platform/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/session_module.h"

namespace vt::platform {

namespace {

using Key = std::array<unsigned char, 32>;

constexpr unsigned char kFormat = 1;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

std::mutex gMu;
std::vector<Key> gKeys;  // every key that may open a blob; the first one protects

enum class Found { yes, no, failed };

std::string hexOf(const Key& k) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : k) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool keyFromHex(std::string_view s, Key& k) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  if (s.size() != 64) return false;
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int h = val(s[2 * i]), l = val(s[2 * i + 1]);
    if (h < 0 || l < 0) return false;
    k[i] = static_cast<unsigned char>(h * 16 + l);
  }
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
  OPENSSL_cleanse(text.data(), text.size());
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

// ---- the Secret Service ----

bool secretServiceWanted() {
  // Without a session bus there is nobody to ask, and asking would only wait.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}

Found serviceLookup(Key& k, std::string* why) {
  std::string err;
  const SessionModule* m = sessionModule(&err);
  if (!m) {
    *why = "Secret Service: " + err;
    return Found::failed;
  }
  auto accept = [](const char* text, size_t len, void* ctx) {
    return keyFromHex(std::string_view(text, len), *static_cast<Key*>(ctx));
  };
  int r = m->secretLookup(accept, &k, why);
  return r > 0 ? Found::yes : r == 0 ? Found::no : Found::failed;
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
  OPENSSL_cleanse(hex.data(), hex.size());
  return ok;
}

// ---- which keys ----

void addKey(std::vector<Key>& keys, const Key& k) {
  for (auto& have : keys) {
    if (have == k) return;
  }
  keys.push_back(k);
}

// Every key that exists now (Secret Service first), with what went wrong in `why` and whether the
// Secret Service answered cleanly that it holds none.
std::vector<Key> findKeys(bool& serviceHasNone, Found& fileState, std::string* why) {
  std::vector<Key> keys;
  serviceHasNone = false;
  Key k{};
  std::string serviceWhy, fileWhy;
  if (secretServiceWanted()) {
    Found s = serviceLookup(k, &serviceWhy);
    if (s == Found::yes) addKey(keys, k);
    serviceHasNone = s == Found::no;
  }
  fileState = readKeyFile(k, &fileWhy);
  if (fileState == Found::yes) addKey(keys, k);
  OPENSSL_cleanse(k.data(), k.size());
  *why = !fileWhy.empty() ? fileWhy : serviceWhy;
  return keys;
}

// Makes sure gKeys holds the keys, creating one when none exists and `create` is set.
bool loadKeysLocked(bool create, std::string* err) {
  if (!gKeys.empty()) return true;
  bool serviceHasNone = false;
  Found fileState = Found::no;
  std::string why;
  gKeys = findKeys(serviceHasNone, fileState, &why);
  if (!gKeys.empty()) return true;
  if (!create) {
    *err = why.empty() ? "no protection key has been made yet" : why;
    return false;
  }
  if (fileState == Found::failed) {
    // A key file that exists but cannot be read is never replaced: files protected with it would be lost.
    *err = why;
    return false;
  }
  Key k{};
  if (!secureRandom(k.data(), k.size())) {
    *err = "no secure random source";
    return false;
  }
  std::string storeWhy;
  // Only a Secret Service that answered that it has no key gets a new one, so that a key it holds but
  // could not show (a locked keyring) is never replaced.
  if (serviceHasNone && serviceStore(k, &storeWhy)) {
    gKeys.push_back(k);
    OPENSSL_cleanse(k.data(), k.size());
    return true;
  }
  bool exists = false;
  if (createKeyFile(k, exists, &storeWhy)) {
    gKeys.push_back(k);
  } else if (exists && readKeyFile(k, &storeWhy) == Found::yes) {
    gKeys.push_back(k);  // another process made it a moment ago
  }
  OPENSSL_cleanse(k.data(), k.size());
  if (gKeys.empty()) *err = storeWhy;
  return !gKeys.empty();
}

bool seal(const Key& k, std::string_view label, std::string_view data, std::string& out) {
  unsigned char nonce[kNonceLen];
  if (!secureRandom(nonce, sizeof nonce)) return false;
  if (data.size() > 0x7fffff00u || label.size() > 0x7fffff00u) return false;
  out.assign(1, static_cast<char>(kFormat));
  out.append(reinterpret_cast<const char*>(nonce), kNonceLen);
  size_t head = out.size();
  out.resize(head + data.size() + kTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + head);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_EncryptUpdate(ctx, dst, &len, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, dst + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, dst + data.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool open(const Key& k, std::string_view label, std::string_view blob, std::string& out) {
  if (blob.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(blob[0]) != kFormat) return false;
  if (blob.size() > 0x7fffff00u || label.size() > 0x7fffff00u) return false;
  auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 1);
  std::string_view body = blob.substr(1 + kNonceLen, blob.size() - 1 - kNonceLen - kTagLen);
  unsigned char tag[kTagLen];
  std::memcpy(tag, blob.data() + blob.size() - kTagLen, kTagLen);
  out.assign(body.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_DecryptUpdate(ctx, dst, &len, reinterpret_cast<const unsigned char*>(body.data()),
                              static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, dst + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
  }
  return ok;
}

}  // namespace

std::string protectionKeyFile() {
  std::string dir = configDir();
  return dir.empty() ? std::string() : dir + "/vantor-protect.key";
}

void forgetProtectionKeys() {
  std::lock_guard lock(gMu);
  for (auto& k : gKeys) OPENSSL_cleanse(k.data(), k.size());
  gKeys.clear();
}

std::optional<std::string> protectData(std::string_view data, std::string_view label, std::string* err) {
  std::string why;
  std::lock_guard lock(gMu);
  if (!loadKeysLocked(true, &why)) {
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

std::optional<std::string> unprotectData(std::string_view blob, std::string_view label, std::string* err) {
  std::string why;
  std::lock_guard lock(gMu);
  if (!loadKeysLocked(false, &why)) {
    if (err) *err = "no protection key: " + why;
    return std::nullopt;
  }
  std::string out;
  for (auto& k : gKeys) {
    if (open(k, label, blob, out)) return out;
  }
  // A key that was out of reach when the keys were first looked up (a keyring unlocked since) may
  // open it now.
  bool serviceHasNone = false;
  Found fileState = Found::no;
  std::vector<Key> now = findKeys(serviceHasNone, fileState, &why);
  for (auto& k : now) {
    bool known = false;
    for (auto& have : gKeys) known = known || have == k;
    if (known) continue;
    gKeys.push_back(k);
    if (open(k, label, blob, out)) return out;
  }
  if (err) *err = "the protected data cannot be opened (another user's or damaged)";
  return std::nullopt;
}

}  // namespace vt::platform
