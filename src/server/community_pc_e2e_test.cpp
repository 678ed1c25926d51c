// The program's community side against a real vantor-server: the settings saved through /api/community,
// clean demo laps shared under the chosen public name, the name check, setups shared and installed with
// their checksum (a download whose checksum does not match is refused), the community pages read through
// the program, and a track layout sent from the PC.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/server_e2e.h"

namespace vt::srv::e2e {
namespace {

using vt::test::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One copy of the program in engine mode; `prepare` may put files into its profile folder first.
struct pc {
  explicit pc(std::vector<std::string> extra, const std::function<void(const fs::path&)>& prepare = {}) {
    const fs::path profile = fs::path(home.config()) / "Vantor" / "profiles" / "p1";
    fs::create_directories(profile);
    if (prepare) prepare(profile);
    std::vector<std::string> args = {"-engine", "-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = test::Child::start(test::exePath(), args, home, {"DBUS_SESSION_BUS_ADDRESS="});
    std::string out = proc.readUntil("------------------------------------------------------------\n\n", 20000);
    size_t at = out.find("VANTOR_URL=http://localhost:");
    if (at == std::string::npos) throw std::runtime_error("the program did not start: " + out);
    base = "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + 28)));
    own = test::localCookie(out);
  }
  ~pc() {
    proc.kill(SIGTERM);
    if (proc.wait(10000) < 0) {
      proc.kill(SIGKILL);
      proc.wait(5000);
    }
  }
  reply api(const std::string& method, const std::string& path, const json& body = nullptr) const {
    ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.headers = own;
    req.headers.emplace_back("Content-Type", "application/json");
    if (!body.is_null()) req.body = body.dump();
    req.timeoutMs = 30000;
    ClientResponse r = httpDo(req);
    return reply{r.status, json::parse(r.body, nullptr, false), r.body};
  }
  fs::path setups() const { return fs::path(home.path) / "Documents" / "iRacing" / "setups"; }

  test::TempHome home;
  test::Child proc;
  std::string base;
  Headers own;
};

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CommunityFromThePC, DemoLapsSetupsAndLayoutsReachTheServer) {
  database d("sqlite");
  server s(d);
  // Sixteen times real speed still samples a lap densely enough to be clean (the only laps shared).
  pc a({"-demo", "-cloud-demo", "-demo-rate", "16"});
  const std::string url = "http://localhost:" + std::to_string(s.port);

  // A plain-http address of another host is refused; localhost is allowed.
  EXPECT_EQ(a.api("POST", "/api/community", {{"action", "save"}, {"url", "http://example.com"}}).status, 400);
  reply saved = a.api("POST", "/api/community",
                      {{"action", "save"}, {"url", url}, {"alias", "  Demo Racer\x01 "}, {"nameKind", "nick"},
                       {"shareTimes", true}, {"shareTraces", true}, {"shareMaps", true}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body["alias"], "Demo Racer");
  EXPECT_EQ(saved.body["server"], url);
  EXPECT_EQ(saved.body["asked"], true);
  // The settings are kept through secret storage: the file holds no plain members.
  const fs::path file = fs::path(a.home.config()) / "Vantor" / "profiles" / "p1" / "community.json";
  EXPECT_TRUE(fs::exists(file));

  // Clean demo laps are shared under the chosen name, with their trace.
  json laps;
  bool shared = eventually(
      [&] {
        laps = s.call("GET", "/community/laps?trackId=9001&carId=67&game=demo").body;
        return laps.is_object() && laps["laps"].size() == 1;
      },
      90s);
  ASSERT_TRUE(shared) << laps.dump() << "\n" << a.api("GET", "/api/community").raw;
  EXPECT_EQ(laps["laps"][0]["name"], "Demo Racer");
  EXPECT_EQ(laps["laps"][0]["hasTrace"], true);
  EXPECT_NEAR(laps["laps"][0]["time"].get<double>(), 98.6, 1.5);
  json st = a.api("GET", "/api/community").body;
  EXPECT_EQ(st["registered"], true);
  EXPECT_GE(st["shared"].get<int>(), 1);
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(fileText(file).find("Demo Racer"), std::string::npos) << "community.json is sealed";

  // The same pages read through the program; an id with a dot is refused before any request.
  reply through = a.api("GET", "/api/community/laps?trackId=9001&carId=67&game=demo");
  EXPECT_EQ(through.status, 200);
  EXPECT_EQ(through.body["laps"].size(), 1u);
  reply badID = a.api("GET", "/api/community/laps?id=a.b");
  EXPECT_EQ(badID.status, 400);
  EXPECT_EQ(badID.raw.substr(0, 6), "bad id");
  EXPECT_EQ(a.api("GET", "/api/community/combos?game=demo").body["combos"][0]["laps"], 1);

  // The name check: the own name is free for oneself, taken for another driver.
  EXPECT_EQ(a.api("POST", "/api/community", {{"action", "nameCheck"}, {"guest", "demo racer"}}).body["free"], true);
  reply other = s.call("POST", "/community/register", {{"alias", "Someone"}});
  EXPECT_EQ(s.call("POST", "/community/name-check", {{"name", "demo racer"}}, other.body["token"]).body["taken"], true);

  // A setup shared from the setups folder and installed back into "Vantor Community".
  const fs::path car = a.setups() / "mx5 mx52016";
  fs::create_directories(car);
  const std::string bytes = std::string("CarSetup\0\x01\x02", 11) + std::string(5000, 'z');
  std::ofstream(car / "Quali Spa.sto", std::ios::binary) << bytes;
  EXPECT_EQ(a.api("POST", "/api/community/setups", {{"action", "share"}, {"key", "../secret.sto"}}).body["error"],
            "unknown setup");
  reply sh = a.api("POST", "/api/community/setups",
                   {{"action", "share"}, {"key", "mx5 mx52016/Quali Spa.sto"}, {"track", "Spa"}, {"notes", "safe"}});
  ASSERT_EQ(sh.status, 200) << sh.raw;
  const std::string id = sh.body["id"];
  reply listed = a.api("GET", "/api/community/setups?car=mx5%20mx52016");
  ASSERT_EQ(listed.body["setups"].size(), 1u) << listed.raw;
  EXPECT_EQ(listed.body["setups"][0]["alias"], "Demo Racer");

  reply inst = a.api("POST", "/api/community/setups", {{"action", "install"}, {"id", id}});
  ASSERT_EQ(inst.status, 200) << inst.raw;
  EXPECT_EQ(inst.body["installed"], "mx5 mx52016/Vantor Community/Quali Spa (Demo Racer).sto");
  EXPECT_EQ(fileText(a.setups() / inst.body["installed"].get<std::string>()), bytes);
  EXPECT_EQ(a.api("POST", "/api/community/setups", {{"action", "install"}, {"id", id}}).body["installed"],
            inst.body["installed"])
      << "the same setup twice is one file";
  EXPECT_EQ(a.api("POST", "/api/community/setups", {{"action", "install"}, {"id", "x.y"}}).body["error"], "bad id");

  // A download whose checksum does not match, or that has none, is refused and writes nothing.
  for (const std::string& sha : {std::string(64, '0'), std::string()}) {
    {
      auto db = d.open();
      Lease c = db->acquire();
      c->exec("UPDATE comm_setups SET sha = ?, name = ? WHERE id = ?", {sha, std::string("Tampered"), id});
    }
    reply refused = a.api("POST", "/api/community/setups", {{"action", "install"}, {"id", id}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["error"], "the download does not match its checksum");
    EXPECT_FALSE(fs::exists(car / "Vantor Community" / "Tampered (Demo Racer).sto"));
  }

  // A track layout sent from this PC, then read back through the program.
  json x = json::array(), y = json::array();
  for (int i = 0; i < 200; ++i) {
    x.push_back(i);
    y.push_back(i * 2);
  }
  reply sent = a.api("POST", "/api/trackmap", {{"trackId", 9001}, {"track", "Demo"}, {"time", 98.0}, {"n", 200},
                                               {"x", x}, {"y", y}, {"clean", true}});
  EXPECT_EQ(sent.body["sending"], true) << sent.raw;
  ASSERT_TRUE(eventually([&] { return a.api("GET", "/api/trackmap?trackId=9001").status == 200; }, 10s));
  EXPECT_EQ(a.api("GET", "/api/trackmap?trackId=9001").body["x"].size(), 200u);
  EXPECT_EQ(a.api("GET", "/api/trackmap?trackId=0").status, 400);

  // Everything shared is deleted on request; the registration is forgotten.
  reply gone = a.api("POST", "/api/community", {{"action", "deleteAll"}});
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.body["registered"], false);
  EXPECT_EQ(gone.body["shareTimes"], false);
  EXPECT_EQ(s.call("GET", "/community/laps?trackId=9001&carId=67&game=demo").body["laps"].size(), 0u);
}

// Race reports: a finished demo race is shared and another account reads it; with DeleteAfter "now" it
// leaves this PC once the server holds it, while an old report that never reached the server stays.
TEST(CommunityFromThePC, RaceReportsSharedAndOnlyConfirmedOnesRemoved) {
  database d("sqlite");
  server s(d);
  pc a({"-demo", "-cloud-demo", "-demo-rate", "40", "-demo-laps", "2"}, [](const fs::path& profile) {
    std::ofstream(profile / "races.json") << R"([{"id":"kept-1","when":1000,"track":"Old Track","trackId":5,"finish":3}])";
  });
  const std::string url = "http://localhost:" + std::to_string(s.port);
  reply saved = a.api("POST", "/api/community",
                      {{"action", "save"}, {"url", url}, {"alias", "Report Racer"}, {"nameKind", "nick"},
                       {"shareReports", true}, {"deleteAfter", "now"}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body["deleteAfter"], "now");

  json list;
  ASSERT_TRUE(eventually(
      [&] {
        list = s.call("GET", "/community/reports?game=demo").body;
        return list.is_object() && list["reports"].size() == 1;
      },
      150s))
      << list.dump() << "\n" << a.api("GET", "/api/community").raw;
  EXPECT_EQ(list["reports"][0]["name"], "Report Racer");
  reply other = s.call("POST", "/community/register", {{"alias", "Reader"}});
  reply one = s.call("GET", "/community/reports/" + list["reports"][0]["id"].get<std::string>(), nullptr,
                     other.body["token"]);
  ASSERT_EQ(one.status, 200);
  EXPECT_TRUE(one.body["report"]["laps"].is_array());

  // The shared report leaves this PC; the one the server never had stays.
  json races;
  EXPECT_TRUE(eventually(
      [&] {
        races = a.api("GET", "/api/races").body["races"];
        return races.size() == 1;
      },
      20s))
      << races.dump();
  ASSERT_EQ(races.size(), 1u);
  EXPECT_EQ(races[0]["id"], "kept-1");
}

}  // namespace
}  // namespace vt::srv::e2e
