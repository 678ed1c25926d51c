// The request guard runs on every request: its cost for the usual callers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "access/guard.h"
#include "access/pairing.h"
#include "access/share.h"
#include "access/tickets.h"
#include "core/router.h"

namespace {

using namespace vt;

HttpRequest make(const std::string& remote, const std::string& path, Headers headers) {
  HttpRequest r;
  r.method = "GET";
  r.target = r.path = path;
  r.remoteAddr = remote;
  headers.emplace_back("Host", "192.168.1.5:8484");
  r.headers = std::move(headers);
  return r;
}

struct Setup {
  Handler next = [](const HttpRequest&, HttpResponse& res) { res.body = "ok"; };
  std::string devToken, dir;
  ~Setup() { std::filesystem::remove_all(dir); }
  Setup() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantor-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setShareKey("0123456789abcdef01234567");
    Router r;
    registerPairingRoutes(r);
    HttpRequest pair = make("192.168.1.20:1", "/api/pair", {});
    pair.method = "POST";
    pair.body = nlohmann::json{{"pin", currentPIN()}}.dump();
    HttpResponse res;
    r.serve(pair, res);
    std::smatch m;
    std::string c = res.header("Set-Cookie");
    if (std::regex_search(c, m, std::regex("gn_dev=([0-9a-f]+)"))) devToken = m[1];
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void run(benchmark::State& state, const HttpRequest& req) {
  for (auto _ : state) {
    HttpResponse res;
    guard(req, res, setup().next);
    benchmark::DoNotOptimize(res);
  }
}

void BM_GuardOwnWindow(benchmark::State& state) {
  run(state, make("127.0.0.1:5000", "/api/now", {{"Cookie", "gn_lt=" + localCookieValue()}}));
}
void BM_GuardPairedPhone(benchmark::State& state) {
  run(state, make("192.168.1.20:5000", "/api/now", {{"Cookie", "gn_dev=" + setup().devToken}}));
}
void BM_GuardEngineer(benchmark::State& state) {
  run(state, make("127.0.0.1:5000", "/api/session",
                  {{"Cf-Connecting-Ip", "203.0.113.5"}, {"Cookie", "gn_k=0123456789abcdef01234567"}}));
}
void BM_HostAllowedDottedName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hostAllowed("somebody.example.com:8484"));
}

BENCHMARK(BM_GuardOwnWindow);
BENCHMARK(BM_GuardPairedPhone);
BENCHMARK(BM_GuardEngineer);
BENCHMARK(BM_HostAllowedDottedName);

}  // namespace
