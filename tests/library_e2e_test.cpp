// The real executable with its profiles, companion apps, setups library, wheel buttons and voice packs:
// each started with its own home folder, talked to over loopback as the program's own windows do.
#include <fcntl.h>
#include <linux/joystick.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "e2e_support.h"
#include "telemetry/image_builder.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The program in engine mode with the given home, on the port it reports, requests carrying its local cookie.
struct running {
  test::Child child;
  int port = 0;

  running(const test::TempHome& home, std::vector<std::string> extraArgs = {}, std::vector<std::string> env = {}) {
    // Folders the program looks in come only from this home.
    for (const char* n : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "VANTOR_INPUT_DIR", "WINEPREFIX", "XDG_DOCUMENTS_DIR"}) unsetenv(n);
    env.push_back("XDG_DATA_HOME=" + home.path + "/data");
    env.push_back("XDG_DATA_DIRS=" + home.path + "/nothing");
    std::vector<std::string> args = {"-engine", "-port", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    child = test::Child::start(test::exePath(), args, home, env);
    std::string out = child.readUntil("------------------------------------------------------------\n\n");
    port = test::reportedPort(out);
    size_t at = out.find("VANTOR_TOKEN=");
    if (at != std::string::npos) e2e::ownCookie() = "gn_lt=" + out.substr(at + 13, out.find('\n', at) - at - 13);
  }
  ~running() {
    child.kill(SIGTERM);
    child.wait(5000);
  }
  e2e::reply call(const std::string& target, const std::string& method = "GET", const std::string& body = "") const {
    return e2e::request(port, target, method, body);
  }
  json getJSON(const std::string& target) const {
    e2e::reply r = call(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json postJSON(const std::string& target, const json& body, int status = 200) const {
    e2e::reply r = call(target, "POST", body.dump());
    EXPECT_EQ(r.status, status) << target << " " << body << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // A multipart POST (the request helper sends no Content-Type of its own).
  e2e::reply upload(const std::string& target, const std::string& form, const std::string& boundary) const {
    int s = e2e::connectTo(port);
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + e2e::cookieLine() +
                      "Connection: close\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                      "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
    ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[65536];
    for (;;) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    e2e::reply r;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    r.headers = raw.substr(0, end);
    r.body = raw.substr(end + 4);
    return r;
  }
};

void write(const fs::path& p, const std::string& text, bool runnable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  if (runnable) ::chmod(p.c_str(), 0755);
}

std::string filePart(const std::string& b, const std::string& field, const std::string& file, const std::string& data) {
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"" +
         (file.empty() ? "" : "; filename=\"" + file + "\"") + "\r\n\r\n" + data + "\r\n";
}

std::string zipOf(const std::vector<std::pair<std::string, const std::string*>>& entries) {
  std::string path = (fs::temp_directory_path() / ("vantor-e2e-zip-" + std::to_string(::getpid()))).string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (auto& [name, data] : entries) {
    zip_int64_t i = zip_file_add(z, name.c_str(), zip_source_buffer(z, data->data(), data->size(), 0), 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 1);
  }
  zip_close(z);
  std::string bytes = readFile(path).value_or("");
  fs::remove(path);
  return bytes;
}

// ---- profiles ----

TEST(LibraryE2E, ProfilesKeepTheirOwnStoresAndTravelAsAFile) {
  test::TempHome home;
  write(fs::path(home.path) / "Documents/iRacing/setups/mx5/race.sto", "setup");
  running p(home);
  ASSERT_GT(p.port, 0);

  // Profile 1: its settings with two automatic overlays, its browser storage, a setup note, a new name.
  p.postJSON("/api/config", {{"alpha", 100}, {"autoWidgets", {"relative", "fuel"}}, {"closeOnExit", false}});
  p.postJSON("/api/profile/local", {{"gn.units", "imperial"}, {"gn.theme", "light"}});
  p.postJSON("/api/setups", {{"action", "note"}, {"key", "mx5/race.sto"}, {"notes", "for the race"}});
  p.postJSON("/api/profiles?action=rename&id=p1", {{"name", "Anna"}});

  // A second profile, made and switched to: every screen hears of it through the stream's config event.
  e2e::eventStream stream(p.port, "?hz=5&vars=Speed");
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream.nextNamed("config"));
  json list = p.postJSON("/api/profiles?action=create&switch=1", {{"name", "Ben"}});
  std::string ben = list["active"];
  ASSERT_NE(ben, "p1");
  json event = json::object();
  for (int i = 0; i < 5 && event.value("profile", "") != ben; ++i) {
    auto e = stream.nextNamed("config");
    ASSERT_TRUE(e) << "no config event after the switch";
    event = json::parse(e->data);
  }
  EXPECT_EQ(event["profile"], ben);
  EXPECT_EQ(event["profileName"], "Ben");
  EXPECT_EQ(event["config"]["alpha"], 255);
  EXPECT_EQ(event["config"]["autoWidgets"], nullptr);

  EXPECT_EQ(p.getJSON("/api/config")["config"]["alpha"], 255);
  EXPECT_EQ(p.getJSON("/api/profile/local")["local"], json::object());
  EXPECT_FALSE(p.getJSON("/api/setups")["cars"][0]["files"][0].contains("notes"));
  p.postJSON("/api/config", {{"alpha", 80}});

  // Back to Anna: her stores come back as she left them.
  p.postJSON("/api/profiles?action=switch&id=p1", json::object());
  json cfg = p.getJSON("/api/config")["config"];
  EXPECT_EQ(cfg["alpha"], 100);
  EXPECT_EQ(cfg["autoWidgets"], json::parse(R"(["relative","fuel"])"));
  EXPECT_EQ(p.getJSON("/api/setups")["cars"][0]["files"][0]["notes"], "for the race");
  EXPECT_EQ(p.getJSON("/api/profile/local")["local"]["gn.units"], "imperial");

  e2e::reply exported = p.call("/api/profile/export?id=p1");
  ASSERT_EQ(exported.status, 200);
  EXPECT_NE(exported.headers.find("Content-Disposition: attachment; filename=\"Vantor profile - Anna.json\""), std::string::npos);

  // Import on a fresh home: the same profile.
  test::TempHome fresh;
  running q(fresh);
  json meta = q.postJSON("/api/profile/import", json::parse(exported.body));
  EXPECT_EQ(meta["name"], "Anna");
  q.postJSON("/api/profiles?action=switch&id=" + meta["id"].get<std::string>(), json::object());
  json imported = q.getJSON("/api/config")["config"];
  EXPECT_EQ(imported["alpha"], 100);
  EXPECT_EQ(imported["autoWidgets"], json::parse(R"(["relative","fuel"])"));
  EXPECT_EQ(imported["closeOnExit"], false);
  EXPECT_EQ(q.getJSON("/api/profile/local")["local"], json::parse(R"({"gn.theme":"light","gn.units":"imperial"})"));

  // Deleting the active profile goes back to the first one.
  list = q.postJSON("/api/profiles?action=delete&id=" + meta["id"].get<std::string>(), json::object());
  EXPECT_EQ(list["active"], "p1");
  EXPECT_EQ(list["list"].size(), 1u);
  EXPECT_FALSE(fs::exists(fs::path(fresh.config()) / "Vantor/profiles" / meta["id"].get<std::string>()));
}

TEST(LibraryE2E, BadInputIsRefusedAndLosesNothing) {
  test::TempHome home;
  running p(home);
  p.postJSON("/api/config", {{"alpha", 90}});
  json before = p.getJSON("/api/profiles");

  struct {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/api/profiles?action=abc", "", 400, "unknown action\n"},
      {"POST", "/api/profiles?action=zapped&id=p1", "", 400, "unknown action\n"},
      {"POST", "/api/profiles?action=switch&id=pnope", "", 400, "unknown profile\n"},
      {"POST", "/api/profiles?action=delete&id=p1", "", 400, "keep at least one profile\n"},
      {"POST", "/api/profile/local", "[1,2]", 400, "bad data\n"},
      {"GET", "/api/profile/export?id=pnope", "", 404, "unknown profile\n"},
      {"GET", "/api/profile/import", "", 405, "POST only\n"},
      {"POST", "/api/profile/import", R"({"kind":"other"})", 400, "this is not a Vantor profile file\n"},
      {"GET", "/api/apps/do", "", 405, "POST only\n"},
      {"POST", "/api/apps/do", "not json", 400, "bad request\n"},
      {"POST", "/api/apps/do", R"({"action":"zzz"})", 400, "{\"error\":\"unknown action\"}\n"},
      {"POST", "/api/apps/do", R"({"action":"add","id":"nothing"})", 400, "{\"error\":\"unknown program\"}\n"},
      {"POST", "/api/apps/do", R"({"action":"add","id":"obs"})", 400, "{\"error\":\"not installed on this PC\"}\n"},
      {"POST", "/api/apps/do", R"({"action":"addShortcut","key":"123"})", 400, "{\"error\":\"shortcut not found\"}\n"},
      {"POST", "/api/apps/do", R"({"action":"launch","id":"nothing"})", 400, "{\"error\":\"unknown program\"}\n"},
      {"POST", "/api/setups", R"({"action":"note","key":"../x.sto"})", 400, "{\"error\":\"unknown setup\"}\n"},
      {"POST", "/api/setups", R"({"action":"folder"})", 400, "{\"error\":\"iRacing setups folder not found\"}\n"},
      {"POST", "/api/setups", R"({"action":"root","folder":"relative/path"})", 400, "{\"error\":\"folder not found\"}\n"},
      {"POST", "/api/setups", R"({"action":"fly"})", 400, "{\"error\":\"unknown action\"}\n"},
      {"GET", "/api/radio/ask?q=fuel", "", 405, "POST only\n"},
      {"POST", "/api/radio/ask?q=coffee", "", 400, "unknown question\n"},
      {"GET", "/api/voicepack/x/../y.mp3", "", 404, "404 page not found\n"},
      {"GET", "/api/voicepack/My%20pack/../x.mp3", "", 404, "404 page not found\n"},
  };
  for (auto& c : cases) {
    e2e::reply r = p.call(c.target, c.method, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target << " " << c.body;
  }
  e2e::reply r = p.upload("/api/voicepacks", "no parts here", "B0UND");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body, nullptr, false)["error"], "could not read the files");
  r = p.upload("/api/voicepacks", filePart("B0UND", "name", "", "x") + "--B0UND--\r\n", "B0UND");
  EXPECT_EQ(json::parse(r.body, nullptr, false)["error"], "no file");

  EXPECT_EQ(p.getJSON("/api/profiles"), before);
  EXPECT_EQ(p.getJSON("/api/config")["config"]["alpha"], 90);
  EXPECT_EQ(p.getJSON("/api/apps")["apps"], json::array());
  // Requests without the program's cookie must pair first, whatever they ask.
  std::string cookie = e2e::ownCookie();
  e2e::ownCookie().clear();
  EXPECT_EQ(p.call("/api/apps/do", "POST", R"({"action":"launchAll"})").status, 401);
  e2e::ownCookie() = cookie;
}

// ---- the launcher ----

TEST(LibraryE2E, ACompanionStartsWithTheSimulationAndStopsWithIt) {
  test::TempHome home;
  fs::path h = home.path;
  // A companion program in the desktop menu, and a Steam library with the simulation in it.
  write(h / "companion.sh", "#!/bin/sh\necho $$ >> \"$1\"\nexec sleep 600\n", true);
  write(h / "data/applications/pit-companion.desktop",
        "[Desktop Entry]\nType=Application\nName=Pit Companion\nExec=" + (h / "companion.sh").string() + " " +
            (h / "pids").string() + "\n");
  write(h / "data/applications/uninstall-companion.desktop",
        "[Desktop Entry]\nType=Application\nName=Uninstall Pit Companion\nExec=/bin/false\n");
  write(h / ".steam/steam/steamapps/libraryfolders.vdf",
        "\"libraryfolders\" { \"0\" { \"path\" \"" + (h / ".steam/steam").string() + "\" } }");
  write(h / ".steam/steam/steamapps/appmanifest_266410.acf", R"("AppState" { "appid" "266410" "name" "iRacing" "installdir" "iRacing" })");
  fs::create_directories(h / ".steam/steam/steamapps/common/iRacing");

  e2e::ownShmNames names;
  testimg::imageBuilder b;
  b.add("Speed", kFloat).add("SessionTime", kDouble);
  e2e::shmObject shm(names.mem().c_str(), b.layout());
  b.attach(shm.mem());
  b.setSession("WeekendInfo:\n TrackDisplayName: Okayama\nDriverInfo:\n DriverCarIdx: 0\n");
  running p(home);
  json links = p.getJSON("/api/apps/shortcuts");
  ASSERT_EQ(links.size(), 1u) << links;
  EXPECT_EQ(links[0]["name"], "Pit Companion");
  json apps = p.getJSON("/api/apps");
  ASSERT_EQ(apps["found"].size(), 1u) << apps;
  EXPECT_EQ(apps["found"][0]["id"], "iracing");  // from the Steam library

  std::string key = links[0]["key"];
  p.postJSON("/api/apps/do", {{"action", "addShortcut"}, {"key", key}});
  p.postJSON("/api/apps/do", {{"action", "set"}, {"id", "c" + key}, {"when", "sim"}, {"min", false}, {"stop", true}});
  json row = p.getJSON("/api/apps")["apps"][0];
  EXPECT_EQ(row["name"], "Pit Companion");
  EXPECT_EQ(row["when"], "sim");
  EXPECT_EQ(row["stop"], true);
  EXPECT_FALSE(fs::exists(h / "pids"));

  // The simulation connects (its first frame): the companion starts, once.
  b.begin();
  b.set("Speed", 30.0f);
  b.commit();
  auto pids = [&] {
    std::vector<std::string> out;
    std::ifstream f(h / "pids");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(e2e::eventually([&] { return pids().size() == 1; }, 20s))
      << "the companion never started: " << readFile(home.state() + "/Vantor/vantor.log").value_or("");
  std::string pid = pids()[0];
  EXPECT_TRUE(fs::exists("/proc/" + pid));

  // It disconnects: the companion is stopped.
  b.setConnected(false);
  EXPECT_TRUE(e2e::eventually([&] { return !fs::exists("/proc/" + pid); }, 20s)) << "the companion still runs: " << readFile("/proc/" + pid + "/stat").value_or("")
                                                                                   << readFile(home.state() + "/Vantor/vantor.log").value_or("");
  EXPECT_EQ(pids().size(), 1u);
}

// ---- wheel buttons and voice packs ----

TEST(LibraryE2E, AWheelButtonAsksItsQuestionOnTheLiveStream) {
  test::TempHome home;
  fs::path input = fs::path(home.path) / "input";
  fs::create_directories(input);
  ASSERT_EQ(::mkfifo((input / "js0").c_str(), 0600), 0);
  int wheel = ::open((input / "js0").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(wheel, 0);
  auto press = [&](int button) {
    for (int v : {1, 0}) {
      js_event e{0, static_cast<int16_t>(v), JS_EVENT_BUTTON, static_cast<uint8_t>(button - 1)};
      ASSERT_EQ(::write(wheel, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    }
  };

  running p(home, {}, {"VANTOR_INPUT_DIR=" + input.string()});
  json state = p.getJSON("/api/radio/buttons");
  ASSERT_EQ(state["devices"].size(), 1u);
  EXPECT_EQ(state["devices"][0]["id"], 0);

  // Learning: the next press is bound to "fuel" and kept in the profile's radio file.
  EXPECT_EQ(p.postJSON("/api/radio/buttons", {{"action", "learn"}, {"ask", "fuel"}})["learning"], "fuel");
  press(3);
  ASSERT_TRUE(e2e::eventually([&] { return p.getJSON("/api/radio/buttons")["bindings"].contains("fuel"); }, 10s));
  state = p.getJSON("/api/radio/buttons");
  EXPECT_EQ(state["bindings"]["fuel"], json::parse(R"({"joy":0,"button":3})"));
  EXPECT_EQ(state["learning"], "");

  // A press of the bound button reaches every screen as a radio event.
  e2e::eventStream stream(p.port, "?hz=5&vars=Speed");
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream.nextNamed("config"));
  press(3);
  auto e = stream.nextNamed("radio", 5s);
  ASSERT_TRUE(e) << "no radio event";
  EXPECT_EQ(json::parse(e->data)["ask"], "fuel");
  // An unbound button asks nothing; the route asks too.
  press(4);
  p.call("/api/radio/ask?q=gaps", "POST");
  e = stream.nextNamed("radio", 5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(json::parse(e->data)["ask"], "gaps");
  ::close(wheel);

  // Voice packs: a zip is installed, listed and served.
  const std::string clip = "ID3 fuel clip";
  std::string b = "packB0UND";
  std::string zip = zipOf({{"Team/fuel/1.mp3", &clip}, {"Team/fuel/2.mp3", &clip}, {"Team/gaps/1.mp3", &clip}});
  e2e::reply r = p.upload("/api/voicepacks", filePart(b, "file", "Team Radio.zip", zip) + "--" + b + "--\r\n", b);
  ASSERT_EQ(r.status, 200) << r.body;
  json packs = p.getJSON("/api/voicepacks")["packs"];
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]["name"], "Team Radio");
  EXPECT_EQ(packs[0]["files"]["fuel"], json::parse(R"(["fuel/1.mp3","fuel/2.mp3"])"));
  r = p.call("/api/voicepack/Team%20Radio/fuel/2.mp3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, clip);

  // A zip bomb and an archive that climbs out of its folder are refused; the installed pack stays whole.
  std::string zeros(20 * 1024 * 1024, '\0');
  std::string bomb = zipOf({{"a/1.mp3", &zeros}, {"b/1.mp3", &zeros}, {"c/1.mp3", &zeros}, {"d/1.mp3", &zeros},
                            {"e/1.mp3", &zeros}, {"f/1.mp3", &zeros}, {"g/1.mp3", &zeros}});
  std::string climb = zipOf({{"fuel/1.mp3", &clip}, {"../../../escaped.mp3", &clip}});
  struct {
    std::string zip, err;
  } refused[] = {{bomb, "the pack is too big (120 MB at most)"}, {climb, "the .zip holds files outside its own folder"}};
  for (auto& c : refused) {
    r = p.upload("/api/voicepacks", filePart(b, "name", "", "Team Radio") + filePart(b, "file", "x.zip", c.zip) + "--" + b + "--\r\n", b);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body, nullptr, false)["error"], c.err);
    EXPECT_EQ(p.getJSON("/api/voicepacks")["packs"], packs);
  }
  EXPECT_FALSE(fs::exists(fs::path(home.config()) / "Vantor/profiles/p1/escaped.mp3"));
  EXPECT_EQ(p.postJSON("/api/voicepacks", {{"action", "delete"}, {"name", "."}})["packs"], packs);
  EXPECT_EQ(p.postJSON("/api/voicepacks", {{"action", "delete"}, {"name", "Team Radio"}})["packs"], json::array());
}

// ---- setups ----

TEST(LibraryE2E, SetupsShowTheirBestLapFromRecordedLaps) {
  test::TempHome home;
  fs::path root = fs::path(home.path) / "Documents/iRacing/setups";
  write(root / "MX5 MX52016/baseline.sto", "base");
  write(root / "MX5 MX52016/race/wet/rain.sto", "rain");
  write(fs::path(home.path) / "outside/private.sto", "not a setup of the library");
  fs::create_symlink(fs::path(home.path) / "outside/private.sto", root / "MX5 MX52016/private.sto");
  fs::create_symlink(fs::path(home.path) / "outside", root / "MX5 MX52016/outside");

  running p(home, {"-demo", "-cloud-demo", "-demo-rate", "16"});
  json setups = p.getJSON("/api/setups");
  EXPECT_EQ(setups["root"], root.string());
  ASSERT_EQ(setups["cars"].size(), 1u);
  std::vector<std::string> keys;
  for (auto& f : setups["cars"][0]["files"]) keys.push_back(f["key"]);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"MX5 MX52016/baseline.sto", "MX5 MX52016/race/wet/rain.sto"}));

  // At sixteen times real speed the first clean lap of the demo ends within about a quarter of a minute.
  json best;
  e2e::eventually(
      [&] {
        json now = p.getJSON("/api/setups");
        for (auto& f : now["cars"][0]["files"]) {
          if (f["key"] == "MX5 MX52016/baseline.sto" && f.contains("bests")) best = f["bests"];
        }
        return best.is_object();
      },
      75s);
  ASSERT_TRUE(best.is_object()) << "no best lap for the demo's setup: " << p.getJSON("/api/setups").dump()
                                 << readFile(home.state() + "/Vantor/vantor.log").value_or("");
  ASSERT_TRUE(best.contains("Vantor Demo Circuit · Full Course")) << best;
  EXPECT_NEAR(best["Vantor Demo Circuit · Full Course"].get<double>(), 98.6, 1.5);
}

}  // namespace
}  // namespace vt
