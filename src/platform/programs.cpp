// The launcher's code that is the same on every system: the argument text's splitting, the shortcut
// keys, and the games of the Steam libraries (whose folders each system finds its own way).
#include "platform/programs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>

#include "platform/crypto.h"
#include "platform/programs_text.h"
#include "platform/vdf.h"

namespace vt::platform {

namespace fs = std::filesystem;
using namespace programs_text;

namespace {

// File names are UTF-8 text in the program; the path types take and give them as such on every system.
fs::path pathOf(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string textOf(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

std::vector<steamGame> steamGames() {
  std::vector<steamGame> out;
  for (auto& lib : steamLibraries()) {
    const fs::path apps = pathOf(lib) / "steamapps";
    std::vector<fs::path> manifests;
    std::error_code ec;
    for (fs::directory_iterator it(apps, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = textOf(it->path().filename());
      if (n.rfind("appmanifest_", 0) == 0 && endsWithFold(n, ".acf")) manifests.push_back(it->path());
    }
    std::sort(manifests.begin(), manifests.end());
    for (auto& m : manifests) {
      vdfNode doc = parseVdf(readText(m));
      const vdfNode* app = doc.find("AppState");
      if (!app) continue;
      steamGame g;
      if (auto* v = app->find("appid")) g.appId = v->value;
      if (auto* v = app->find("name")) g.name = v->value;
      if (auto* v = app->find("installdir")) g.installDir = textOf(apps / "common" / pathOf(v->value));
      g.library = lib;
      if (g.appId.empty() || g.name.empty()) continue;
      out.push_back(std::move(g));
    }
  }
  return out;
}

std::vector<installedProgram> installedPrograms() {
  std::vector<installedProgram> out;
  for (auto& g : steamGames()) out.push_back({g.name, "steam://rungameid/" + g.appId});
  return out;
}

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool any = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

std::string shortcutKey(std::string_view path) {
  std::string l = lower(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(l.data(), l.size(), md, &len, EVP_sha1(), nullptr);
  return crypto::hexEncode(std::string_view(reinterpret_cast<const char*>(md), 6));
}

}  // namespace vt::platform
