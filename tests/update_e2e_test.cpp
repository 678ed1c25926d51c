// Updating the real program: a release build (signed with the test key) finds a new build in a download
// area, installs it beside itself and restarts as the new version; a tampered archive or signature and a
// failure halfway change nothing.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "testutil.h"
#include "update/update_support.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const char* kArchive = "Vantor-linux-x86_64.zip";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds wait = 15s) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// A program folder holding a copy of the "old" release build as "vantor" and a file beside it.
struct installed {
  TempHome home;
  std::string dir = home.path + "/Vantor";
  std::string exe = dir + "/vantor";
  int port = freePort();
  Child child;
  Headers own;

  installed() {
    fs::create_directories(dir);
    fs::copy_file(VANTOR_UPDATE_OLD, exe);
    std::ofstream(dir + "/README.txt") << "old readme";
  }
  void start(const std::string& downloads) {
    fs::create_directories(home.config() + "/Vantor");
    std::ofstream(home.config() + "/Vantor/services.json") << json{{"downloads", downloads}}.dump();
    child = Child::start(exe, {"-engine", "-port", std::to_string(port)}, home, {"no_proxy=127.0.0.1,localhost"});
    child.readUntil("------------------------------------------------------------\n\n");
    own = localCookie(child.buffered);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  ClientResponse post(const std::string& path) {
    ClientRequest r;
    r.method = "POST";
    r.url = url(path);
    r.headers = own;
    r.timeoutMs = 60000;
    return httpDo(r);
  }
  json status() { return json::parse(get(url("/api/update"), own).body, nullptr, false); }
};

// The files of a release as they lie in a download area.
void writeRelease(const std::string& dl, const json& version, const std::string& archive, const std::string& sig) {
  fs::create_directories(dl);
  std::ofstream(dl + "/version.json") << version.dump();
  std::ofstream(dl + "/" + kArchive, std::ios::binary) << archive;
  std::ofstream(dl + "/" + kArchive + ".sig", std::ios::binary) << sig;
}

// The program files (stripped of debug information, as releases are).
std::string releaseProgram(const std::string& built, const std::string& tmp) {
  std::string out = tmp + "/vantor-release";
  std::string cmd = "objcopy --strip-debug '" + built + "' '" + out + "'";
  if (std::system(cmd.c_str()) != 0) fs::copy_file(built, out, fs::copy_options::overwrite_existing);
  return slurp(out);
}

TEST(UpdateEndToEnd, ANewBuildFromASelfHostedServerIsInstalledAndRestarted) {
  installed app;
  std::string program = releaseProgram(VANTOR_UPDATE_NEW, app.home.path);
  std::string zip = makeZip({{"Vantor-linux/", ""}, {"Vantor-linux/vantor", program}, {"Vantor-linux/README.txt", "new readme"}});
  std::string dl = app.home.path + "/server-dl";
  writeRelease(dl, json{{"version", "0.7.3"}, {"build", VANTOR_TEST_BUILD_NEW}, {"date", "2026-09-14"}}, zip,
               signWithTestKey(zip));

  // vantor-server hosts the download area.
  TempHome serverHome;
  Child server = Child::start(VANTOR_SERVER_EXE,
                              {"-data", serverHome.path + "/db", "-listen", "127.0.0.1:0", "-quiet", "-downloads", dl},
                              serverHome);
  std::string out = server.readUntil("\"msg\":\"listening\"", 20000);
  size_t p = out.find("\"port\":");
  ASSERT_NE(p, std::string::npos) << out;
  std::string area = "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(p + 7))) + "/dl/";
  EXPECT_EQ(get(area + "version.json").status, 200);
  EXPECT_EQ(get(area + ".hidden").status, 404);

  app.start(area);
  json st = app.status();
  EXPECT_EQ(st["build"], VANTOR_TEST_BUILD_OLD);
  EXPECT_EQ(st["supported"], true);
  ClientResponse check = app.post("/api/update?action=check");
  ASSERT_EQ(check.status, 200) << check.body;
  st = json::parse(check.body);
  EXPECT_EQ(st["available"], true);
  EXPECT_EQ(st["latest"]["version"], "0.7.3");

  ClientResponse apply = app.post("/api/update?action=apply");
  ASSERT_EQ(apply.status, 200) << apply.body;
  EXPECT_EQ(json::parse(apply.body)["restarting"], true);
  EXPECT_EQ(slurp(app.dir + "/README.txt"), "new readme");
  EXPECT_EQ(slurp(app.dir + "/README.txt.old"), "old readme");
  EXPECT_TRUE(fs::exists(app.dir + "/vantor.old"));

  // The old process ends; the new one takes the same port and says so on the same output.
  int oldPid = app.child.pid;
  // What the old copy printed is set aside; the new copy's lines follow on the same output.
  std::string before = std::move(app.child.buffered);
  app.child.buffered.clear();
  std::string after = app.child.readUntil("------------------------------------------------------------\n\n", 30000);
  ASSERT_NE(after.find("VANTOR_TOKEN="), std::string::npos)
      << before << "\n---\n" << after << "\nLOG:\n" << slurp(app.home.state() + "/Vantor/vantor.log");
  EXPECT_EQ(app.child.wait(10000), 0) << "the old copy quit";
  app.own = localCookie(app.child.buffered.substr(app.child.buffered.rfind("VANTOR_TOKEN=")));
  st = app.status();
  EXPECT_EQ(st["build"], VANTOR_TEST_BUILD_NEW);
  EXPECT_EQ(st["available"], false);

  // The new copy runs from the program folder, started with VANTOR_UPDATED=1.
  bool marked = false;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) != fs::path(app.exe)) continue;
    std::string env = slurp((e.path() / "environ").string());
    marked = marked || env.find(std::string("VANTOR_UPDATED=1") + '\0') != std::string::npos;
  }
  EXPECT_TRUE(marked);
  // The files of the old version go at its first start.
  EXPECT_TRUE(eventually([&] { return !fs::exists(app.dir + "/vantor.old") && !fs::exists(app.dir + "/README.txt.old"); }));

  // Standard input closing ends the new engine too.
  app.child.closeStdin();
  EXPECT_TRUE(eventually([&] { return get(app.url("/api/update"), app.own).status == 0; }));
  ::kill(-oldPid, SIGKILL);
  server.kill(SIGTERM);
  server.wait(10000);
}

// A download area on a loopback server that hands out whatever the test put there.
struct area {
  json version = json{{"version", "0.7.3"}, {"build", VANTOR_TEST_BUILD_NEW}};
  std::string archive, sig;
  fakeService svc{[this](const fakeRequest& r) {
    if (r.path == "/dl/version.json") return fakeReply::json(200, version.dump());
    if (r.path == std::string("/dl/") + kArchive) return fakeReply::make(200, {{"Content-Type", "application/zip"}}, archive);
    if (r.path == std::string("/dl/") + kArchive + ".sig") return fakeReply::make(200, {{"Content-Type", "text/plain"}}, sig);
    return fakeReply::html(404, "<html>Not Found</html>");
  }};
  std::string url() const { return svc.base() + "/dl/"; }
};

void expectUnchanged(installed& app, const std::string& oldProgram) {
  EXPECT_EQ(slurp(app.exe), oldProgram);
  EXPECT_EQ(slurp(app.dir + "/README.txt"), "old readme");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(app.dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"README.txt", "vantor"};
  if (fs::exists(app.dir + "/assets")) want = {"README.txt", "assets", "vantor"};
  EXPECT_EQ(names, want);
  json st = app.status();
  EXPECT_EQ(st["build"], VANTOR_TEST_BUILD_OLD) << "the old program keeps running";
}

TEST(UpdateEndToEnd, TamperedArchiveOrSignatureChangesNothing) {
  installed app;
  std::string oldProgram = slurp(app.exe);
  area dl;
  std::string zip = makeZip({{"vantor", "#!/bin/sh\nexit 0\n"}, {"README.txt", "new readme"}});
  app.start(dl.url());

  dl.archive = zip;
  dl.archive[dl.archive.size() / 2] ^= 0x20;
  dl.sig = signWithTestKey(zip);
  ClientResponse r = app.post("/api/update?action=apply");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"], "the update is not signed by Vantor; nothing was changed");
  expectUnchanged(app, oldProgram);

  dl.archive = zip;
  dl.sig = signWithTestKey(zip + "x");
  r = app.post("/api/update?action=apply");
  EXPECT_EQ(json::parse(r.body)["error"], "the update is not signed by Vantor; nothing was changed");
  expectUnchanged(app, oldProgram);
  EXPECT_EQ(app.status()["error"], "the update is not signed by Vantor; nothing was changed");

  dl.sig = "<html><body>404</body></html>";
  r = app.post("/api/update?action=apply");
  EXPECT_EQ(json::parse(r.body)["error"], "the update is not signed by Vantor; nothing was changed");
  expectUnchanged(app, oldProgram);
  app.child.kill(SIGTERM);
  EXPECT_EQ(app.child.wait(10000), 0);
}

TEST(UpdateEndToEnd, AFailureHalfwayPutsEveryFileBack) {
  installed app;
  std::string oldProgram = slurp(app.exe);
  fs::create_directories(app.dir + "/assets");
  area dl;
  dl.archive = makeZip({{"vantor", "#!/bin/sh\nexit 0\n"}, {"README.txt", "new readme"}, {"assets", "in the way"}});
  dl.sig = signWithTestKey(dl.archive);
  app.start(dl.url());
  ClientResponse r = app.post("/api/update?action=apply");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"], "could not replace assets: a folder of that name is in the way");
  expectUnchanged(app, oldProgram);

  // The same build again is not an update.
  dl.version = json{{"version", "0.7.2"}, {"build", VANTOR_TEST_BUILD_OLD}};
  r = app.post("/api/update?action=apply");
  EXPECT_EQ(json::parse(r.body)["error"], "you already have the latest version");
  app.child.kill(SIGTERM);
  EXPECT_EQ(app.child.wait(10000), 0);
}

}  // namespace
}  // namespace vt::test
