// The lap store of a real server: uploads de-duplicated by lap identity, the read endpoints, marks, keys.
#include "server/server_e2e.h"

namespace vt::srv::e2e {
namespace {

using LapStoreE2E = onBackends;

json sessionRec(const std::string& id, int64_t started, const std::string& track = "Spa",
                const std::string& car = "MX-5") {
  return json{{"id", id}, {"started", started}, {"track", track}, {"car", car}, {"game", "iracing"},
              {"trackId", 163}, {"kind", "Practice"}};
}

json lapRec(const std::string& session, int n, double time, bool valid = true) {
  json trace{{"bin", 5}, {"d", json::array({json::array({40.5, 1, 0, 3, 0.01, 0.0}), json::array({41.2, 1, 0, 3, 0.0, 0.12})})}};
  return json{{"id", session + "-" + std::to_string(n)}, {"n", n}, {"time", time}, {"valid", valid}, {"fuel", 2.1},
              {"trace", trace}};
}

json item(const json& session, std::vector<json> laps) { return json{{"session", session}, {"laps", laps}}; }

TEST_P(LapStoreE2E, UploadsAreStoredOnceAndReadBack) {
  server s(db());
  account a = registerAccount(s, "laps@example.com");
  json s1 = sessionRec("ir-100-0", 1700000000000), s2 = sessionRec("t-1700000500000-abcdef12", 1700000500000, "Monza");

  reply up = s.call("POST", "/api/upload", item(s1, {lapRec("ir-100-0", 1, 140.5), lapRec("ir-100-0", 2, 139.25)}), a.token);
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(up.body["added"], 2);
  // The same item again (its reply was lost), and one overlapping it: only the new lap is added.
  reply again = s.call("POST", "/api/upload", item(s1, {lapRec("ir-100-0", 1, 140.5), lapRec("ir-100-0", 2, 139.25)}), a.token);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["added"], 0);
  EXPECT_EQ(again.body["duplicates"], 2);
  reply more = s.call("POST", "/api/upload",
                      item(s1, {lapRec("ir-100-0", 2, 139.25), lapRec("ir-100-0", 3, 138.9, false)}), a.token);
  EXPECT_EQ(more.body["added"], 1);
  ASSERT_EQ(s.call("POST", "/api/upload", item(s2, {lapRec(s2["id"], 1, 100.0)}), a.token).status, 200);

  reply list = s.call("GET", "/api/sessions?limit=100&game=iracing", nullptr, a.token);
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body["sessions"].size(), 2u);
  json newest = list.body["sessions"][0], older = list.body["sessions"][1];
  EXPECT_EQ(newest["id"], s2["id"]) << "newest first";
  EXPECT_EQ(older["track"], "Spa");
  ASSERT_EQ(older["laps"].size(), 3u);
  EXPECT_EQ(older["lapCount"], 3);
  EXPECT_EQ(older["laps"][0]["n"], 1);
  EXPECT_FALSE(older["laps"][0].contains("trace")) << "lists carry no traces";
  EXPECT_DOUBLE_EQ(older["best"].get<double>(), 139.25) << "the invalid 138.9 is not a best";
  EXPECT_EQ(s.call("GET", "/api/sessions?game=acc", nullptr, a.token).body["sessions"].size(), 0u);
  EXPECT_EQ(s.call("GET", "/api/sessions?limit=1", nullptr, a.token).body["sessions"].size(), 1u);
  EXPECT_EQ(s.call("GET", "/api/sessions?before=1700000400000", nullptr, a.token).body["sessions"][0]["id"], "ir-100-0");

  reply one = s.call("GET", "/api/sessions/ir-100-0", nullptr, a.token);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body["laps"].size(), 3u);
  reply lap = s.call("GET", "/api/laps/ir-100-0-2", nullptr, a.token);
  ASSERT_EQ(lap.status, 200) << lap.raw;
  EXPECT_EQ(lap.body["lap"]["trace"]["d"].size(), 2u);
  EXPECT_DOUBLE_EQ(lap.body["lap"]["trace"]["d"][1][0].get<double>(), 41.2);
  EXPECT_EQ(lap.body["session"]["track"], "Spa");
  EXPECT_EQ(s.call("GET", "/api/laps/ir-100-0-9", nullptr, a.token).status, 404);

  reply bests = s.call("GET", "/api/bests", nullptr, a.token);
  ASSERT_EQ(bests.body["bests"].size(), 2u);
  for (auto& b : bests.body["bests"]) {
    if (b["track"] == "Spa") {
      EXPECT_EQ(b["lapId"], "ir-100-0-2");
      EXPECT_DOUBLE_EQ(b["time"].get<double>(), 139.25);
    }
  }

  // Marks: lap 3 made valid becomes the best; incidents are kept per lap.
  reply mark = s.call("POST", "/api/laps/ir-100-0-3/valid", {{"valid", true}}, a.token);
  ASSERT_EQ(mark.status, 200) << mark.raw;
  EXPECT_DOUBLE_EQ(s.call("GET", "/api/sessions/ir-100-0", nullptr, a.token).body["best"].get<double>(), 138.9);
  reply inc = s.call("POST", "/api/sessions/ir-100-0/incidents", {{"laps", json::array({json{{"n", 3}, {"inc", 4}}})}}, a.token);
  EXPECT_EQ(inc.body["changed"], 1);
  EXPECT_EQ(s.call("GET", "/api/laps/ir-100-0-3", nullptr, a.token).body["lap"]["inc"], 4);
  reply val = s.call("POST", "/api/sessions/ir-100-0/validate", {{"valid", false}, {"laps", json::array({1, 3})}}, a.token);
  EXPECT_EQ(val.body["changed"], 2);
  EXPECT_DOUBLE_EQ(s.call("GET", "/api/sessions/ir-100-0", nullptr, a.token).body["best"].get<double>(), 139.25);
  EXPECT_EQ(s.call("POST", "/api/sessions/nope/validate", {{"valid", true}}, a.token).status, 404);

  // Another account sees nothing of these.
  account b = registerAccount(s, "other-laps@example.com");
  EXPECT_EQ(s.call("GET", "/api/sessions", nullptr, b.token).body["sessions"].size(), 0u);
  EXPECT_EQ(s.call("GET", "/api/laps/ir-100-0-2", nullptr, b.token).status, 404);
  EXPECT_EQ(s.call("POST", "/api/laps/ir-100-0-2/valid", {{"valid", false}}, b.token).status, 404);
  // And its own upload of the same identifiers is its own.
  EXPECT_EQ(s.call("POST", "/api/upload", item(s1, {lapRec("ir-100-0", 1, 150.0)}), b.token).body["added"], 1);
}

TEST_P(LapStoreE2E, KeysWriteOrOnlyRead) {
  server s(db());
  account a = registerAccount(s, "keys@example.com");
  reply me = s.call("GET", "/api/me", nullptr, a.token);
  EXPECT_EQ(me.body["role"], "owner");
  reply viewer = s.call("POST", "/account/keys", {{"role", "viewer"}, {"label", "engineer"}}, a.token);
  ASSERT_EQ(viewer.status, 200) << viewer.raw;
  std::string own(48, 'c');
  reply writer = s.call("POST", "/account/keys", {{"role", "writer"}, {"key", own}}, a.token);
  ASSERT_EQ(writer.status, 200) << writer.raw;
  EXPECT_EQ(writer.body["key"], own);
  EXPECT_EQ(s.call("POST", "/account/keys", {{"role", "writer"}, {"key", own}}, a.token).status, 409);
  EXPECT_EQ(s.call("POST", "/account/keys", {{"role", "admin"}}, a.token).status, 400);
  EXPECT_EQ(s.call("GET", "/account/keys", nullptr, a.token).body["keys"].size(), 2u);

  std::string vk = viewer.body["key"];
  EXPECT_EQ(s.call("GET", "/api/me", nullptr, vk).body["role"], "viewer");
  EXPECT_EQ(s.call("GET", "/api/me", nullptr, own).body["role"], "writer");
  json it = item(sessionRec("k-1", 1), {lapRec("k-1", 1, 90.0)});
  reply refused = s.call("POST", "/api/upload", it, vk);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "this key can only read");
  EXPECT_EQ(s.call("POST", "/api/upload", it, own).body["added"], 1);
  EXPECT_EQ(s.call("GET", "/api/sessions", nullptr, vk).body["sessions"].size(), 1u);
  EXPECT_EQ(s.call("POST", "/api/laps/k-1-1/valid", {{"valid", false}}, vk).status, 403);
  // Keys reach only the lap store.
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, own).status, 401);

  EXPECT_EQ(s.call("POST", "/account/keys/revoke", {{"id", viewer.body["id"]}}, a.token).status, 200);
  EXPECT_EQ(s.call("GET", "/api/me", nullptr, vk).status, 401);
}

INSTANTIATE_TEST_SUITE_P(Db, LapStoreE2E, ::testing::Values("sqlite", "postgres"), backendName);

}  // namespace
}  // namespace vt::srv::e2e
