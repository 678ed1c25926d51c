// Lap upload end to end: the program on the demo race, its own lap store set up at an address where a
// proxy or the wrong service answers. Laps wait in the outbox whatever such an answer says, the status
// shows why, "forget" does not throw them away unasked, and once the store answers they all arrive. An
// item that the product's server refuses for good leaves the outbox, and the rest arrive behind it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "testutil.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

json parsed(const ClientResponse& r) { return json::parse(r.body, nullptr, false); }

// One vantor-server process on loopback with its own SQLite folder.
struct vantorServer {
  vantorServer() {
    proc = Child::start(VANTOR_SERVER_EXE, {"-data", home.path + "/db", "-listen", "127.0.0.1:0", "-quiet"}, home);
    std::string out = proc.readUntil("\"msg\":\"listening\"", 20000);
    size_t p = out.find("\"port\":");
    if (p == std::string::npos) throw std::runtime_error("vantor-server did not start: " + out);
    base = "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(p + 7)));
  }
  ~vantorServer() {
    proc.kill(SIGTERM);
    if (proc.wait(20000) < 0) proc.kill(SIGKILL);
  }
  TempHome home;
  Child proc;
  std::string base;
};

// The program in engine mode on a fast demo race whose laps go to the lap store (with `demoLaps`), its
// profile prepared by `prepare` before it starts.
struct pc {
  explicit pc(bool demoLaps = true, const std::function<void(const fs::path&)>& prepare = nullptr) {
    fs::create_directories(profile());
    if (prepare) prepare(profile());
    std::vector<std::string> args{"-engine", "-demo", "-demo-rate", "30", "-port", "0"};
    if (demoLaps) args.push_back("-cloud-demo");
    proc = Child::start(exePath(), args, home, {"DBUS_SESSION_BUS_ADDRESS="});
    std::string out = proc.readUntil("------------------------------------------------------------\n\n", 20000);
    size_t at = out.find("VANTOR_URL=http://localhost:");
    if (at == std::string::npos) throw std::runtime_error("the program did not start: " + out);
    base = "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + 28)));
    own = localCookie(out);
  }
  ~pc() {
    proc.kill(SIGTERM);
    if (proc.wait(10000) < 0) proc.kill(SIGKILL);
  }
  ClientResponse call(const json& body) const {
    Headers h = own;
    h.emplace_back("Content-Type", "application/json");
    return post(base + "/api/cloud", body.dump(), h);
  }
  json status() const { return parsed(get(base + "/api/cloud", own)); }
  json account(const json& body) const {
    Headers h = own;
    h.emplace_back("Content-Type", "application/json");
    return parsed(post(base + "/api/sync", body.dump(), h));
  }
  fs::path profile() const { return fs::path(home.config()) / "Vantor" / "profiles" / "p1"; }
  fs::path outbox() const { return profile() / "cloud-outbox.json"; }
  TempHome home;
  Child proc;
  std::string base;
  Headers own;
};

// The lap identifiers of an upload body.
std::set<std::string> lapIds(const std::string& body) {
  std::set<std::string> out;
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& l : j.value("laps", json::array())) out.insert(l.value("id", ""));
  return out;
}

TEST(CloudEndToEnd, LapsWaitBehindAProxyOrAWrongAddressAndArriveOnceTheStoreAnswers) {
  // What answers at the address: a proxy with a body limit, a service without a lap store, the store.
  std::atomic<int> mode{413};
  std::mutex mu;
  std::set<std::string> refused, accepted;
  fakeService store([&](const fakeRequest& r) {
    if (r.path != "/api/upload") return fakeReply::json(404, R"({"error":"not found"})");
    std::lock_guard l(mu);
    if (mode == 413) {
      for (const auto& id : lapIds(r.body)) refused.insert(id);
      return fakeReply::html(413, "<html><head><title>413 Request Entity Too Large</title></head><body><center>"
                                  "<h1>413 Request Entity Too Large</h1></center><hr><center>nginx</center></body></html>");
    }
    if (mode == 404) {
      for (const auto& id : lapIds(r.body)) refused.insert(id);
      return fakeReply::json(404, R"({"error":"not found"})");
    }
    for (const auto& id : lapIds(r.body)) accepted.insert(id);
    return fakeReply::json(200, R"({"ok":true})");
  });
  auto refusedLaps = [&] {
    std::lock_guard l(mu);
    return static_cast<int>(refused.size());
  };
  pc a;
  const json setup{{"action", "save"}, {"url", store.base()}, {"key", "team-key"}, {"enabled", true}};
  ASSERT_EQ(a.call(setup).status, 200);

  // The proxy refuses: the laps wait and the status says so.
  ASSERT_TRUE(eventually([&] { return store.count("/api/upload") >= 1 && a.status().value("waiting", 0) >= 1; }, 90s))
      << a.status().dump();
  EXPECT_EQ(a.status().value("error", ""), "HTTP 413");
  EXPECT_GE(a.status().value("waiting", 0), refusedLaps()) << "every refused lap still waits";
  EXPECT_TRUE(fs::exists(a.outbox()));

  // Another address, where a service without a lap store answers "not found": the same.
  {
    std::lock_guard l(mu);
    mode = 404;
  }
  const size_t asked = store.count("/api/upload");
  ASSERT_EQ(a.call(setup).status, 200);  // saving asks again at once
  ASSERT_TRUE(eventually([&] { return store.count("/api/upload") > asked && a.status().value("error", "") == "not found"; }, 30s))
      << a.status().dump();
  const int waiting = a.status().value("waiting", 0);
  EXPECT_GE(waiting, refusedLaps()) << "every refused lap still waits";

  // Forgetting the store would lose them: the program asks first, and keeps everything.
  ClientResponse r = a.call({{"action", "forget"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_GE(parsed(r).value("unsent", 0), waiting);
  EXPECT_FALSE(parsed(r).value("error", "").empty());
  EXPECT_EQ(a.status().value("url", ""), store.base());
  EXPECT_TRUE(fs::exists(a.outbox()));

  // The store answers: every lap refused before arrives.
  {
    std::lock_guard l(mu);
    mode = 200;
  }
  ASSERT_EQ(a.call(setup).status, 200);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard l(mu);
        for (const auto& id : refused) {
          if (!accepted.count(id)) return false;
        }
        return !accepted.empty();
      },
      30s))
      << a.status().dump();
  EXPECT_EQ(a.status().value("error", "x"), "");
  EXPECT_GE(a.status().value("sent", 0), static_cast<int>(refused.size()));
}

// The product's server refuses an item for good by naming it: that item goes, the next one is stored.
TEST(CloudEndToEnd, AnItemTheServerRefusesForGoodLeavesAndTheNextArrives) {
  vantorServer server;
  pc a(false, [&](const fs::path& profile) {
    std::ofstream(profile / "community.json") << json{{"url", server.base}}.dump();
    json bad{{"session", {{"id", "bad-session"}, {"started", 1700000000000}, {"track", "Test Ring"}}},
             {"laps", {{{"id", "bad/lap"}, {"n", 1}, {"time", 91.5}, {"valid", true}}}}};
    json good{{"session", {{"id", "good-session"}, {"started", 1700000100000}, {"track", "Test Ring"}}},
              {"laps", {{{"id", "good-session-1"}, {"n", 1}, {"time", 90.25}, {"valid", true}}}}};
    std::ofstream(profile / "cloud-outbox.json") << json::array({bad, good}).dump();
  });
  EXPECT_EQ(a.status().value("waiting", 0), 2);
  json st = a.account({{"action", "register"}, {"email", "outbox@example.com"}, {"password", "long enough password"}, {"nick", "Box"}});
  ASSERT_EQ(st.value("signedIn", false), true) << st.dump();
  a.account({{"action", "laps"}, {"on", true}});  // wakes the uploader

  ASSERT_TRUE(eventually([&] { return a.status().value("waiting", -1) == 0; }, 30s)) << a.status().dump();
  const std::string token = parsed(get(a.base + "/api/sync?embed=1", a.own)).value("token", "");
  ClientRequest req;
  req.method = "GET";
  req.url = server.base + "/api/sessions";
  req.headers = {{"Authorization", "Bearer " + token}};
  json sessions = parsed(httpDo(req));
  ASSERT_EQ(sessions["sessions"].size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions["sessions"][0]["id"], "good-session");
  EXPECT_EQ(a.status().value("sent", 0), 1);
  EXPECT_EQ(a.status().value("error", "x"), "");
}

}  // namespace
}  // namespace vt::test
