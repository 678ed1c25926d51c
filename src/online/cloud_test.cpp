// Lap upload: the outbox rules, the uploader against a loopback lap store, and /api/cloud.
#include "online/cloud.h"

#include <sys/stat.h>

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

// Only the id varies, so two calls with the same id describe the same session, and a new id is
// enough to stand for another one.
cloudSession session(const std::string& id) {
  cloudSession s;
  s.id = id;
  s.started = 1700000000000;
  s.track = "Test Ring";
  s.car = "Test Car";
  return s;
}

// The id joins the session id and the lap number, so lap 2 of "s1" is "s1-2", the form the upload
// tests look for. The time grows by a tenth per lap: lap 1 takes 90.1 s and lap 20 takes 92 s.
cloudLap lap(const std::string& sessionId, int n) {
  cloudLap l;
  l.id = sessionId + "-" + std::to_string(n);
  l.n = n;
  l.time = 90 + n * 0.1;
  l.valid = true;
  lapTrace t;
  // Two rows of six values each. The 0.45 that ends the second row is read back from the outbox
  // file as d[1][5], which shows that the trace reaches the disk whole.
  t.d = {{10, 1, 0, 3, 0.1, 0}, {11, 1, 0, 3, 0.1, 0.45}};
  l.trace = t;
  return l;
}

// GoogleTest builds a new fixture object for each test, so home and router start fresh. The lap
// store behind loadCloud and cloudSnapshot is reached through free functions and outlives the
// fixture, which is why SetUp reloads it and both hooks clear the installed sources.
class Cloud : public ::testing::Test {
 protected:
  // Members are constructed before SetUp runs, so home exists by the time loadCloud looks for
  // stored files.
  void SetUp() override {
    loadCloud();
    setCommunityURLSource(nullptr);
    setFridayDriverSource(nullptr);
    registerCloudRoutes(router);
  }
  // The account test installs a lambda that holds a local server by reference. It must not stay
  // installed once that server is gone, or the next test could call into a dead object.
  void TearDown() override {
    setCommunityURLSource(nullptr);
    setFridayDriverSource(nullptr);
    loadCloudFrom("");
  }

  // Sets up the own lap store through the route, as the page does.
  HttpResponse save(const std::string& url, const std::string& key, bool enabled) {
    return call(router, "POST", "/api/cloud", json{{"action", "save"}, {"url", url}, {"key", key}, {"enabled", enabled}}.dump());
  }
  // One number per outbox item, oldest first: 21 laps of one session give {20, 1}.
  std::vector<size_t> itemSizes() {
    std::vector<size_t> out;
    for (auto& it : cloudSnapshot().outbox) out.push_back(it.laps.size());
    return out;
  }
  // If readJSON yields nothing, the result is a null json of size 0, so a size or is_array check
  // fails cleanly instead of throwing.
  json outboxFile() { return readJSON((fs::path(home.profile()) / "cloud-outbox.json").string()).value_or(json()); }

  testing::onlineHome home;
  Router router;
};

TEST_F(Cloud, ItemsHoldTwentyLapsOfOneSession) {
  ASSERT_EQ(save("https://laps.example.com", "k1", true).status, 200);
  // One lap more than an item holds, so the last one has to open a second item.
  for (int n = 1; n <= 21; ++n) queueLap(session("s1"), lap("s1", n));
  EXPECT_EQ(itemSizes(), (std::vector<size_t>{20, 1}));
  // Another session opens a new item although the newest holds fewer than 20 laps.
  queueLap(session("s2"), lap("s2", 1));
  EXPECT_EQ(itemSizes(), (std::vector<size_t>{20, 1, 1}));
  // The file holds the same list, compact, owner-only.
  json f = outboxFile();
  ASSERT_TRUE(f.is_array());
  // An ASSERT, because the lines below index up to f[2] and mean nothing with fewer items.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0]["laps"].size(), 20u);
  EXPECT_EQ(f[2]["session"]["id"], "s2");
  EXPECT_EQ(f[0]["laps"][0]["trace"]["d"][1][5], 0.45);
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(home.profile()) / "cloud-outbox.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving just the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile((fs::path(home.profile()) / "cloud-outbox.json").string())->find('\n'), std::string::npos);

  // It survives a restart of the store.
  loadCloud();
  EXPECT_EQ(itemSizes(), (std::vector<size_t>{20, 1, 1}));
  // Laps are counted here, not items: 20 + 1 + 1 = 22.
  EXPECT_EQ(cloudStatus()["waiting"], 22);
}

TEST_F(Cloud, AFullOutboxLosesItsOldestItem) {
  ASSERT_EQ(save("https://laps.example.com", "k1", true).status, 200);
  // Each session opens its own item, so 501 sessions go one past the limit of 500.
  for (int i = 0; i < 501; ++i) {
    std::string id = "s" + std::to_string(i);
    queueLap(session(id), lap(id, 1));
  }
  auto box = cloudSnapshot().outbox;
  ASSERT_EQ(box.size(), 500u);
  // Items s0 to s500 were queued and only s0 had to go, so s1 is now the oldest.
  EXPECT_EQ(box.front().session.id, "s1");
  EXPECT_EQ(box.back().session.id, "s500");
  EXPECT_EQ(outboxFile().size(), 500u);
}

TEST_F(Cloud, NoTargetOrAGuestDrivingQueuesNothing) {
  queueLap(session("s1"), lap("s1", 1));
  EXPECT_TRUE(cloudSnapshot().outbox.empty()) << "own store off and nobody signed in";
  EXPECT_FALSE(fs::exists(fs::path(home.profile()) / "cloud-outbox.json"));

  // Switched on without address or key: laps wait for the setup.
  ASSERT_EQ(save("", "", true).status, 200);
  queueLap(session("s1"), lap("s1", 1));
  EXPECT_EQ(itemSizes(), (std::vector<size_t>{1}));

  // A name from this source means that a guest is driving. The lap queued next would otherwise
  // have joined the waiting item of "s1" and made it 2.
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
      // If a good address is refused, the fallback text puts the reason into the failure message.
      EXPECT_EQ(got.value_or("<refused: " + err + ">"), want) << in;
    } else {
      EXPECT_FALSE(got) << in << " gave " << got.value_or("");
      EXPECT_EQ(err, "the address must start with https://") << in;
    }
  }
}

TEST_F(Cloud, UploadOutcomesByStatus) {
  // Atomic because the handler runs on another thread than the loop that changes the answer
  // between steps.
  std::atomic<int> answer{200};
  fakeServer store([&](const HttpRequest& req, HttpResponse& res) {
    res.status = answer;
    if (answer == 404) res.body = R"({"error":"no such team"})";
    (void)req;
  });
  ASSERT_EQ(save(store.url(), "secret-key", true).status, 200);

  // The order matters. The first four answers leave "s1" in the outbox, 404 drops it with the
  // store's own message, and 200 then accepts "s2". The number of items therefore stays at 2,
  // falls to 1 and ends at 0.
  struct step {
    int status;
    bool leaves;
    const char* error;
  } steps[] = {
      {503, false, "HTTP 503"}, {429, false, "HTTP 429"}, {401, false, "HTTP 401"},
      {201, false, "HTTP 201"},  // only 200 counts as accepted
      {404, true, "no such team"}, {200, true, ""},
  };
  queueLap(session("s1"), lap("s1", 1));
  queueLap(session("s2"), lap("s2", 1));
  size_t left = 2;
  for (const auto& s : steps) {
    answer = s.status;
    EXPECT_EQ(cloudUploadStep(), s.leaves) << s.status;
    if (s.leaves) --left;
    EXPECT_EQ(cloudSnapshot().outbox.size(), left) << s.status;
    EXPECT_EQ(cloudSnapshot().lastError, s.error) << s.status;
  }
  auto seen = store.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/upload");
  EXPECT_EQ(seen[0].auth, "Bearer secret-key");
  // The last request is the accepted one. By then "s1" had been dropped, so it must carry "s2".
  json body = json::parse(seen.back().body);
  EXPECT_EQ(body["session"]["id"], "s2");
  EXPECT_EQ(body["laps"][0]["id"], "s2-1");
  json status = cloudStatus();
  // Two items left the outbox, but the one refused with 404 does not count as sent.
  EXPECT_EQ(status["sent"], 1);
  EXPECT_TRUE(status["last"].is_number());
  EXPECT_FALSE(fs::exists(fs::path(home.profile()) / "cloud-outbox.json")) << "removed once empty";
  EXPECT_FALSE(cloudUploadStep()) << "nothing left to send";

  // An unreachable store keeps the item.
  queueLap(session("s3"), lap("s3", 1));
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails and no HTTP status comes back.
  ASSERT_EQ(save("http://127.0.0.1:1", "", true).status, 200);
  EXPECT_FALSE(cloudUploadStep());
  EXPECT_EQ(cloudSnapshot().lastError, "could not reach your Vantor Cloud");
  EXPECT_EQ(cloudSnapshot().outbox.size(), 1u);
}

// A lap that joins the item while it is being uploaded stays in the outbox.
TEST_F(Cloud, ALapAddedDuringAnUploadIsKept) {
  // A two-way handshake: arrived tells the test that the request is in flight, and release lets
  // the handler answer. Both flags are guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  fakeServer store([&](const HttpRequest&, HttpResponse& res) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    // Waiting gives mu back, so the test can take it to set release while the handler is held
    // here.
    cv.wait(lock, [&] { return release; });
    res.status = 200;
  });
  ASSERT_EQ(save(store.url(), "k", true).status, 200);
  queueLap(session("s1"), lap("s1", 1));
  // The upload needs its own thread, as it blocks until the handler answers.
  std::thread up([] { cloudUploadStep(); });
  {
    std::unique_lock lock(mu);
    // Without this wait lap 2 could be queued before the upload takes its item, and would then
    // simply be sent with lap 1.
    cv.wait(lock, [&] { return arrived; });
  }
  // This call has to return while the upload is still open, since release is set only afterwards.
  queueLap(session("s1"), lap("s1", 2));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  up.join();
  auto box = cloudSnapshot().outbox;
  ASSERT_EQ(box.size(), 1u);
  // Lap 1 was accepted and removed, while lap 2 remains although both belong to the same session.
  ASSERT_EQ(box[0].laps.size(), 1u);
  EXPECT_EQ(box[0].laps[0].id, "s1-2");
  EXPECT_EQ(outboxFile()[0]["laps"][0]["id"], "s1-2");
  EXPECT_EQ(cloudStatus()["sent"].get<int>() >= 1, true);
}

TEST_F(Cloud, TheAccountLapStoreUsesTheServiceAddressAndToken) {
  fakeServer server([](const HttpRequest&, HttpResponse& res) { res.status = 200; });
  // The extra slash checks the joining of address and path: the request must still arrive at
  // "/api/upload" and not at "//api/upload".
  setCommunityURLSource([&] { return server.url() + "/"; });
  {
    // The account is changed under its own lock, and the block ends before the calls below that
    // read the account.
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
  // Laps 1 and 2 were both uploaded, so an empty outbox here proves that lap 3 was not queued.
  EXPECT_TRUE(cloudSnapshot().outbox.empty());
}

TEST_F(Cloud, RouteActions) {
  // newkey: 48 lowercase hex digits, nothing stored.
  HttpResponse r = call(router, "POST", "/api/cloud", R"({"ACTION":"newkey"})");
  ASSERT_EQ(r.status, 200);
  std::string key = json::parse(r.body)["key"];
  EXPECT_EQ(key.size(), 48u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(home.profile()) / "cloud.json"));

  r = save("laps.example.com/", " key-1 ", true);
  ASSERT_EQ(r.status, 200);
  json st = json::parse(r.body);
  EXPECT_EQ(st["url"], "https://laps.example.com");
  EXPECT_EQ(st["hasKey"], true);
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["waiting"], 0);
  EXPECT_EQ(cloudSnapshot().config.key, "key-1");
  // The settings file is protected: the key is not in it as text.
  auto stored = readFile((fs::path(home.profile()) / "cloud.json").string());
  // Must stop on failure, because the next line dereferences the optional.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("key-1"), std::string::npos);

  // A blank key keeps the stored one; a blank address clears the address.
  ASSERT_EQ(save("", "  ", false).status, 200);
  EXPECT_EQ(cloudSnapshot().config.key, "key-1");
  EXPECT_EQ(cloudSnapshot().config.url, "");
  // Reloading drops the copy in memory, so the key checked next can only come from the file.
  loadCloud();
  EXPECT_EQ(cloudSnapshot().config.key, "key-1") << "saved through secret storage";

  r = save("http://laps.example.com", "other", true);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"], "the address must start with https://");
  EXPECT_EQ(cloudSnapshot().config.key, "key-1") << "a refused save changes nothing";

  // The address was cleared above and the refused save did not bring one back, so the action has
  // to stop before any request.
  r = call(router, "POST", "/api/cloud", R"({"action":"test"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"], "save the address and the key first");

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
    // at(0) throws if no request arrived, which fails the test as well.
    EXPECT_EQ(store.seen().at(0).target, "/api/me");
  }

  // Gives "forget" a waiting lap and an outbox file to remove.
  queueLap(session("s1"), lap("s1", 1));
  r = call(router, "POST", "/api/cloud", R"({"action":"forget"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["waiting"], 0);
  EXPECT_FALSE(fs::exists(fs::path(home.profile()) / "cloud.json"));
  EXPECT_FALSE(fs::exists(fs::path(home.profile()) / "cloud-outbox.json"));

  // An unknown action, text that is not JSON, and valid JSON that is not an object.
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
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // loadCloud reads it.
  std::ofstream(file) << cut;
  loadCloud();
  EXPECT_TRUE(cloudSnapshot().outbox.empty());
  EXPECT_TRUE(fs::exists(fs::path(file.string() + ".unreadable")));
  ASSERT_EQ(save("https://laps.example.com", "k", true).status, 200);
  queueLap(session("s2"), lap("s2", 1));
  // Queueing wrote a new outbox in the meantime, and the copy set aside must still hold the old
  // bytes.
  EXPECT_EQ(readFile(file.string() + ".unreadable").value_or(""), cut);
}

}  // namespace
}  // namespace vt
