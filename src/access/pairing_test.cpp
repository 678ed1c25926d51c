/*
 * Runs device pairing through its real routes on a Router in memory, with no socket and with a
 * clock the tests set by hand. Most tests get the current PIN, post it to /api/pair, take the
 * token out of the Set-Cookie reply and send it back as a Cookie to see what the predicates
 * answer. The PIN, the device store and the failure table live for the whole process, so the
 * fixture clears them before each test. A test that needs a restart calls resetPairing again, and
 * the next access reads the file.
 */
#include "access/pairing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "access/guard.h"
#include "access/test_support.h"
#include "access/tickets.h"
#include "core/jsonio.h"
#include "core/secrets.h"
#include "platform/keystore.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using vt::testing::request;
namespace fs = std::filesystem;

// The time fakeNow reports. It is a plain variable without a lock, so change it only while no
// other thread is serving requests.
AccessTime gFake;
AccessTime fakeNow() { return gFake; }

// Remote addresses carry a port, as a socket would report them. This one plays the PC itself,
// kPhone a device on the LAN.
const std::string kLoop = "127.0.0.1:50123";
const std::string kPhone = "192.168.1.20:40000";

// A fixed moment: 2026-03-01 12:00:00 UTC.
AccessTime noon() { return AccessClock::from_time_t(1772366400); }

// googletest builds a new fixture object for each test, so router_ starts without routes, while
// the state behind the free functions carries over and has to be reset.
class Pairing : public ::testing::Test {
 protected:
  // Everything left by the previous test goes first, and the clock is set before any PIN is made,
  // so ages count from noon exactly.
  void SetUp() override {
    platform::forgetProtectionKeys();
    resetPairing();
    resetTickets();
    gFake = noon();
    setAccessClock(fakeNow);
    registerPairingRoutes(router_);
  }
  // The clock hook outlives the fixture; left in place, it would hold later tests at the last
  // value of gFake.
  void TearDown() override { setAccessClock(nullptr); }

  // The request is taken by value, so setting the body leaves the caller's copy alone and one
  // request can be sent again.
  HttpResponse call(HttpRequest req, const std::string& body = "") {
    req.body = body;
    HttpResponse res;
    router_.serve(req, res);
    return res;
  }
  // Sends from kLoop because /api/devices answers 403 to others. A failed status check does not
  // stop here, so a body that is not JSON then throws in json::parse.
  json devices(const std::string& body = "", const std::string& method = "POST") {
    HttpResponse res = call(request(kLoop, body.empty() && method == "GET" ? "GET" : method, "/api/devices"), body);
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body);
  }
  // Pairs from `ip` with the right PIN; returns the device token from the cookie.
  std::string pair(const std::string& remote = kPhone, const std::string& ua = "") {
    HttpRequest req = request(remote, "POST", "/api/pair", {{"User-Agent", ua}});
    // The name is sent empty so that the device is named from `ua`. The PIN is asked for on each
    // call, since a successful pairing replaces it.
    HttpResponse res = call(req, json{{"pin", currentPIN()}, {"name", ""}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    std::smatch m;
    // The match results point into this string, so it needs a variable that lives as long as `m`.
    std::string cookie = res.header("Set-Cookie");
    EXPECT_TRUE(std::regex_search(cookie, m, std::regex("^gn_dev=([0-9a-f]{64});"))) << cookie;
    // EXPECT_TRUE goes on after a failure; a failed search leaves `m` empty, and the caller then
    // gets an empty token.
    return m.size() > 1 ? m[1].str() : std::string();
  }
  HttpRequest phone(const std::string& path, const std::string& token) {
    return request(kPhone, "GET", path, {{"Cookie", "gn_dev=" + token}});
  }

  // Must stay above dir_, which is initialised from it: members are built in the order they are
  // declared.
  vt::testing::configHome home_;
  std::string dir_ = home_.path;
  Router router_;
};

// A missing file and an empty one both give "", so tests that care about the difference ask
// fs::exists.
std::string fileBytes(const std::string& path) { return readFile(path).value_or(""); }

TEST_F(Pairing, PinLivesTenMinutes) {
  std::string pin = currentPIN();
  EXPECT_TRUE(std::regex_match(pin, std::regex("[0-9]{6}"))) << pin;
  gFake = noon() + 600s;
  EXPECT_EQ(currentPIN(), pin) << "still valid at 12:10:00";
  // One millisecond past the limit the old PIN has expired, and this call makes the next one at
  // 12:10:00.001.
  gFake = noon() + 600s + 1ms;
  std::string next = currentPIN();
  EXPECT_TRUE(std::regex_match(next, std::regex("[0-9]{6}")));
  // At 12:20:00 the second PIN is 599.999 s old, just inside its own ten minutes.
  gFake = noon() + 1200s;
  EXPECT_EQ(currentPIN(), next) << "the new PIN lives from the moment it was made";
}

TEST_F(Pairing, RightPinPairsAndKeepsOnlyTheHash) {
  std::string pin = currentPIN();
  HttpRequest req = request(kPhone, "POST", "/api/pair", {{"User-Agent", "Mozilla/5.0 (iPhone; CPU iPhone OS 17 like Mac OS X)"}});
  // The spaces and the line break around the PIN must be trimmed before it is compared.
  HttpResponse res = call(req, json{{"pin", "  " + pin + "\n"}, {"name", ""}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"paired\":true}\n");
  std::string cookie = res.header("Set-Cookie");
  std::smatch m;
  // The whole header has to match, so an added or missing attribute fails. The expiry is five
  // calendar years after noon: 1826 days because of 29 February 2028, where 5 × 365 would end a
  // day early.
  ASSERT_TRUE(std::regex_match(
      cookie, m,
      std::regex("gn_dev=([0-9a-f]{64}); Path=/; Expires=Sat, 01 Mar 2031 12:00:00 GMT; HttpOnly; SameSite=Lax")))
      << cookie;
  std::string token = m[1];

  pairFile f = pairedSnapshot();
  ASSERT_EQ(f.devices.size(), 1u);
  EXPECT_TRUE(std::regex_match(f.devices[0].id, std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(f.devices[0].name, "iPhone");
  EXPECT_EQ(f.devices[0].hash, tokenHash(token));
  EXPECT_EQ(f.devices[0].added, noon());
  EXPECT_EQ(f.devices[0].lastSeen, noon());
  EXPECT_NE(currentPIN(), pin) << "the PIN changes once a device has paired";

  std::string stored = fileBytes(pairedPath());
  // rfind with position 0 can only match at the very start, which makes it a "starts with" test.
  EXPECT_EQ(stored.rfind("GNSEC1\n", 0), 0u);
  EXPECT_EQ(stored.find(token), std::string::npos);
  // The raw bytes are in protected form, so not finding the token there proves little; the
  // readable text is searched as well.
  auto plain = readSecret(pairedPath());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find(token), std::string::npos) << "only the hash is kept";
  EXPECT_NE(plain->find(tokenHash(token)), std::string::npos);

  HttpResponse dummy;
  EXPECT_TRUE(devicePaired(phone("/api/now", token)));
  EXPECT_FALSE(needsPairing(dummy, phone("/", token)));
  EXPECT_FALSE(needsPairingAny(phone("/api/info", token)));
  // The same request without the cookie must pair, which shows that the cookie made the difference
  // above.
  EXPECT_TRUE(needsPairingAny(request(kPhone, "GET", "/api/info")));
}

TEST_F(Pairing, WrongPinsLockTheAddressOutForFiveMinutes) {
  std::string pin = currentPIN();
  // Any six digits other than the PIN will do; the second choice covers a PIN that happens to be
  // 000000.
  std::string wrong = pin == "000000" ? "000001" : "000000";
  AccessTime first = noon();
  for (int i = 0; i < 5; ++i) {
    gFake = first + std::chrono::seconds(10 * i);
    HttpResponse res = call(request(kPhone, "POST", "/api/pair"), json{{"pin", wrong}}.dump());
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "{\"error\":\"wrong PIN\"}\n");
  }
  // The five failures at 0 to 40 s are all under five minutes old, so even the right PIN is
  // refused and no cookie is set.
  gFake = first + 60s;
  HttpResponse res = call(request(kPhone, "POST", "/api/pair"), json{{"pin", pin}}.dump());
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "{\"error\":\"too many wrong PINs: wait 5 minutes\"}\n");
  EXPECT_TRUE(res.header("Set-Cookie").empty());

  // Another address is not locked out.
  HttpResponse other = call(request("192.168.1.21:1", "POST", "/api/pair"), json{{"pin", wrong}}.dump());
  // This is the sixth failure in all, still below the shared limit of ten, so the PIN stays the
  // same for the last step.
  EXPECT_EQ(other.body, "{\"error\":\"wrong PIN\"}\n");

  // The latest wrong PIN, at 40 s, is now 320 s old, and the PIN itself is 360 s old, within its
  // 600 s.
  gFake = first + 360s;
  res = call(request(kPhone, "POST", "/api/pair"), json{{"pin", pin}}.dump());
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(Pairing, FailureTableIsPruned) {
  // Fewer than ten, the limit over all addresses together.
  for (int i = 0; i < 8; ++i) {
    call(request("10.0.0." + std::to_string(i) + ":1", "POST", "/api/pair"), R"({"pin":"x"})");
  }
  EXPECT_EQ(pairFailureAddresses(), 8u);
  // The eight failures at noon are now 301 s old and no longer count, so only the address that
  // fails next remains.
  gFake = noon() + 301s;
  call(request("10.0.1.1:1", "POST", "/api/pair"), R"({"pin":"x"})");
  EXPECT_EQ(pairFailureAddresses(), 1u) << "addresses whose failures are over five minutes old are forgotten";
}

TEST_F(Pairing, WrongPinsFromAllAddressesTogetherGiveANewPinAndAPause) {
  std::string pin = currentPIN();
  std::string wrong = pin == "000000" ? "000001" : "000000";
  AccessTime first = noon();
  // One failure per address keeps each below its own limit of five, so only the shared limit can
  // act.
  for (int i = 0; i < 10; ++i) {
    gFake = first + std::chrono::seconds(i);
    HttpResponse res = call(request("10.0.2." + std::to_string(i) + ":1", "POST", "/api/pair"), json{{"pin", wrong}}.dump());
    EXPECT_EQ(res.body, "{\"error\":\"wrong PIN\"}\n") << i;
  }
  // The old PIN is only 9 s old here, so its age cannot be the cause of the change.
  std::string next = currentPIN();
  EXPECT_NE(next, pin) << "the PIN guessed at ten times is replaced";
  // The failures at 0 to 9 s all still count, so the right PIN is refused even from an address
  // that never failed. At 300 s the first drops out and nine are left.
  gFake = first + 299s;
  HttpResponse paused = call(request("10.0.3.1:1", "POST", "/api/pair"), json{{"pin", next}}.dump());
  EXPECT_EQ(paused.status, 403);
  EXPECT_EQ(paused.body, "{\"error\":\"too many wrong PINs: wait 5 minutes\"}\n");
  // Once the first of them is five minutes old, there is room for one attempt again.
  gFake = first + 300s;
  HttpResponse res = call(request("10.0.3.1:1", "POST", "/api/pair"), json{{"pin", next}}.dump());
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(Pairing, PairRouteInput) {
  EXPECT_EQ(call(request(kPhone, "GET", "/api/pair")).status, 405);
  EXPECT_EQ(call(request(kPhone, "GET", "/api/pair")).body, "POST only\n");
  std::string pin = currentPIN();
  // More than 1024 bytes of JSON cannot be read: the PIN is then empty.
  std::string big = json{{"pin", pin}, {"name", std::string(2000, 'x')}}.dump();
  // This body holds the right PIN, yet it counts as a wrong one. With the next line that makes two
  // failures, too few to lock the phone out before the valid attempt below.
  EXPECT_EQ(call(request(kPhone, "POST", "/api/pair"), big).body, "{\"error\":\"wrong PIN\"}\n");
  EXPECT_EQ(call(request(kPhone, "POST", "/api/pair"), "not json").body, "{\"error\":\"wrong PIN\"}\n");
  // A name from the device is cleaned and cut to 40 characters.
  std::string name = " \t Lap\x01top de Ñandú " + std::string(60, 'z');
  HttpResponse res = call(request(kPhone, "POST", "/api/pair"), json{{"pin", pin}, {"name", name}}.dump());
  ASSERT_EQ(res.status, 200);
  std::string got = pairedSnapshot().devices.at(0).name;
  // Outer blanks and the control character are gone. "Laptop de Ñandú " is 16 characters, which
  // leaves room for 24 of the 60 z. The limit counts characters, not bytes: Ñ and ú take two bytes
  // each in UTF-8.
  EXPECT_EQ(got, "Laptop de Ñandú " + std::string(24, 'z'));
}

// The iPhone and iPad texts also contain "Mac OS X", so a check for that phrase alone would call
// them Mac.
TEST_F(Pairing, DeviceNames) {
  struct Case {
    const char* ua;
    const char* name;
  } cases[] = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "iPad"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8)", "Android"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Windows PC"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Mac"},
      {"curl/7.88.1", "Device"},
      {"", "Device"},
  };
  for (auto& c : cases) EXPECT_EQ(deviceName(c.ua), c.name) << c.ua;
}

TEST_F(Pairing, ShortCookieIsNotLookedUpAndLastSeenIsKeptToTheHour) {
  std::string token = pair();
  EXPECT_FALSE(devicePaired(phone("/", token.substr(0, 19))));
  // This one has the full length of a token, but its hash belongs to no device.
  EXPECT_FALSE(devicePaired(phone("/", std::string(64, '0'))));
  std::string before = fileBytes(pairedPath());
  // The hour is measured from the stored lastSeen, not from the previous request. At 60 minutes
  // exactly nothing is written; at 61 the store is saved. Measured from the previous request,
  // steady use would never refresh it.
  for (int minute = 1; minute <= 60; ++minute) {
    gFake = noon() + std::chrono::minutes(minute);
    EXPECT_TRUE(devicePaired(phone("/api/now", token)));
  }
  EXPECT_EQ(fileBytes(pairedPath()), before) << "no write within the hour";
  EXPECT_EQ(pairedSnapshot().devices[0].lastSeen, noon());
  gFake = noon() + 61min;
  EXPECT_TRUE(devicePaired(phone("/api/now", token)));
  EXPECT_NE(fileBytes(pairedPath()), before);
  EXPECT_EQ(pairedSnapshot().devices[0].lastSeen, noon() + 61min);
}

TEST_F(Pairing, CodesAndLink) {
  std::vector<std::string> urls = {"http://192.168.1.23:8484", "http://[fe80::1]:8484", "http://pc.local:8484",
                                   "http://10.0.0.5:8485"};
  // The IPv6 address and the host name give no code. The PIN stays text, so its leading zero
  // survives.
  EXPECT_EQ(pairCodesFrom(urls, "012345"), (std::vector<std::string>{"23-012345", "5-012345"}));
  EXPECT_TRUE(pairCodesFrom({}, "012345").empty());
  std::string pin = currentPIN();
  // The link carries the live PIN, so it is read just before. The slash at the end of the address
  // must not be doubled, and %2F is the encoded "/" for `next`.
  EXPECT_EQ(appPairLinkFrom({"http://192.168.1.23:8484/"}), "http://192.168.1.23:8484/pair?pin=" + pin + "&next=%2F");
  EXPECT_EQ(appPairLinkFrom({}), "");
}

TEST_F(Pairing, DevicesRouteIsForThisPCOnly) {
  // A tunnel client running on this PC connects from loopback, so the address alone does not prove
  // a local request; the Cloudflare header or the tunnel's host name must also lead to a refusal.
  for (auto& req : {request(kPhone, "GET", "/api/devices"),
                    request(kLoop, "GET", "/api/devices", {{"Cf-Connecting-Ip", "1.2.3.4"}}),
                    request(kLoop, "POST", "/api/devices", {{"Host", "abc.trycloudflare.com"}})}) {
    HttpResponse res = call(req, R"({"action":"removeAll"})");
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "only from this PC\n");
  }
}

TEST_F(Pairing, DevicesRouteActions) {
  json j = devices("", "GET");
  EXPECT_TRUE(std::regex_match(j["pin"].get<std::string>(), std::regex("[0-9]{6}")));
  EXPECT_TRUE(j["codes"].is_array());
  EXPECT_TRUE(j["urls"].is_array());
  EXPECT_EQ(j["pinOn"], true);
  // In milliseconds since 1970, counted from when the PIN was made: 1772367000000 here.
  EXPECT_EQ(j["expires"], std::chrono::duration_cast<std::chrono::milliseconds>((noon() + 600s).time_since_epoch()).count());
  EXPECT_EQ(j["devices"], json::array());
  EXPECT_FALSE(fs::exists(pairedPath())) << "a GET changes nothing";

  std::string pin = j["pin"];
  j = devices(R"({"action":"newpin"})");
  EXPECT_NE(j["pin"], pin);

  // The second argument is the User-Agent, from which the expected names below are derived.
  pair(kPhone, "Android");
  pair("192.168.1.30:1", "iPad");
  j = devices("", "GET");
  ASSERT_EQ(j["devices"].size(), 2u);
  EXPECT_EQ(j["devices"][0]["name"], "Android");
  EXPECT_EQ(j["devices"][0]["added"], "2026-03-01T12:00:00Z");
  EXPECT_FALSE(j["devices"][0].contains("hash"));

  std::string id = j["devices"][0]["id"];
  j = devices(json{{"action", "remove"}, {"id", id}}.dump());
  ASSERT_EQ(j["devices"].size(), 1u);
  EXPECT_EQ(j["devices"][0]["name"], "iPad");

  j = devices(R"({"action":"pin"})");
  EXPECT_EQ(j["pinOn"], true) << "without a boolean `on` nothing is switched";
  j = devices(R"({"action":"pin","on":false})");
  EXPECT_EQ(j["pinOn"], false);
  EXPECT_FALSE(pinRequired());
  EXPECT_FALSE(needsPairingAny(request(kPhone, "GET", "/api/info")));
  HttpResponse dummy;
  EXPECT_FALSE(needsPairing(dummy, request(kPhone, "GET", "/api/now")));
  // Switching pairing off opens the other routes to the LAN, but not the management of devices.
  EXPECT_EQ(call(request(kPhone, "GET", "/api/devices")).status, 403) << "still only this PC";
  j = devices(R"({"action":"pin","on":true})");
  EXPECT_EQ(j["pinOn"], true);

  j = devices(R"({"action":"removeAll"})");
  EXPECT_EQ(j["devices"], json::array());

  // Earlier POSTs have already written the file, so it is deleted to show that even an unknown
  // action writes it again.
  fs::remove(pairedPath());
  j = devices(R"({"action":"whatever"})");
  EXPECT_TRUE(fs::exists(pairedPath())) << "every POST saves the store";
}

TEST_F(Pairing, StoreSurvivesARestart) {
  pair(kPhone, "Android");
  devices(R"({"action":"pin","on":false})");
  pairFile before = pairedSnapshot();
  resetPairing();
  // With the cached keys dropped too, both the store and what is needed to read it must come from
  // outside this process's memory.
  platform::forgetProtectionKeys();
  pairFile after = pairedSnapshot();
  EXPECT_TRUE(after.off);
  ASSERT_EQ(after.devices.size(), 1u);
  EXPECT_EQ(after.devices[0].id, before.devices[0].id);
  EXPECT_EQ(after.devices[0].hash, before.devices[0].hash);
  EXPECT_EQ(after.devices[0].added, before.devices[0].added);
  // Octal 0600: only the owner may read and write the file.
  EXPECT_EQ(test::modeOf(pairedPath()), 0600u);
}

TEST_F(Pairing, ChangesFromManyThreadsLeaveTheLastStateOnDisk) {
  // The store is written outside the pairing lock; a copy taken earlier must never land after a later one.
  std::vector<std::thread> threads;
  // Six threads send 15 changes each, half of the 90 switching pairing on and half off. Which
  // comes last varies from run to run, so the test compares memory with the file instead of
  // expecting a fixed value.
  for (int t = 0; t < 6; ++t) {
    // `t` is copied because the loop changes it while threads run; the fixture is used by
    // reference and outlives them through the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        bool on = (t + i) % 2 == 0;
        HttpResponse res = call(request(kLoop, "POST", "/api/devices"), json{{"action", "pin"}, {"on", on}}.dump());
        EXPECT_EQ(res.status, 200);
      }
    });
  }
  for (auto& th : threads) th.join();
  bool inMemory = pairedSnapshot().off;
  // Drops the state in memory, so the next snapshot has to come from the file.
  resetPairing();
  EXPECT_EQ(pairedSnapshot().off, inMemory) << "the file holds an older state than the store";
}

TEST_F(Pairing, PlainFileFromAnOlderInstallIsReadAndProtected) {
  fs::create_directories(fs::path(pairedPath()).parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // store is read. It does not create directories, hence the line above.
  std::ofstream(pairedPath()) << R"({"off":false,"devices":[{"id":"0a0b0c0d","name":"Pixel","hash":")" +
                                     tokenHash(std::string(64, 'a')) +
                                     R"(","added":"2025-01-02T03:04:05.123456789+01:00","lastSeen":"2025-01-02T03:04:05Z"}]})";
  pairFile f = pairedSnapshot();
  ASSERT_EQ(f.devices.size(), 1u);
  EXPECT_EQ(f.devices[0].name, "Pixel");
  // 03:04:05 at +01:00 is 02:04:05 UTC, and all nine digits of the fraction must survive.
  EXPECT_EQ(timeText(f.devices[0].added), "2025-01-02T02:04:05.123456789Z");
  // Loading alone rewrites a plain file in protected form; no pairing or POST was needed.
  EXPECT_EQ(fileBytes(pairedPath()).rfind("GNSEC1\n", 0), 0u);
  EXPECT_TRUE(devicePaired(phone("/", std::string(64, 'a'))));
}

// A file of white space counts as no store: pairing stays on with no devices, and loading does not
// rewrite it as it does a plain JSON file.
TEST_F(Pairing, BlankFileIsLeftAlone) {
  fs::create_directories(fs::path(pairedPath()).parent_path());
  std::ofstream(pairedPath()) << "  \n\n ";
  EXPECT_TRUE(pairedSnapshot().devices.empty());
  EXPECT_TRUE(pinRequired());
  EXPECT_EQ(fileBytes(pairedPath()), "  \n\n ");
}

TEST_F(Pairing, BrokenFileIsSetAsideBeforeItIsReplaced) {
  fs::create_directories(fs::path(pairedPath()).parent_path());
  // The escape \x01 ends at the g, which is no hexadecimal digit; text beginning with a to f would
  // be drawn into it.
  std::ofstream(pairedPath()) << "GNSEC1\n\x01garbage-that-is-no-blob";
  EXPECT_TRUE(pairedSnapshot().devices.empty());
  EXPECT_EQ(fileBytes(pairedPath()), "GNSEC1\n\x01garbage-that-is-no-blob") << "reading never changes it";
  // Pairing is the first save after the failed load, and it moves the old bytes to ".unreadable"
  // before writing the new store.
  pair();
  EXPECT_EQ(fileBytes(pairedPath() + ".unreadable"), "GNSEC1\n\x01garbage-that-is-no-blob");
  EXPECT_EQ(pairedSnapshot().devices.size(), 1u);
}

TEST_F(Pairing, PairPage) {
  HttpResponse res = call(request(kPhone, "GET", "/pair?next=%2F"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  // Each part is searched for literally, so renaming a variable in the page's script can fail this
  // test. The four sentences are joined into one part and must follow each other without a gap.
  for (const char* part : {"<title>Vantor · Pair</title>", "<h1>Vantor</h1>",
                           // The sub-page of Settings named as the page names it, in its four languages.
                           "Enter the PIN shown on your PC: Vantor → Settings → Phone and sharing.<br>"
                           "Escribe el PIN que aparece en tu PC: Vantor → Ajustes → Móvil y compartir.<br>"
                           "Gib die PIN ein, die dein PC zeigt: Vantor → Einstellungen → Handy und Teilen.<br>"
                           "Digite o PIN mostrado no seu PC: Vantor → Ajustes → Celular e compartilhamento.",
                           "inputmode=\"numeric\"", "autocomplete=\"one-time-code\"", "maxlength=\"6\"",
                           "pattern=\"[0-9]{6}\"", "required", "autofocus", "Pair / Emparejar", "#11151b", "#e7ebf1",
                           "#8a97a9", "#19202a", "#2b3542", "#ffb02e", "#ff6363", "max-width:360px", "/api/pair",
                           "params.get('pin')", "x.j.error || 'Error'"}) {
    EXPECT_NE(res.body.find(part), std::string::npos) << part;
  }
}

TEST_F(Pairing, PageGoesOnlyToPathsOfThisServer) {
  // The redirection is POSIX shell syntax; a status other than 0 means node cannot be run.
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // The page's own safeNext is put in front of the cases, so the shipped code is what runs. URL
  // parsers read a backslash as a slash and drop tabs, so '/\\evil.com' and '/\t/evil.com' would
  // both lead to another host despite their single leading slash.
  std::string script = std::string(kSafeNextScript) + R"JS(
const o = 'http://192.168.1.5:8484';
const cases = [['/live', '/live'], ['/a/b?c=1#d', '/a/b?c=1#d'], ['/', '/'], ['//evil.com', '/'],
  ['//evil.com/x', '/'], ['/\\evil.com', '/'], ['/\t/evil.com', '/'], ['https://evil.com/', '/'],
  ['javascript:alert(1)', '/'], ['', '/'], [null, '/'], ['live', '/']];
let bad = 0;
for (const [raw, want] of cases) {
  const got = safeNext(raw, o);
  if (got !== want) { console.log(JSON.stringify(raw), '->', got, 'want', want); bad++; }
}
process.exit(bad ? 1 : 0);
)JS";
  fs::path file = fs::path(dir_) / "next.js";
  std::ofstream(file) << script;
  // The script exits with 1 after printing each mismatch, so 0 means that all cases agreed.
  EXPECT_EQ(std::system(("node " + file.string()).c_str()), 0);
}

TEST(PairingTime, TextRoundTrip) {
  AccessTime t = AccessClock::from_time_t(1772366400) + std::chrono::nanoseconds(123456700);
  // The fraction .123456700 loses its closing zeros in the text.
  EXPECT_EQ(timeText(t), "2026-03-01T12:00:00.1234567Z");
  AccessTime back{};
  ASSERT_TRUE(parseTimeText(timeText(t), back));
  EXPECT_EQ(back, t);
  ASSERT_TRUE(parseTimeText("2026-03-01T13:30:00+01:30", back));
  // 13:30 at an offset of +01:30 is 12:00 UTC.
  EXPECT_EQ(timeText(back), "2026-03-01T12:00:00Z");
  // This text stands for a time that was never set and must give the default value.
  ASSERT_TRUE(parseTimeText("0001-01-01T00:00:00Z", back));
  EXPECT_EQ(back, AccessTime{});
  // In turn: empty, no time, a space for the T, no zone, month 13, a point without digits, and
  // text after the zone.
  for (const char* bad : {"", "2026-03-01", "2026-03-01 12:00:00Z", "2026-03-01T12:00:00", "2026-13-01T12:00:00Z",
                          "2026-03-01T12:00:00.Z", "2026-03-01T12:00:00Zx"}) {
    EXPECT_FALSE(parseTimeText(bad, back)) << bad;
  }
}

}  // namespace
}  // namespace vt
