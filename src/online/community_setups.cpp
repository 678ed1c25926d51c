// Setups shared through the community: the list and the driver's own, sharing one of the game's setups
// folder, and installing a download (checked against its checksum) into "Vantor Community" beside the
// car's other setups.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/log.h"
#include "core/router.h"
#include "core/text.h"
#include "online/community.h"
#include "online/community_store.h"
#include "online/service.h"
#include "online/vtcrypto.h"
#include "platform/files.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;
using comm::trimmed;

namespace {

constexpr size_t kSetupsBody = 8192;
constexpr size_t kSetupMax = 409600;

}  // namespace

std::string cleanSetupName(const std::string& in) {
  std::string s = trimmed(in);
  if (s.size() >= 4 && equalsFold(s.substr(s.size() - 4), ".sto")) s.resize(s.size() - 4);
  std::string out;
  for (char ch : s) {
    if (std::isalnum(static_cast<unsigned char>(ch)) || std::string_view(" _-()+.,").find(ch) != std::string_view::npos) {
      out += ch;
    }
  }
  size_t b = out.find_first_not_of(" ."), e = out.find_last_not_of(" .");
  out = b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
  if (out.size() > 60) out.resize(60);
  return out.empty() ? "setup" : out;
}

std::string installSetup(const std::string& root, const std::string& carPath, const std::string& name,
                         const std::string& alias, const std::string& bytes, std::string& err) {
  if (root.empty()) {
    err = "iRacing setups folder not found (Documents\\iRacing\\setups)";
    return {};
  }
  static const std::regex carRe("^[A-Za-z0-9 _.\\-]{1,80}$");
  if (!std::regex_match(carPath, carRe) || carPath.find("..") != std::string::npos) {
    err = "unknown car folder";
    return {};
  }
  if (bytes.empty() || bytes.size() > kSetupMax) {
    err = "setup file missing or too large";
    return {};
  }
  std::error_code ec;
  fs::path rootP = fs::weakly_canonical(root, ec);
  fs::path dir = rootP / carPath / "Vantor Community";
  std::string rel = fs::relative(dir, rootP, ec).string();
  if (ec || rel.empty() || rel.rfind("..", 0) == 0) {
    err = "bad folder";
    return {};
  }
  // Readable by the game whatever the mask folders are made with; a folder that cannot be made shows as
  // the failed write below.
  platform::makeFolders(dir.string(), 0755);
  platform::setMode(dir.string(), 0755);
  std::string base = cleanSetupName(name);
  if (!alias.empty() && cleanSetupName(alias) != "setup") base += " (" + cleanSetupName(alias) + ")";
  for (int n = 1; n < 10000; ++n) {
    std::string file = n == 1 ? base + ".sto" : base + " " + std::to_string(n) + ".sto";
    fs::path p = dir / file;
    std::string relPath = carPath + "/Vantor Community/" + file;
    if (fs::exists(p, ec)) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str() == bytes) return relPath;
      continue;
    }
    // Whole or not at all: a failed write leaves no partial setup for the game to load.
    if (std::string werr = platform::replaceFile(p.string(), bytes, 0644, 0755); !werr.empty()) {
      logf("Could not write the setup %s: %s", p.string().c_str(), werr.c_str());
      err = "could not write the setup";
      return {};
    }
    return relPath;
  }
  err = "could not write the setup";
  return {};
}

namespace {

// A setup file named by `key` inside the setups folder; empty when it is not one.
std::string safeSetupPath(const std::string& root, const std::string& key) {
  if (root.empty() || key.empty() || key.front() == '/' || key.find('\\') != std::string::npos) return {};
  fs::path rel(key);
  for (const auto& part : rel) {
    if (part == ".." || part == ".") return {};
  }
  std::string ext = rel.extension().string();
  if (!equalsFold(ext, ".sto")) return {};
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::path(root) / rel, ec);
  fs::path r = fs::weakly_canonical(root, ec);
  std::string inside = fs::relative(full, r, ec).string();
  if (ec || inside.empty() || inside.rfind("..", 0) == 0) return {};
  return full.string();
}

// The whole of a file, or empty when it cannot be read.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  if (!in.good() && !in.eof()) bytes.clear();
  return bytes;
}

// GET: the community's setups ("mine=1": the driver's own), filtered by car, track, text and game.
void listSetups(const HttpRequest& req, HttpResponse& res) {
  std::map<std::string, std::string> q;
  for (const char* k : {"car", "track", "q", "game"}) {
    if (std::string v = req.query(k); !v.empty()) q[k] = v;
  }
  std::string qs;
  for (auto& [k, v] : q) qs += (qs.empty() ? "?" : "&") + k + "=" + queryEscape(v);
  bool mine = req.query("mine") == "1";
  commReply r = commCall("GET", std::string(mine ? "/setups/mine" : "/setups") + qs, std::nullopt, mine);
  if (!r.ok) return jsonError(res, mine && r.error == "not registered" ? 400 : 502, r.error);
  comm::replyAsCame(res, r);
}

// Shares one setup of the game's setups folder, named by its path there ("key").
void shareSetup(const json& j, HttpResponse& res) {
  const communityHooks hooks = comm::hooks();
  std::string root = hooks.setupsRoot ? hooks.setupsRoot() : std::string();
  std::string key = foldText(j, "key");
  std::string path = safeSetupPath(root, key);
  if (path.empty()) return jsonError(res, 400, "unknown setup");
  std::string bytes = fileBytes(path);
  if (bytes.empty() || bytes.size() > kSetupMax) return jsonError(res, 400, "could not read the setup (max 400 KB)");
  std::string car = key.substr(0, key.find('/'));
  std::string name = foldText(j, "name");
  if (name.empty()) name = fs::path(key).stem().string();
  if (std::string err = ensureRegistered(); !err.empty()) return jsonError(res, 400, err);
  json body{{"carPath", car},
            {"car", hooks.carName ? hooks.carName(car) : car},
            {"track", cleanText(foldText(j, "track"), 80)},
            {"name", cleanSetupName(name)},
            {"notes", cleanText(foldText(j, "notes"), 1000)},
            {"data", base64Encode(bytes)},
            {"sha", hexLower(sha256(bytes))}};
  commReply r = commCall("POST", "/setups", body.dump(), true);
  if (!r.ok) return jsonError(res, 400, r.error);
  comm::replyAsCame(res, r);
}

// Downloads a shared setup and installs it when it matches its checksum.
void downloadSetup(const json& j, HttpResponse& res) {
  const std::string id = foldText(j, "id");
  if (!comm::validID(id)) return jsonError(res, 400, "bad id");
  commReply r = commCall("GET", "/setups/" + comm::pathEscape(id), std::nullopt, false);
  if (!r.ok) return jsonError(res, 502, r.error);
  json rec = json::parse(r.body, nullptr, false);
  if (!rec.is_object()) return jsonError(res, 400, "damaged setup");
  auto bytes = base64Decode(foldText(rec, "Data"));
  if (!bytes) return jsonError(res, 400, "damaged setup");
  // A download is installed only when it matches its checksum; one without a checksum is refused too.
  std::string sha = foldText(rec, "Sha");
  if (sha.empty() || sha != hexLower(sha256(*bytes))) {
    return jsonError(res, 400, "the download does not match its checksum");
  }
  const communityHooks hooks = comm::hooks();
  std::string err;
  std::string rel = installSetup(hooks.setupsRoot ? hooks.setupsRoot() : std::string(), foldText(rec, "CarPath"),
                                 foldText(rec, "Name"), foldText(rec, "Alias"), *bytes, err);
  if (!err.empty()) return jsonError(res, 400, err);
  writeJSON(res, json{{"installed", rel}});
}

// Withdraws one of the driver's shared setups.
void withdrawSetup(const json& j, HttpResponse& res) {
  const std::string id = foldText(j, "id");
  if (!comm::validID(id)) return jsonError(res, 400, "bad id");
  commReply r = commCall("DELETE", "/setups/" + comm::pathEscape(id), std::nullopt, true);
  if (!r.ok) return jsonError(res, 400, r.error);
  writeJSON(res, json{{"deleted", true}});
}

void handleSetups(const HttpRequest& req, HttpResponse& res) {
  if (req.method == "GET") return listSetups(req, res);
  if (req.method != "POST") return httpError(res, 405, "GET or POST");
  if (req.body.size() > kSetupsBody) return jsonError(res, 400, "the request is too large");
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return jsonError(res, 400, "bad request");
  const std::string action = foldText(j, "action");
  if (action == "share") return shareSetup(j, res);
  if (action == "install") return downloadSetup(j, res);
  if (action == "delete") return withdrawSetup(j, res);
  jsonError(res, 400, "unknown action");
}

}  // namespace

void comm::registerSetupRoutes(Router& r) { r.handle("/api/community/setups", handleSetups); }

}  // namespace vt
