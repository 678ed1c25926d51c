// Lap upload: the outbox rules, the uploader against a loopback lap store, and /api/cloud.
#include "online/cloud.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "online/online_test_support.h"
#include "online/service.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::call;
using testing::fakeServer;

// Only the id differs between test sessions, so the tests tell outbox items apart by session id
// alone.
cloudSession session(const std::string& id) {
  cloudSession s;
  s.id = id;
  s.started = 1700000000000;
  s.track = "Test Ring";
  s.car = "Test Car";
  return s;
}

// The id joins the session id and the lap number: lap("s1", 2) gets the id "s1-2" and a time of
// 90.2. The tests use that id to see which lap was sent and which was kept.
cloudLap lap(const std::string& sessionId, int n) {
  cloudLap l;
  l.id = sessionId + "-" + std::to_string(n);
  l.n = n;
  l.time = 90 + n * 0.1;
  l.valid = true;
  lapTrace t;
  // Two samples of six columns. The last value of the second one, 0.45, is read back from the
  // outbox file as d[1][5] in ItemsHoldTwentyLapsOfOneSession.
  t.d = {{10, 1, 0, 3, 0.1, 0}, {11, 1, 0, 3, 0.1, 0.45}};
  l.trace = t;
  return l;
}

// Every test gets a new home and a new router, but the lap store behind cloudSnapshot() and the
// two source callbacks belong to the whole process. SetUp and TearDown reset them so that one test
// does not see the settings or laps of another.
class Cloud : public ::testing::Test {
 protected:
  // home is a member and thus already constructed here, so loadCloud reads the files of this
  // test's profile.
  void SetUp() override {
    loadCloud();
    setCommunityURLSource(nullptr);
    setFridayDriverSource(nullptr);
    registerCloudRoutes(router);
  }
  // Tests install lambdas that refer to their own local servers. Those locals are gone by now, so
  // the sources are cleared before anything can call into them.
  void TearDown() override {
    setCommunityURLSource(nullptr);
    setFridayDriverSource(nullptr);
    loadCloudFrom("");
  }

  // Sets up the own lap store through the route, as the page does.
  HttpResponse save(const std::string& url, const std::string& key, bool enabled) {
    // A blank key leaves the stored one in place, so a test can save again with "" to change only
    // the address or the switch.
    return call(router, "POST", "/api/cloud", json{{"action", "save"}, {"url", url}, {"key", key}, {"enabled", enabled}}.dump());
  }
  // Lap counts per outbox item, oldest item first: 21 laps of one session give {20, 1}.
  std::vector<size_t> itemSizes() {
    std::vector<size_t> out;
    for (auto& it : cloudSnapshot().outbox) out.push_back(it.laps.size());
    return out;
  }
  // A file that gives no JSON turns into a null value here, so a check on it fails as a normal
  // test failure instead of reading an empty optional.
  json outboxFile() { return readJSON((fs::path(home.profile()) / "cloud-outbox.json").string()).value_or(json()); }

  testing::onlineHome home;
  Router router;
};

TEST_F(Cloud, ItemsHoldTwentyLapsOfOneSession) {
  ASSERT_EQ(save("https://laps.example.com", "k1", true).status, 200);
  // Twenty laps fill the first item, and the 21st must open a second one although the session is
  // the same.
  for (int n = 1; n <= 21; ++n) queueLap(session("s1"), lap("s1", n));
  EXPECT_EQ(itemSizes(), (std::vector<size_t>{20, 1}));
  // Another session opens a new item although the newest holds fewer than 20 laps.
  queueLap(session("s2"), lap("s2", 1));
  EXPECT_EQ(itemSizes(), (std::vector<size_t>{20, 1, 1}));
  // The file holds the same list, compact, owner-only.
  json f = outboxFile();
  ASSERT_TRUE(f.is_array());
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0]["laps"].size(), 20u);
  EXPECT_EQ(f[2]["session"]["id"], "s2");
  // Sixth column of the second sample: the trace must come through the file with its exact values.
  EXPECT_EQ(f[0]["laps"][0]["trace"]["d"][1][5], 0.45);
  // perms::all masks the nine read, write and execute bits, so only those are compared with 0600.
  EXPECT_EQ(fs::status(fs::path(home.profile()) / "cloud-outbox.json").permissions() & fs::perms::all, fs::perms(0600));
  // No line break at all means neither indentation nor a closing newline.
  EXPECT_EQ(readFile((fs::path(home.profile()) / "cloud-outbox.json").string())->find('\n'), std::string::npos);

  // It survives a restart of the store.
  loadCloud();
  EXPECT_EQ(itemSizes(), (std::vector<size_t>{20, 1, 1}));
  // 20 + 1 + 1 = 22: "waiting" counts laps, not items.
  EXPECT_EQ(cloudStatus()["waiting"], 22);
}

TEST_F(Cloud, AFullOutboxLosesItsOldestItem) {
  ASSERT_EQ(save("https://laps.example.com", "k1", true).status, 200);
  // 501 sessions with one lap each would make 501 items, one above the limit of 500. The oldest,
  // s0, has to go, which leaves s1 at the front and s500 at the back.
  for (int i = 0; i < 501; ++i) {
    std::string id = "s" + std::to_string(i);
    queueLap(session(id), lap(id, 1));
  }
  auto box = cloudSnapshot().outbox;
  ASSERT_EQ(box.size(), 500u);
  EXPECT_EQ(box.front().session.id, "s1");
  EXPECT_EQ(box.back().session.id, "s500");
  // The file must follow the drop too, or a restart would bring s0 back.
  EXPECT_EQ(outboxFile().size(), 500u);
}

// Three cases decide whether a lap is queued: without any destination it is dropped, an own store
// that is on but not yet set up holds it, and a guest at the wheel drops it even though the store
// is on.
TEST_F(Cloud, NoTargetOrAGuestDrivingQueuesNothing) {
  queueLap(session("s1"), lap("s1", 1));
  EXPECT_TRUE(cloudSnapshot().outbox.empty()) << "own store off and nobody signed in";
  EXPECT_FALSE(fs::exists(fs::path(home.profile()) / "cloud-outbox.json"));

  // Switched on without address or key: laps wait for the setup.
  ASSERT_EQ(save("", "", true).status, 200);
  queueLap(session("s1"), lap("s1", 1));
  EXPECT_EQ(itemSizes(), (std::vector<size_t>{1}));

  // A non-empty name from this source means that a guest is driving, so lap 2 is not added and the
  // item keeps its single lap.
  setFridayDriverSource([] { return std::string("Guest Driver"); });
  queueLap(session("s1"), lap("s1", 2));
  EXPECT_EQ(itemSizes(), (std::vector<size_t>{1}));
}

TEST_F(Cloud, AddressesAreNormalisedOrRefused) {
  const std::pair<const char*, const char*> table[] = {
      {"laps.example.com", "https://laps.example.com"},
      {"  https://laps.example.com/team/  ", "https://laps.example.com/team"},
      {"https://user:pw@laps.example.com/a/?q=1#frag", "https://laps.example.com/a"},
      {"http://localhost:8787/", "http://localhost:8787"},
      {"http://127.0.0.1:9000//", "http://127.0.0.1:9000"},
      {"HTTPS://Laps.Example.com:8443", "https://Laps.Example.com:8443"},
      {"", ""},
      {"   /// ", ""},
      {"http://laps.example.com", nullptr},
      {"http://localhost.example.com", nullptr},
      {"http://localhostx:80", nullptr},
      {"http://127.0.0.2", nullptr},
      {"ftp://laps.example.com", nullptr},
      {"https://:8443", nullptr},
      {"https://laps.example.com:80a", nullptr},
      {"https://bad host.com", nullptr},
  };
  for (auto [in, want] : table) {
    std::string err;
    auto got = cleanCloudURL(in, &err);
    if (want) {
      // On an unexpected refusal the comparison shows the error text in place of the address.
      EXPECT_EQ(got.value_or("<refused: " + err + ">"), want) << in;
    } else {
      EXPECT_FALSE(got) << in << " gave " << got.value_or("");
      // The same message is expected for each refused row, also where the port or the host is what
      // is wrong.
      EXPECT_EQ(err, "the address must start with https://") << in;
    }
  }
}

TEST_F(Cloud, UploadOutcomesByStatus) {
  // The server handles the request while the test thread waits inside cloudUploadStep, so answer
  // and reply are shared between threads and are touched only under this lock.
  std::mutex mu;
  int answer = 200;
  std::string reply;
  fakeServer store([&](const HttpRequest&, HttpResponse& res) {
    std::lock_guard lock(mu);
    res.status = answer;
    res.body = reply;
  });
  ASSERT_EQ(save(store.url(), "secret-key", true).status, 200);

  // Only a refusal that names the item drops it; a wrong address, a proxy, a body limit or a method the
  // address does not take keeps the laps, whatever it answers.
  struct step {
    int status;
    std::string body;
    // Whether the oldest item goes out of the outbox, either accepted or dropped for good.
    bool leaves;
    // The expected lastError: the "error" text of a JSON reply, otherwise "HTTP" and the status,
    // and empty after a success.
    const char* error;
  } steps[] = {
      {503, "", false, "HTTP 503"},
      {429, "", false, "HTTP 429"},
      {401, "", false, "HTTP 401"},
      {201, "", false, "HTTP 201"},  // only 200 counts as accepted
      {404, R"({"error":"not found"})", false, "not found"},
      {404, R"({"error":"no such team","session":"s1"})", false, "no such team"},
      {405, R"({"error":"method not allowed"})", false, "method not allowed"},
      {413, "<html><body><h1>413 Request Entity Too Large</h1></body></html>", false, "HTTP 413"},
      {400, "<html><body>400 Bad Request</body></html>", false, "HTTP 400"},
      {400, R"({"error":"bad request"})", false, "bad request"},
      {400, R"({"error":"lap id is not valid","session":"another"})", false, "lap id is not valid"},
      {409, R"({"error":"conflict","session":"s1"})", false, "conflict"},
      {422, R"({"error":"lap time must be a number","session":"s1"})", true, "lap time must be a number"},
      {200, "", true, ""},
  };
  // Two items, because two rows make one leave: the 422 names session s1 and drops it, then the
  // 200 accepts s2. The 400 row that names "another" session and the 409 row that names s1 both
  // keep the item. left goes 2, 1, 0.
  queueLap(session("s1"), lap("s1", 1));
  queueLap(session("s2"), lap("s2", 1));
  size_t left = 2;
  for (const auto& s : steps) {
    {
      std::lock_guard lock(mu);
      answer = s.status;
      reply = s.body;
    }
    kickCloud();  // ends the back-off of the step before
    EXPECT_EQ(cloudUploadStep(), s.leaves) << s.status << " " << s.body;
    if (s.leaves) --left;
    EXPECT_EQ(cloudSnapshot().outbox.size(), left) << s.status << " " << s.body;
    EXPECT_EQ(cloudSnapshot().lastError, s.error) << s.status << " " << s.body;
    EXPECT_EQ(cloudStatus()["error"], s.error) << "the page sees it";
  }
  // The first request is the one answered with 503, the last one is the accepted upload of s2.
  auto seen = store.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/upload");
  EXPECT_EQ(seen[0].auth, "Bearer secret-key");
  json body = json::parse(seen.back().body);
  EXPECT_EQ(body["session"]["id"], "s2");
  EXPECT_EQ(body["laps"][0]["id"], "s2-1");
  json status = cloudStatus();
  // Only the accepted lap of s2 counts; the lap dropped by the 422 was never taken by the store.
  EXPECT_EQ(status["sent"], 1);
  EXPECT_TRUE(status["last"].is_number());
  EXPECT_FALSE(fs::exists(fs::path(home.profile()) / "cloud-outbox.json")) << "removed once empty";
  EXPECT_FALSE(cloudUploadStep()) << "nothing left to send";

  // An unreachable store keeps the item.
  queueLap(session("s3"), lap("s3", 1));
  // No server is expected on port 1 of this machine, so the connection itself fails and there is
  // no status to judge by. The blank key keeps "secret-key".
  ASSERT_EQ(save("http://127.0.0.1:1", "", true).status, 200);
  EXPECT_FALSE(cloudUploadStep());
  EXPECT_EQ(cloudSnapshot().lastError, "could not reach your Vantor Cloud");
  EXPECT_EQ(cloudSnapshot().outbox.size(), 1u);
}

// A lap that joins the item while it is being uploaded stays in the outbox.
TEST_F(Cloud, ALapAddedDuringAnUploadIsKept) {
  std::mutex mu;
  std::condition_variable cv;
  // arrived tells the test that the upload is under way; release lets the server answer. Both are
  // guarded by mu and signalled through cv.
  bool arrived = false, release = false;
  fakeServer store([&](const HttpRequest&, HttpResponse& res) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    // The wait gives up mu while it sleeps, so the test thread can lock it to set release.
    cv.wait(lock, [&] { return release; });
    res.status = 200;
  });
  ASSERT_EQ(save(store.url(), "k", true).status, 200);
  queueLap(session("s1"), lap("s1", 1));
  // The step blocks until the server answers, so it runs on its own thread while the test adds a
  // lap.
  std::thread up([] { cloudUploadStep(); });
  {
    std::unique_lock lock(mu);
    // Once the request has arrived, it is certain that it carries lap 1 alone. Queued any earlier,
    // lap 2 could have gone out in the same request.
    cv.wait(lock, [&] { return arrived; });
  }
  // Same session and an item with room, so this lap joins the very item that is on its way.
  // Removing that item as a whole after the 200 would lose the lap.
  queueLap(session("s1"), lap("s1", 2));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // After the join the step has finished its change to the outbox, so the snapshot below shows the
  // final state.
  up.join();
  auto box = cloudSnapshot().outbox;
  ASSERT_EQ(box.size(), 1u);
  ASSERT_EQ(box[0].laps.size(), 1u);
  EXPECT_EQ(box[0].laps[0].id, "s1-2");
  EXPECT_EQ(outboxFile()[0]["laps"][0]["id"], "s1-2");
  EXPECT_EQ(cloudStatus()["sent"].get<int>() >= 1, true);
}

TEST_F(Cloud, TheAccountLapStoreUsesTheServiceAddressAndToken) {
  fakeServer server([](const HttpRequest&, HttpResponse& res) { res.status = 200; });
  // The slash at the end must not be doubled: the target checked below is /api/upload.
  setCommunityURLSource([&] { return server.url() + "/"; });
  {
    // accountLocked() gives access to the shared account itself, so accountMu() is held for the
    // change and released at the end of the block.
    std::lock_guard lock(accountMu());
    accountLocked().token = "acct-token";
  }
  EXPECT_TRUE(accountCloud().available);
  queueLap(session("s1"), lap("s1", 1));
  ASSERT_TRUE(cloudUploadStep());
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/upload");
  EXPECT_EQ(seen[0].auth, "Bearer acct-token");

  // The own store, once set up, takes precedence; the account token never goes there.
  fakeServer own([](const HttpRequest&, HttpResponse& res) { res.status = 200; });
  ASSERT_EQ(save(own.url(), "own-key", true).status, 200);
  // The first upload emptied the outbox, so this lap is the only one the own store can receive.
  queueLap(session("s1"), lap("s1", 2));
  ASSERT_TRUE(cloudUploadStep());
  ASSERT_EQ(own.seen().size(), 1u);
  EXPECT_EQ(own.seen()[0].auth, "Bearer own-key");

  // Laps switched off for the account: nothing queues while the own store is off.
  ASSERT_EQ(save(own.url(), "", false).status, 200);
  {
    std::lock_guard lock(accountMu());
    accountLocked().noLaps = true;
  }
  EXPECT_FALSE(accountCloud().available);
  queueLap(session("s1"), lap("s1", 3));
  EXPECT_TRUE(cloudSnapshot().outbox.empty());
}

// A refusal that keeps the laps is not asked again for every new lap: the uploader waits, until the
// settings change.
TEST_F(Cloud, ARefusedUploadBacksOffUntilTheSettingsChange) {
  // Atomic because the server's handler reads it while the test thread changes it between steps.
  std::atomic<int> answer{404};
  fakeServer store([&](const HttpRequest&, HttpResponse& res) {
    res.status = answer;
    if (answer == 404) res.body = R"({"error":"not found"})";
  });
  ASSERT_EQ(save(store.url(), "k", true).status, 200);
  queueLap(session("s1"), lap("s1", 1));
  EXPECT_FALSE(cloudUploadStep());
  ASSERT_EQ(store.seen().size(), 1u);
  queueLap(session("s1"), lap("s1", 2));
  // This step must return before it sends anything: the server's count stays at 1 although a new
  // lap is waiting.
  EXPECT_FALSE(cloudUploadStep());
  EXPECT_EQ(store.seen().size(), 1u) << "backing off";
  EXPECT_EQ(cloudStatus()["waiting"], 2);
  EXPECT_EQ(cloudStatus()["error"], "not found");

  answer = 200;
  // The address is the same and the blank key keeps "k", so the save itself ends the wait, even
  // when no value changes.
  ASSERT_EQ(save(store.url(), "", true).status, 200);  // saving the settings asks again at once
  EXPECT_TRUE(cloudUploadStep());
  // Both laps are in the one item of s1, so a single further request empties the outbox.
  EXPECT_EQ(store.seen().size(), 2u);
  EXPECT_EQ(cloudStatus()["waiting"], 0);
  EXPECT_EQ(cloudStatus()["error"], "");

  // The account's lap store refuses a token the server no longer knows; signed in again, the new token
  // is tried at once.
  ASSERT_EQ(save("", "", false).status, 200);
  answer = 401;
  setCommunityURLSource([&] { return store.url(); });
  {
    std::lock_guard lock(accountMu());
    accountLocked().token = "old-token";
  }
  queueLap(session("s2"), lap("s2", 1));
  // The first step makes request 3 and gets the 401, the second makes none. Without the back-off
  // the count would be 4.
  EXPECT_FALSE(cloudUploadStep());
  EXPECT_FALSE(cloudUploadStep());
  EXPECT_EQ(store.seen().size(), 3u) << "backing off";
  answer = 200;
  {
    std::lock_guard lock(accountMu());
    accountLocked().token = "new-token";
  }
  // Nothing was saved or kicked since the 401: the changed token alone has to end the wait.
  EXPECT_TRUE(cloudUploadStep());
  EXPECT_EQ(store.seen().back().auth, "Bearer new-token");
}

// "forget" never throws away unsent laps silently: the signed-in account takes them, or the request must
// say that they may go.
TEST_F(Cloud, ForgetKeepsUnsentLapsUnlessToldOtherwise) {
  const fs::path outbox = fs::path(home.profile()) / "cloud-outbox.json";
  ASSERT_EQ(save("https://laps.example.com", "k1", true).status, 200);
  queueLap(session("s1"), lap("s1", 1));
  queueLap(session("s1"), lap("s1", 2));

  // Nobody is signed in yet, so no other store could take the two laps. The 409 carries their
  // number for the page.
  HttpResponse r = call(router, "POST", "/api/cloud", R"({"action":"forget"})");
  EXPECT_EQ(r.status, 409);
  json j = json::parse(r.body);
  EXPECT_EQ(j["unsent"], 2);
  EXPECT_EQ(j["error"], "2 laps have not been sent yet and would be lost");
  EXPECT_EQ(cloudSnapshot().config.url, "https://laps.example.com") << "a refused forget changes nothing";
  EXPECT_TRUE(fs::exists(outbox));

  // Signed in with lap upload on: the laps stay and go to the account's lap store.
  fakeServer server([](const HttpRequest&, HttpResponse& res) { res.status = 200; });
  setCommunityURLSource([&] { return server.url(); });
  {
    std::lock_guard lock(accountMu());
    accountLocked().token = "acct-token";
  }
  // The same request as before now succeeds without "discard", because the account's lap store can
  // take the laps.
  r = call(router, "POST", "/api/cloud", R"({"action":"forget"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The address is gone but both laps still wait: forget removes the settings, not the outbox.
  EXPECT_EQ(json::parse(r.body)["waiting"], 2);
  EXPECT_EQ(json::parse(r.body)["url"], "");
  EXPECT_FALSE(fs::exists(fs::path(home.profile()) / "cloud.json"));
  EXPECT_TRUE(fs::exists(outbox));
  ASSERT_TRUE(cloudUploadStep());
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].auth, "Bearer acct-token");

  // Not signed in: with "discard" the laps go.
  {
    std::lock_guard lock(accountMu());
    // Without a token there is again no store to take over the laps, so forget must refuse once
    // more.
    accountLocked().token.clear();
  }
  ASSERT_EQ(save("https://laps.example.com", "k1", true).status, 200);
  queueLap(session("s2"), lap("s2", 1));
  r = call(router, "POST", "/api/cloud", R"({"action":"forget"})");
  EXPECT_EQ(r.status, 409);
  // One lap needs the singular wording; the case above checked the plural.
  EXPECT_EQ(json::parse(r.body)["error"], "1 lap has not been sent yet and would be lost");
  r = call(router, "POST", "/api/cloud", R"({"action":"forget","discard":true})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["waiting"], 0);
  EXPECT_FALSE(fs::exists(outbox));
}

TEST_F(Cloud, RouteActions) {
  // newkey: 48 lowercase hex digits, nothing stored.
  HttpResponse r = call(router, "POST", "/api/cloud", R"({"ACTION":"newkey"})");
  ASSERT_EQ(r.status, 200);
  std::string key = json::parse(r.body)["key"];
  // 48 hex digits stand for 24 bytes.
  EXPECT_EQ(key.size(), 48u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(home.profile()) / "cloud.json"));

  r = save("laps.example.com/", " key-1 ", true);
  ASSERT_EQ(r.status, 200);
  json st = json::parse(r.body);
  // The scheme was added and the slash cut, and further down the key comes back without its
  // blanks.
  EXPECT_EQ(st["url"], "https://laps.example.com");
  EXPECT_EQ(st["hasKey"], true);
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["waiting"], 0);
  EXPECT_EQ(cloudSnapshot().config.key, "key-1");
  // The settings file is protected: the key is not in it as text.
  auto stored = readFile((fs::path(home.profile()) / "cloud.json").string());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("key-1"), std::string::npos);

  // A blank key keeps the stored one; a blank address clears the address.
  ASSERT_EQ(save("", "  ", false).status, 200);
  EXPECT_EQ(cloudSnapshot().config.key, "key-1");
  EXPECT_EQ(cloudSnapshot().config.url, "");
  loadCloud();
  EXPECT_EQ(cloudSnapshot().config.key, "key-1") << "saved through secret storage";

  r = save("http://laps.example.com", "other", true);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"], "the address must start with https://");
  EXPECT_EQ(cloudSnapshot().config.key, "key-1") << "a refused save changes nothing";

  // The address was cleared by the save above, so there is nothing to ask although a key is
  // stored.
  r = call(router, "POST", "/api/cloud", R"({"action":"test"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"], "save the address and the key first");

  // The handler sets no status for either role, so only the role in the body decides between 400
  // and 200.
  for (const char* role : {"viewer", "writer"}) {
    std::string reply = std::string(R"({"role":")") + role + "\"}";
    fakeServer store([reply](const HttpRequest&, HttpResponse& res) { res.body = reply; });
    ASSERT_EQ(save(store.url(), "k", true).status, 200);
    r = call(router, "POST", "/api/cloud", R"({"action":"test"})");
    if (std::string(role) == "viewer") {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(json::parse(r.body)["error"], "this key can only read; use your own key (VANTOR_KEY or a team key)");
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
    // The test action asks who the key belongs to and uploads nothing.
    EXPECT_EQ(store.seen().at(0).target, "/api/me");
  }

  // The last save left the own store on, so the lap is queued. Its server is gone by now; forget
  // has to work without it.
  queueLap(session("s1"), lap("s1", 1));
  r = call(router, "POST", "/api/cloud", R"({"action":"forget","discard":true})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["waiting"], 0);
  EXPECT_FALSE(fs::exists(fs::path(home.profile()) / "cloud.json"));
  EXPECT_FALSE(fs::exists(fs::path(home.profile()) / "cloud-outbox.json"));

  // An unknown action, text that is not JSON, and JSON that is not an object.
  for (const char* body : {R"({"action":"bogus"})", "not json", "[1]"}) {
    r = call(router, "POST", "/api/cloud", body);
    EXPECT_EQ(r.status, 400) << body;
  }
  EXPECT_EQ(json::parse(call(router, "POST", "/api/cloud", R"({"action":"bogus"})").body)["error"], "unknown action");
  r = call(router, "POST", "/api/cloud", json{{"action", "save"}, {"url", std::string(9000, 'a')}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(call(router, "GET", "/api/cloud").status, 200);
}

TEST_F(Cloud, AnUnreadableOutboxIsKeptAside) {
  const fs::path file = fs::path(home.profile()) / "cloud-outbox.json";
  const std::string cut = R"([{"session":{"id":"s1"},"laps":[{"id":"s1-1")";  // cut short
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // loadCloud reads it.
  std::ofstream(file) << cut;
  loadCloud();
  EXPECT_TRUE(cloudSnapshot().outbox.empty());
  EXPECT_TRUE(fs::exists(fs::path(file.string() + ".unreadable")));
  ASSERT_EQ(save("https://laps.example.com", "k", true).status, 200);
  // Queueing writes a new outbox file; the check below makes sure that this does not touch the
  // copy set aside.
  queueLap(session("s2"), lap("s2", 1));
  EXPECT_EQ(readFile(file.string() + ".unreadable").value_or(""), cut);
}

}  // namespace
}  // namespace vt
