#include "online/service.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/embedded.h"
#include "core/http_client.h"
#include "core/http.h"
#include "core/log.h"
#include "core/profiles.h"
#include "online/account.h"
#include "core/secrets.h"

#ifndef VANTOR_SERVICE_URL
#define VANTOR_SERVICE_URL ""
#endif

namespace vt {

using json = nlohmann::json;

namespace {

constexpr long kTimeoutMs = 25000;
constexpr size_t kMaxReply = size_t(16) << 20;

std::mutex gMu;
std::function<std::string()> gCommunityURL;
std::function<std::string()> gCommunityToken;
std::string gFileURL;  // the "url" of the active profile's "community.json", read when the stores load

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string withoutSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

const std::string& embeddedURL() {
  static const std::string url = [] {
    const EmbeddedFile* f = findEmbedded("server.json");
    if (!f) return std::string();
    json j = json::parse(std::string_view(f->data, f->size), nullptr, false);
    if (!j.is_object()) return std::string();
    auto it = j.find("url");
    return it != j.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
  }();
  return url;
}

}  // namespace

std::string defaultServiceURL() {
  std::string built = trim(VANTOR_SERVICE_URL);
  if (!built.empty()) return withoutSlash(built);
  return withoutSlash(embeddedURL());
}

std::string commBase() {
  std::function<std::string()> source;
  std::string fileURL;
  {
    std::lock_guard lock(gMu);
    source = gCommunityURL;
    fileURL = gFileURL;
  }
  std::string url = trim(source ? source() : fileURL);
  if (url.empty()) url = trim(VANTOR_SERVICE_URL);
  if (url.empty()) url = embeddedURL();
  return withoutSlash(url);
}

void setCommunityURLSource(std::function<std::string()> fn) {
  std::lock_guard lock(gMu);
  gCommunityURL = std::move(fn);
}

void loadServiceSettings() {
  std::string url;
  if (auto text = readSecret((std::filesystem::path(activeDir()) / "community.json").string())) {
    json j = json::parse(*text, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("url"); it != j.end() && it->is_string()) url = trim(it->get<std::string>());
    }
  }
  std::lock_guard lock(gMu);
  gFileURL = url;
}

void setCommunityTokenSource(std::function<std::string()> fn) {
  std::lock_guard lock(gMu);
  gCommunityToken = std::move(fn);
}

std::string commToken() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(gMu);
    source = gCommunityToken;
  }
  if (source) return source();
  return accountSnapshot().token;
}

commReply commRequest(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                      std::string_view token) {
  commReply out;
  std::string base = commBase();
  if (base.empty()) {
    out.error = "the community server is not set up yet";
    return out;
  }
  ClientRequest req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  req.headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (body) req.body = *body;
  req.timeoutMs = kTimeoutMs;
  req.maxBody = kMaxReply;
  ClientResponse r = httpDo(req);
  if (!r.ok()) {
    out.error = "could not reach the Vantor server: " + r.error;
    return out;
  }
  out.status = r.status;
  if (r.status < 300) {
    out.ok = true;
    out.body = std::move(r.body);
    return out;
  }
  json j = json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("error"); it != j.end() && it->is_string()) out.error = it->get<std::string>();
  }
  if (out.error.empty()) out.error = strf("the server answered HTTP %d", r.status);
  return out;
}

commReply commCall(std::string_view method, std::string_view path, const std::optional<std::string>& body, bool auth) {
  std::string token;
  if (auth) {
    token = commToken();
    if (token.empty()) {
      commReply r;
      r.error = "not registered";
      return r;
    }
  }
  return commRequest(method, "/community" + std::string(path), body, token);
}

commReply vtCall(std::string_view method, std::string_view path, const std::optional<std::string>& body) {
  loadVT();
  std::string token;
  {
    std::lock_guard lock(accountMu());
    token = accountLocked().token;
  }
  commReply r = commRequest(method, "/account" + std::string(path), body, token);
  // A 401 means the server no longer knows the session (it expired, was ended from another device, or the
  // account was deleted): this PC is then signed out. A refused password or code is no such answer.
  if (r.status == 401) {
    const std::string why = toLower(r.error);
    if (why.find("password") == std::string::npos && why.find("code") == std::string::npos) endRefusedSession(token);
  }
  return r;
}

const json* foldMember(const json& j, std::string_view name) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(name); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (equalsFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

std::string foldText(const json& j, std::string_view name) {
  const json* m = foldMember(j, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

bool foldBool(const json& j, std::string_view name, bool fallback) {
  const json* m = foldMember(j, name);
  return m && m->is_boolean() ? m->get<bool>() : fallback;
}

std::optional<bool> foldOptBool(const json& j, std::string_view name) {
  const json* m = foldMember(j, name);
  if (m && m->is_boolean()) return m->get<bool>();
  return std::nullopt;
}

long long foldInt(const json& j, std::string_view name, long long fallback) {
  const json* m = foldMember(j, name);
  if (m && m->is_number_integer()) return m->get<long long>();
  if (m && m->is_number_float()) return static_cast<long long>(m->get<double>());
  return fallback;
}

}  // namespace vt
