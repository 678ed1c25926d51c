#include "core/secrets.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include "core/jsonio.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/keystore.h"

namespace vt {

namespace fs = std::filesystem;

const std::string_view kSecretLabel = "gantry-signin-v1.0";
static_assert(std::string_view("gantry-signin-v1.0").size() == 18);

namespace {

constexpr std::string_view kMagic = "GNSEC1\n";

std::mutex gAsideMu;
std::set<std::string> gAside;    // files to set aside before they are next written
std::set<std::string> gWaiting;  // files whose read waited for the keyring and has not succeeded since

std::mutex gOpenedMu;
std::vector<std::function<void()>> gOpened;

std::string waitTextOf(platform::KeyWait w) {
  switch (w) {
    case platform::KeyWait::locked:
      return "stored sign-ins wait for the keyring to be unlocked";
    case platform::KeyWait::silent:
      return "stored sign-ins wait for the keyring, which does not answer";
    case platform::KeyWait::none:
      break;
  }
  return {};
}

// The stores are told once keys that were waited for are found.
void watchForKeys() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::onProtectionKeysFound([] {
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard lock(gOpenedMu);
        fns = gOpened;
      }
      logLine("The keyring is open: stored sign-ins are read again");
      for (auto& f : fns) f();
    });
  });
}


// Renames `path` to "<path>.unreadable" (or ".unreadable.N" when that exists). Error text or "".
std::string setAside(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  std::string to = path + ".unreadable";
  for (int n = 2; fs::exists(fs::symlink_status(to, ec)); ++n) to = path + ".unreadable." + std::to_string(n);
  fs::rename(path, to, ec);
  if (ec) return ec.message();
  logf("Set the unreadable %s aside as %s", path.c_str(), to.c_str());
  return {};
}

}  // namespace

void keepAsideBeforeWrite(const std::string& path, const std::string& why) {
  logf("Could not use %s (%s); it will be kept as %s.unreadable", path.c_str(), why.c_str(), path.c_str());
  std::lock_guard lock(gAsideMu);
  gAside.insert(path);
}

std::string secretsWaitText() { return waitTextOf(platform::protectionKeyWait()); }

void onSecretsOpened(std::function<void()> fn) {
  watchForKeys();
  std::lock_guard lock(gOpenedMu);
  gOpened.push_back(std::move(fn));
}

std::string writeSecret(const std::string& path, std::string_view data) {
  {
    std::lock_guard lock(gAsideMu);
    if (gWaiting.count(path)) {
      // What is stored there has not been read back yet: replacing it would lose it.
      std::string text = waitTextOf(platform::protectionKeyWait());
      return text.empty() ? "stored sign-ins are being read again; try again" : text;
    }
  }
  std::string err;
  bool waiting = false;
  auto blob = platform::protectData(data, kSecretLabel, &err, &waiting);
  if (!blob) {
    if (waiting) watchForKeys();
    return waiting ? waitTextOf(platform::protectionKeyWait()) : err;
  }
  if (blob->empty()) return "protection gave no bytes";
  {
    std::lock_guard lock(gAsideMu);
    if (gAside.count(path)) {
      // Never replace a file that could not be read: move it out of the way first, or write nothing.
      std::string e = setAside(path);
      if (!e.empty()) return "could not set the unreadable file aside: " + e;
      gAside.erase(path);
    }
  }
  std::string bytes;
  bytes.reserve(kMagic.size() + blob->size());
  bytes.append(kMagic);
  bytes.append(*blob);
  return writeFileAtomic(path, bytes, 0600, 0700);
}

std::optional<std::string> readSecret(const std::string& path, std::string* err) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) {
    {
      std::lock_guard lock(gAsideMu);
      gWaiting.erase(path);  // nothing stored there to keep
    }
    if (err) *err = "no such file";
    return std::nullopt;
  }
  std::string why;
  std::optional<std::string> content;
  if (ec) {
    why = ec.message();
  } else if (fs::is_directory(st)) {
    why = "it is a folder";
  } else {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad()) content = std::move(data);
    }
    if (!content) why = "it cannot be opened";
  }
  if (content) {
    if (content->compare(0, kMagic.size(), kMagic) != 0) {
      // A plain file from before protection: read as it is, protected from now on.
      if (!isAllWhiteSpace(*content)) {
        std::string e = writeSecret(path, *content);
        if (!e.empty()) logf("Could not protect %s: %s", path.c_str(), e.c_str());
      }
      return content;
    }
    bool waiting = false;
    auto plain = platform::unprotectData(std::string_view(*content).substr(kMagic.size()), kSecretLabel, &why, &waiting);
    if (plain) {
      std::lock_guard lock(gAsideMu);
      gWaiting.erase(path);
      return plain;
    }
    if (waiting) {
      // Kept as it is until the keyring opens; the stores read it again then.
      watchForKeys();
      bool first;
      {
        std::lock_guard lock(gAsideMu);
        first = gWaiting.insert(path).second;
      }
      if (first) logf("Could not read %s yet: %s", path.c_str(), why.c_str());
      if (err) *err = waitTextOf(platform::protectionKeyWait());
      if (err && err->empty()) *err = why;
      return std::nullopt;
    }
  }
  keepAsideBeforeWrite(path, why);
  if (err) *err = why;
  return std::nullopt;
}

}  // namespace vt
