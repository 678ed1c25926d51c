// Costs of the product account: the key derivation a sign-in, registration or password change waits
// for, and the sync of a 5 MB bundle end to end (bundle, gzip, seal, upload to a real vantor-server on
// loopback; and back: download, open, unpack, write the files).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "core/profiles.h"
#include "online/account.h"
#include "online/service.h"
#include "online/sync.h"
#include "online/vtcrypto.h"
#include "platform/keystore.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace vt;

void BM_DeriveKeys(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(deriveKeys("driver@example.com", "correct horse battery"));
}
BENCHMARK(BM_DeriveKeys)->Unit(benchmark::kMillisecond)->Iterations(5);

// Journals that look like the real ones: race reports and a track book full of numbers and names.
std::string journal(size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> lap(85, 110);
  json races = json::array();
  while (true) {
    json r{{"when", 1700000000000LL + static_cast<long long>(rng() % 100000000)},
           {"track", "Okayama International Circuit"},
           {"car", "Global Mazda MX-5 Cup"},
           {"laps", json::array()}};
    for (int i = 0; i < 20; ++i) r["laps"].push_back({{"n", i + 1}, {"time", lap(rng)}, {"pos", 1 + rng() % 20}, {"inc", rng() % 5}});
    races.push_back(r);
    if ((races.size() & 63) == 0) {
      std::string text = races.dump(1);
      if (text.size() >= bytes) return text;
    }
  }
}

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A vantor-server beside this benchmark's executable, a signed-in account and a 5 MB profile.
struct syncRig {
  pid_t pid = -1;
  std::string home, base;
  size_t bundleBytes = 0;
  bool ok = false;

  syncRig() {
    std::string exe = (fs::path(platform::executablePath()).parent_path() / "vantor-server").string();
    if (const char* e = std::getenv("VANTOR_SERVER_EXE")) exe = e;
    char tmpl[] = "/tmp/vantor-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    platform::forgetProtectionKeys();
    initProfiles();

    int port = freePort();
    base = "http://127.0.0.1:" + std::to_string(port);
    std::string data = home + "/server", listen = "127.0.0.1:" + std::to_string(port);
    pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), "-data", data.c_str(), "-listen", listen.c_str(), "-quiet", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      ClientRequest req;
      req.url = base + "/health";
      if (httpDo(req).status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    setCommunityURLSource([b = base] { return b; });

    // Registration as the account routes do it.
    derivedKeys k = deriveKeys("bench@example.com", "correct horse battery");
    std::string key = randomBytes(32);
    ClientRequest req;
    req.method = "POST";
    req.url = base + "/account/register";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json{{"email", "bench@example.com"}, {"auth", k.auth}, {"wrappedKey", sealAES(k.wrap, key)},
                    {"display", "Bench"}, {"nameKind", "nick"}, {"device", "bench"}, {"lang", "en"}}
                   .dump();
    ClientResponse r = httpDo(req);
    if (r.status != 200 || !vtSignedIn("bench@example.com", k.wrap, key, json::parse(r.body)).empty()) return;

    const fs::path dir = activeDir();
    fs::create_directories(dir);
    std::ofstream(dir / "races.json") << journal(3'500'000, 1);
    std::ofstream(dir / "trackbook.json") << journal(1'000'000, 2);
    std::ofstream(dir / "notes.json") << journal(500'000, 3);
    bundleBytes = 0;
    for (const auto& name : syncFileNames()) {
      std::error_code ec;
      auto n = fs::file_size(dir / name, ec);
      if (!ec) bundleBytes += n;
    }
    ok = true;
  }
  ~syncRig() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

syncRig& rig() {
  static syncRig r;
  return r;
}

void BM_SyncPush5MB(benchmark::State& state) {
  if (!rig().ok) return state.SkipWithError("no vantor-server");
  for (auto _ : state) {
    std::lock_guard lock(syncMu());
    std::string err = syncPush(true);
    if (!err.empty()) return state.SkipWithError(err.c_str());
  }
  state.counters["bundleMB"] = static_cast<double>(rig().bundleBytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rig().bundleBytes));
}
BENCHMARK(BM_SyncPush5MB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SyncPull5MB(benchmark::State& state) {
  if (!rig().ok) return state.SkipWithError("no vantor-server");
  for (auto _ : state) {
    std::lock_guard lock(syncMu());
    std::string err = syncPull();
    if (!err.empty()) return state.SkipWithError(err.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rig().bundleBytes));
}
BENCHMARK(BM_SyncPull5MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// The PC's own share of a push: bundle, gzip and seal, without the network.
void BM_SealBundle5MB(benchmark::State& state) {
  if (!rig().ok) return state.SkipWithError("no profile");
  std::string key(32, 'k');
  size_t sealed = 0;
  for (auto _ : state) {
    syncBundleT b = syncBundle();
    std::string blob = sealAES(key, gz(b.bytes));
    sealed = blob.size();
    benchmark::DoNotOptimize(blob);
  }
  state.counters["blobMB"] = static_cast<double>(sealed) / 1e6;
}
BENCHMARK(BM_SealBundle5MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
