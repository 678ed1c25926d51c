// The live telemetry path end to end: a simulation image published in shared memory, the program's reader
// finding it, the telemetry routes and the live stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "telemetry/image.h"
#include "telemetry/image_builder.h"

namespace vt {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace e2e;

const char* kSession = "WeekendInfo:\n TrackDisplayName: Okayama\n TrackConfigName: Short\n"
                       "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n - CarIdx: 0\n   CarScreenName: Mazda MX-5\n";

json getJSON(int port, const std::string& target) {
  reply r = request(port, target);
  EXPECT_EQ(r.status, 200) << target << ": " << r.body;
  return json::parse(r.body, nullptr, false);
}

bool connected(int port) {
  json j = getJSON(port, "/api/now");
  return j.is_object() && j.value("connected", false);
}

// A simulation's image in shared memory under the test's own names, written frame by frame.
struct liveImage {
  testimg::imageBuilder b;
  std::unique_ptr<shmObject> shm;
  dataEvent event;

  explicit liveImage(const ownShmNames& names) : event(names.event().c_str()) {
    b.add("Speed", kFloat, 1, "m/s", "GPS vehicle speed")
        .add("RPM", kFloat, 1, "revs/min")
        .add("Gear", kInt)
        .add("SessionTime", kDouble, 1, "s")
        .add("Tiny", kDouble)
        .add("NaN", kDouble)
        .add("Inf", kFloat)
        .add("OnPitRoad", kBool)
        .add("CarIdxLap", kInt, 3)
        .add("Driver", kChar, 32);
    shm = std::make_unique<shmObject>(names.mem().c_str(), b.layout());
    b.attach(shm->mem());
    b.setSession(kSession);
  }

  void frame(float speed, int gear) {
    b.begin();
    b.set("Speed", speed);
    b.set("RPM", 1.0000049f);
    b.set("Gear", gear);
    b.set("SessionTime", 12.3456789);
    b.set("Tiny", 0.0000125);
    b.set("NaN", std::nan(""));
    b.set("Inf", std::numeric_limits<float>::infinity());
    b.set("OnPitRoad", 1);
    for (int k = 0; k < 3; ++k) b.set("CarIdxLap", k + 1, k);
    b.setText("Driver", "Ren\xe9 Arnoux");
    b.commit();
    event.signal();
  }
};

TEST(TelemetryE2E, RecordingPublishedAsALiveImage) {
  std::string path = std::string(VANTOR_SOURCE_DIR) + "/../shared/fixtures/spielberg-testing.ibt";
  std::ifstream f(path, std::ios::binary);
  if (!f) GTEST_SKIP() << "fixture " << path << " is not there";
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

  ownShmNames names;
  shmObject shm(names.mem().c_str(), file.size());
  std::memcpy(shm.mem(), file.data(), file.size());
  program p;
  ASSERT_TRUE(eventually([&] { return connected(p.port()); }, 10s)) << "the reader did not find the image";

  // What the image holds, read here with the same parser.
  std::span<const uint8_t> img(file.data(), file.size());
  imageHeader h;
  ASSERT_EQ(readHeader(img, h), "");
  std::vector<VarHeader> vars;
  ASSERT_EQ(readVarHeaders(img, h, vars), "");
  std::vector<uint8_t> buf;
  size_t len = 0;
  int32_t tick = 0;
  ASSERT_TRUE(latestBuffer(img, buf, len, tick));

  json now = getJSON(p.port(), "/api/now");
  EXPECT_EQ(now["source"], "iracing");
  EXPECT_EQ(now["track"], "Red Bull Ring · Grand Prix");
  EXPECT_EQ(now["car"], "Mercedes-AMG W13 E Performance");

  json schema = getJSON(p.port(), "/api/schema");
  ASSERT_EQ(schema.size(), 276u);
  EXPECT_EQ(schema, json(vars));

  reply session = request(p.port(), "/api/session");
  EXPECT_EQ(session.body, readSessionInfo(img, h));
  EXPECT_NE(session.headers.find("text/yaml; charset=utf-8"), std::string::npos);

  json snap = getJSON(p.port(), "/api/snapshot");
  EXPECT_EQ(snap["tick"], tick);
  EXPECT_EQ(snap.size(), vars.size() + 1);
  for (const VarHeader& v : vars) {
    EXPECT_EQ(snap[v.name], decodeValue(v, buf.data(), len)) << v.name;
    // Reals carry at most 5 (float) or 6 (double) decimals.
    if (v.count == 1 && snap[v.name].is_number_float()) {
      double x = snap[v.name].get<double>();
      double scale = v.type == "float" ? 1e5 : 1e6;
      EXPECT_NEAR(x * scale, std::round(x * scale), 1e-6 * std::max(1.0, std::fabs(x * scale))) << v.name;
    }
  }
}

TEST(TelemetryE2E, RoutesDecodeByTheRules) {
  ownShmNames names;
  liveImage live(names);
  live.frame(0.1f, 3);
  program p;
  ASSERT_TRUE(eventually([&] { return connected(p.port()); }, 10s));
  json snap = getJSON(p.port(), "/api/snapshot");
  EXPECT_EQ(snap["tick"], 1);
  EXPECT_EQ(snap["Speed"].dump(), "0.1");
  EXPECT_EQ(snap["RPM"].dump(), "1.0");
  EXPECT_EQ(snap["Gear"], 3);
  EXPECT_EQ(snap["SessionTime"].dump(), "12.345679");
  EXPECT_EQ(snap["Tiny"].dump(), "1.3e-05");
  EXPECT_TRUE(snap["NaN"].is_null());
  EXPECT_TRUE(snap["Inf"].is_null());
  EXPECT_EQ(snap["OnPitRoad"], true);
  EXPECT_EQ(snap["CarIdxLap"], json::array({1, 2, 3}));
  EXPECT_EQ(snap["Driver"], "Ren\xc3\xa9 Arnoux");
  json now = getJSON(p.port(), "/api/now");
  EXPECT_EQ(now["track"], "Okayama · Short");
  EXPECT_EQ(now["car"], "Mazda MX-5");
  EXPECT_EQ(now["game"], "auto");
  EXPECT_EQ(now["demo"], false);
}

TEST(TelemetryE2E, StreamFollowsTheImage) {
  ownShmNames names;
  liveImage live(names);
  live.frame(10, 1);
  program p;
  ASSERT_TRUE(eventually([&] { return connected(p.port()); }, 10s));

  // Three clients; each starts with the full state.
  std::vector<std::unique_ptr<eventStream>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<eventStream>(p.port(), "?hz=60&vars=Speed,,Nope,%20Gear"));
  for (auto& c : clients) {
    ASSERT_TRUE(c->ok());
    std::vector<std::string> order;
    std::vector<std::string> data;
    for (int i = 0; i < 6; ++i) {
      auto e = c->next();
      ASSERT_TRUE(e);
      order.push_back(e->name);
      data.push_back(e->data);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"status", "config", "schema", "fields", "session", "t"}));
    EXPECT_NE(c->headers().find("text/event-stream"), std::string::npos);
    EXPECT_NE(c->headers().find("X-Accel-Buffering: no"), std::string::npos);
    EXPECT_EQ(json::parse(data[0])["connected"], true);
    EXPECT_EQ(json::parse(data[3]), (json{"Speed", "Gear"}));
    EXPECT_EQ(json::parse(data[4]), kSession);
    EXPECT_EQ(json::parse(data[5]), json::parse(R"({"k":1,"v":[10.0,1]})"));
  }

  // Each new frame reaches every client, once.
  for (int n = 2; n <= 5; ++n) {
    live.frame(static_cast<float>(n * 10), n);
    for (auto& c : clients) {
      auto e = c->next(2000ms);
      ASSERT_TRUE(e) << "frame " << n;
      EXPECT_EQ(e->name, "t");
      EXPECT_EQ(json::parse(e->data)["k"], n);
      EXPECT_EQ(json::parse(e->data)["v"][1], n);
    }
  }
  for (auto& c : clients) EXPECT_FALSE(c->next(200ms)) << "a frame was sent twice";

  // The simulation leaves the car: the status changes, the last layout, text and values stay.
  live.b.setConnected(false);
  live.event.signal();
  auto st = clients[0]->nextNamed("status", 3000ms);
  ASSERT_TRUE(st);
  json s = json::parse(st->data);
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["source"], "iracing");

  // Then the simulation ends. After 10 s without a session the reader drops the source.
  live.shm->unlink();
  st = clients[0]->nextNamed("status", 15000ms);
  ASSERT_TRUE(st);
  EXPECT_EQ(json::parse(st->data)["source"], "");
  EXPECT_EQ(getJSON(p.port(), "/api/schema").size(), 10u);
  EXPECT_EQ(request(p.port(), "/api/session").body, kSession);
  json snap = getJSON(p.port(), "/api/snapshot");
  EXPECT_EQ(snap["tick"], 5);
  EXPECT_EQ(snap["Gear"], 5);
  // A quiet stream still hears from the server every 15 s.
  auto keep = clients[1]->next(16000ms);
  while (keep && !keep->name.empty()) keep = clients[1]->next(16000ms);
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->data, "keepalive");

  // A client that connects now gets the full state, without values.
  eventStream late(p.port(), "?vars=*");
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) {
    auto e = late.next();
    ASSERT_TRUE(e);
    order.push_back(e->name);
    if (e->name == "fields") {
      EXPECT_EQ(json::parse(e->data).size(), 10u);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"status", "config", "schema", "fields", "session"}));
  EXPECT_FALSE(late.next(300ms));

  // The log tells the story, without a line per frame.
  std::ifstream logFile(p.dir() / "state" / "Vantor" / "vantor.log");
  std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  for (const char* line : {"Connected to iracing telemetry", "iRacing session active", "Telemetry: 10 variables at 60 Hz",
                           "Waiting for you to get in the car..."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 12) << log;
}

TEST(TelemetryE2E, BrokenImagesAreRefusedWithoutHarm) {
  ownShmNames names;
  program p;
  // How many times the log says an image was dropped as unreadable.
  auto unreadable = [&] {
    std::ifstream logFile(p.dir() / "state" / "Vantor" / "vantor.log");
    std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = log.find("Telemetry header unreadable"); at != std::string::npos;
         at = log.find("Telemetry header unreadable", at + 1))
      ++n;
    return n;
  };
  // Each of these images is opened, found unreadable and dropped again; the program carries on.
  struct broken {
    const char* what;
    size_t size;
    int32_t numBuf;
  } cases[] = {{"empty object", 0, 3}, {"truncated header", 50, 3}, {"no buffers", 4096, 0},
               {"nine buffers", 4096, 9}};
  for (auto& c : cases) {
    shmObject shm(names.mem().c_str(), c.size);
    if (c.size >= 112) {
      int32_t header[10] = {2, 1, 60, 1, 100, 200, 5, 144, c.numBuf, 64};
      std::memcpy(shm.mem(), header, sizeof header);
    }
    if (c.size == 0) {
      // An object too small to map leaves no trace (the reader only looks again two seconds later).
      std::this_thread::sleep_for(2500ms);
    } else {
      // Found unreadable twice after it was made: the second time it was surely this image.
      const size_t before = unreadable();
      EXPECT_TRUE(eventually([&] { return unreadable() >= before + 2; }, 10s)) << c.what;
    }
    EXPECT_TRUE(p.running()) << c.what;
    json now = getJSON(p.port(), "/api/now");
    EXPECT_EQ(now["connected"], false) << c.what;
  }
  // A connected image whose variable headers, values and session text lie outside it.
  testimg::imageBuilder b;
  b.add("Speed", kFloat).add("Gear", kInt);
  shmObject shm(names.mem().c_str(), b.layout(1, 64));
  b.attach(shm.mem());
  b.put(20, 1 << 30);  // session text out of range
  b.put(16, 4096);
  int32_t farOffset = 1 << 20;
  std::memcpy(shm.mem() + b.varHeaderOffset() + kVarHeaderSize + 4, &farOffset, 4);  // Gear past the buffer
  b.begin();
  b.commit();
  ASSERT_TRUE(eventually([&] { return connected(p.port()); }, 10s));
  json snap = getJSON(p.port(), "/api/snapshot");
  EXPECT_EQ(snap["Speed"], 0.0);
  EXPECT_TRUE(snap["Gear"].is_null());
  EXPECT_EQ(request(p.port(), "/api/session").body, "");
  b.put(24, 1000000);  // variable headers past the end: the previous list stays
  b.put(12, 2);
  // A frame after the change: once it is served, the reader has read the changed header.
  const int tick = snap["tick"].get<int>();
  b.begin();
  b.commit();
  ASSERT_TRUE(eventually([&] { return getJSON(p.port(), "/api/snapshot")["tick"].get<int>() > tick; }));
  EXPECT_EQ(getJSON(p.port(), "/api/schema").size(), 2u);
  EXPECT_TRUE(p.running());
}

}  // namespace
}  // namespace vt
