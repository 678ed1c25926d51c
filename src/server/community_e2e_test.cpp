// The community endpoints of a real server: registrations and account tokens, best laps per car and track,
// the name check, setups with their checksum, track layouts, shared race reports, the season catalogue and
// the administrators' removals; malformed bodies are refused and change nothing.
#include "server/server_e2e.h"

namespace vt::srv::e2e {
namespace {

using CommunityE2E = onBackends;

std::string commToken(const server& s, const std::string& alias) {
  reply r = s.call("POST", "/community/register", {{"alias", alias}});
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_FALSE(r.body.value("id", "").empty());
  return r.body.value("token", "");
}

json lap(double time, bool trace = false) {
  json j{{"carId", 67}, {"car", "Global Mazda MX-5 Cup"}, {"trackId", 9001}, {"track", "Demo Circuit"},
         {"time", time}, {"sectors", {30.1, 35.2, 33.3}}, {"anon", false}, {"game", "iracing"}};
  if (trace) j["trace"] = {{"bin", 5}, {"d", json::array({json::array({40.5, 1, 0, 3, 0.01, 0.0})})}};
  return j;
}

json layout(double time, int n = 120) {
  json x = json::array(), y = json::array();
  for (int i = 0; i < n; ++i) {
    x.push_back(i * 1.5);
    y.push_back(i * -0.5);
  }
  return json{{"game", "iracing"}, {"clean", true}, {"trackId", 163}, {"track", "Spa"}, {"time", time},
              {"n", n}, {"len", 7004.0}, {"x", x}, {"y", y}};
}

TEST_P(CommunityE2E, SharedContentIsKeptAndReadBack) {
  server s(db());
  // The first account administers the server; a second is an ordinary driver.
  account admin = registerAccount(s, "admin@example.com", "pw", "Boss");
  account other = registerAccount(s, "other@example.com", "pw", "Other Driver");
  std::string nick = commToken(s, "Quick Nick");

  // Best laps: the faster lap replaces the slower one; a slower lap only brings a missing trace.
  EXPECT_EQ(s.call("POST", "/community/laps", lap(99.5), nick).body["best"], true);
  EXPECT_EQ(s.call("POST", "/community/laps", lap(99.7), nick).body["best"], false);
  reply withTrace = s.call("POST", "/community/laps", lap(99.9, true), nick);
  EXPECT_EQ(withTrace.body["trace"], true) << withTrace.raw;
  EXPECT_EQ(s.call("POST", "/community/laps", lap(98.25), nick).body["best"], true);
  json guestLap = lap(101.0);
  guestLap["guest"] = "Friday Guest";
  ASSERT_EQ(s.call("POST", "/community/laps", guestLap, nick).status, 200);
  json anonLap = lap(100.0);
  anonLap["anon"] = true;
  ASSERT_EQ(s.call("POST", "/community/laps", anonLap, other.token).status, 200) << "an account token shares too";

  reply board = s.call("GET", "/community/laps?trackId=9001&carId=67&game=iracing");
  ASSERT_EQ(board.status, 200) << board.raw;
  ASSERT_EQ(board.body["laps"].size(), 3u);
  EXPECT_EQ(board.body["laps"][0]["name"], "Quick Nick");
  EXPECT_DOUBLE_EQ(board.body["laps"][0]["time"].get<double>(), 98.25);
  EXPECT_EQ(board.body["laps"][1]["name"], "Anonymous");
  EXPECT_EQ(board.body["laps"][2]["name"], "Friday Guest");
  EXPECT_EQ(s.call("GET", "/community/laps?game=acc").body["laps"].size(), 0u);
  reply combos = s.call("GET", "/community/combos?game=iracing");
  ASSERT_EQ(combos.body["combos"].size(), 1u);
  EXPECT_EQ(combos.body["combos"][0]["laps"], 3);

  // Renaming renames the shared laps.
  ASSERT_EQ(s.call("POST", "/community/me", {{"alias", "Renamed Nick"}}, nick).status, 200);
  EXPECT_EQ(s.call("GET", "/community/laps?trackId=9001&carId=67").body["laps"][0]["name"], "Renamed Nick");

  // The name check: taken by another driver (any letter case), free for a new name and for oneself.
  EXPECT_EQ(s.call("POST", "/community/name-check", {{"name", "renamed NICK"}}, other.token).body["taken"], true);
  EXPECT_EQ(s.call("POST", "/community/name-check", {{"name", "Renamed Nick"}}, nick).body["free"], true);
  EXPECT_EQ(s.call("POST", "/community/name-check", {{"name", "Nobody Yet"}}).body["free"], true);
  EXPECT_EQ(s.call("POST", "/community/name-check", {{"name", "Other Driver"}}).body["taken"], true);

  // Setups: the server keeps the checksum of the bytes and refuses a body whose checksum differs.
  std::string file = "setup bytes \x01\x02 of a real file";
  json setup{{"carPath", "mx5 mx52016"}, {"car", "MX-5"}, {"track", "Spa"}, {"name", "Quali"},
             {"notes", "low fuel"}, {"data", base64(file)}, {"sha", sha256Hex(file)}};
  reply shared = s.call("POST", "/community/setups", setup, nick);
  ASSERT_EQ(shared.status, 200) << shared.raw;
  std::string setupID = shared.body["id"];
  json bad = setup;
  bad["sha"] = std::string(64, 'a');
  EXPECT_EQ(s.call("POST", "/community/setups", bad, nick).status, 400);
  bad = setup;
  bad["carPath"] = "../etc";
  EXPECT_EQ(s.call("POST", "/community/setups", bad, nick).status, 400);
  reply list = s.call("GET", "/community/setups?car=mx5%20mx52016&q=quali");
  ASSERT_EQ(list.body["setups"].size(), 1u) << list.raw;
  EXPECT_FALSE(list.body["setups"][0].contains("data")) << "lists carry no files";
  reply one = s.call("GET", "/community/setups/" + setupID);
  EXPECT_EQ(one.body["data"], base64(file));
  EXPECT_EQ(one.body["sha"], sha256Hex(file));
  EXPECT_EQ(one.body["alias"], "Renamed Nick");
  EXPECT_EQ(s.call("GET", "/community/setups/mine", nullptr, nick).body["setups"].size(), 1u);
  EXPECT_EQ(s.call("GET", "/community/setups/mine", nullptr, other.token).body["setups"].size(), 0u);
  EXPECT_EQ(s.call("DELETE", "/community/setups/" + setupID, nullptr, other.token).status, 404)
      << "another driver's setup is not his to delete";

  // Track layouts: the fastest lap's layout is kept.
  EXPECT_EQ(s.call("GET", "/community/trackmaps?trackId=163").status, 404);
  EXPECT_EQ(s.call("POST", "/community/trackmaps", layout(90.1), nick).body["stored"], true);
  EXPECT_EQ(s.call("POST", "/community/trackmaps", layout(90.4), other.token).body["stored"], false);
  EXPECT_EQ(s.call("POST", "/community/trackmaps", layout(89.8, 150), other.token).body["stored"], true);
  reply map = s.call("GET", "/community/trackmaps?trackId=163&game=iracing");
  EXPECT_DOUBLE_EQ(map.body["time"].get<double>(), 89.8);
  EXPECT_EQ(map.body["x"].size(), 150u);
  EXPECT_EQ(s.call("POST", "/community/trackmaps", layout(80, 99), nick).status, 400) << "too few points";

  // A race report shared by one driver is seen by another.
  json report{{"when", 1700000000000LL}, {"track", "Spa"}, {"car", "MX-5"},
              {"laps", json::array({{{"n", 1}, {"cut", true}}})}};
  reply rep = s.call("POST", "/community/reports", {{"report", report}}, other.token);
  ASSERT_EQ(rep.status, 200) << rep.raw;
  reply reps = s.call("GET", "/community/reports", nullptr, nick);
  ASSERT_EQ(reps.body["reports"].size(), 1u);
  EXPECT_EQ(reps.body["reports"][0]["name"], "Other Driver");
  std::string repID = rep.body["id"];
  EXPECT_EQ(s.call("GET", "/community/reports/" + repID).body["report"]["track"], "Spa");

  // The season: only an administrator publishes; everyone reads.
  json season{{"seasons", json::array({{{"season_id", 5001}}})}, {"tracks", nullptr}};
  reply refused = s.call("POST", "/community/season", {{"season", season}}, other.token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.error().find("cannot publish"), std::string::npos);
  ASSERT_EQ(s.call("POST", "/community/season", {{"season", season}}, admin.token).status, 200);
  EXPECT_EQ(s.call("GET", "/community/season").body["season"]["seasons"][0]["season_id"], 5001);

  // Administrators remove content; others may not.
  EXPECT_EQ(s.call("DELETE", "/community/admin/reports/" + repID, nullptr, nick).status, 403);
  EXPECT_EQ(s.call("POST", "/community/admin/reports/" + repID + "/uncut", nullptr, admin.token).status, 200);
  EXPECT_FALSE(s.call("GET", "/community/reports/" + repID).body["report"]["laps"][0].contains("cut"));
  EXPECT_EQ(s.call("DELETE", "/community/admin/trackmaps/163?game=iracing", nullptr, admin.token).status, 200);
  EXPECT_EQ(s.call("GET", "/community/trackmaps?trackId=163").status, 404);
  EXPECT_EQ(s.call("DELETE", "/community/admin/setups/" + setupID, nullptr, admin.token).status, 200);
  EXPECT_EQ(s.call("GET", "/community/setups/" + setupID).status, 404);

  // Deleting one's community data removes the registration and its laps.
  EXPECT_EQ(s.call("DELETE", "/community/me", nullptr, nick).status, 200);
  EXPECT_EQ(s.call("DELETE", "/community/me", nullptr, nick).error(), "not registered");
  EXPECT_EQ(s.call("GET", "/community/laps?trackId=9001&carId=67").body["laps"].size(), 1u);
}

TEST_P(CommunityE2E, MalformedBodiesAreRefusedAndChangeNothing) {
  server s(db());
  std::string nick = commToken(s, "Nick");
  ASSERT_EQ(s.call("POST", "/community/laps", lap(99.0), nick).status, 200);
  auto counts = [&] {
    auto d = db().open();
    Lease c = d->acquire();
    std::string out;
    for (const char* t : {"comm_users", "comm_laps", "comm_setups", "comm_trackmaps", "comm_reports", "comm_season"}) {
      out += std::to_string(c->query(std::string("SELECT COUNT(*) FROM ") + t).num(0, 0)) + " ";
    }
    Rows best = c->query("SELECT time FROM comm_laps");
    return out + best.text(0, 0);
  };
  const std::string before = counts();

  struct bad {
    const char* method;
    const char* path;
    std::string body;
    bool auth;
  };
  const bad cases[] = {
      {"POST", "/community/laps", "not json", true},
      {"POST", "/community/laps", "[1,2]", true},
      {"POST", "/community/laps", R"({"carId":67,"trackId":9001,"time":"fast"})", true},
      {"POST", "/community/laps", R"({"carId":-1,"trackId":9001,"time":90})", true},
      {"POST", "/community/laps", R"({"carId":67,"trackId":9001,"time":90,"game":"../x"})", true},
      {"POST", "/community/laps", R"({"carId":67,"trackId":9001,"time":90,"trace":[1]})", true},
      {"POST", "/community/laps", R"({"carId":67,"trackId":9001,"time":90})", false},
      {"POST", "/community/setups", R"({"carPath":"mx5","name":"a","data":"!!notbase64"})", true},
      {"POST", "/community/setups", R"({"carPath":"mx5","name":"a"})", true},
      {"POST", "/community/trackmaps", R"({"trackId":1,"time":90,"x":[1,2],"y":[1]})", true},
      {"POST", "/community/trackmaps", R"({"trackId":"one","time":90})", true},
      {"POST", "/community/reports", R"({"report":"text"})", true},
      {"POST", "/community/season", R"({"season":{}})", true},
      {"POST", "/community/me", R"({"alias":7})", true},
      {"POST", "/community/name-check", R"({"name":""})", true},
      {"POST", "/community/register", "{", false},
      {"GET", "/community/laps/..%2Fx", "", false},
      {"GET", "/community/laps?trackId=abc", "", false},
      {"DELETE", "/community/admin/laps/x", "", true},
  };
  for (const auto& c : cases) {
    reply r = s.raw(c.method, c.path, c.body, c.auth ? nick : "");
    EXPECT_GE(r.status, 400) << c.method << " " << c.path << " " << c.body;
    EXPECT_LT(r.status, 500) << c.method << " " << c.path << " " << c.body << ": " << r.raw;
    EXPECT_FALSE(r.error().empty()) << c.path << ": " << r.raw;
  }
  EXPECT_EQ(counts(), before);
}

INSTANTIATE_TEST_SUITE_P(Db, CommunityE2E, ::testing::Values("sqlite", "postgres"), backendName);

}  // namespace
}  // namespace vt::srv::e2e
