#include "core/secrets.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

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
std::set<std::string> gAside;  // files to set aside before they are next written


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

std::string writeSecret(const std::string& path, std::string_view data) {
  std::string err;
  auto blob = platform::protectData(data, kSecretLabel, &err);
  if (!blob) return err;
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
    auto plain = platform::unprotectData(std::string_view(*content).substr(kMagic.size()), kSecretLabel, &why);
    if (plain) return plain;
  }
  keepAsideBeforeWrite(path, why);
  if (err) *err = why;
  return std::nullopt;
}

}  // namespace vt
