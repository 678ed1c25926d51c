// Updating the real program: a release made by scripts/release.sh from a release build (signed with the
// test key) is found in a download area, installed beside the running older build, which restarts as the
// new version; a tampered version file, an archive other than the one it names, an older signed release,
// a tampered archive or signature and a failure halfway change nothing, and a packaged copy never
// replaces its own files.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "testutil.h"
#include "update/update_support.h"
#include "updates/updater.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const char* kArchive = "Vantor-linux-x86_64.zip";

// A program folder holding a copy of a test release build as "vantor" and a file beside it; `modules`
// (relative to the home) is where the build's window module is put, when given.
struct installed {
  TempHome home;
  std::string dir;
  std::string exe;
  int port = freePort();
  Child child;
  Headers own;

  explicit installed(const char* program = VANTOR_UPDATE_OLD, const std::string& folder = "Vantor",
                     const std::string& modules = "")
      : dir(home.path + "/" + folder), exe(dir + "/vantor") {
    fs::create_directories(dir);
    fs::copy_file(program, exe);
    std::ofstream(dir + "/README.md") << "old readme";
    if (!modules.empty()) {
      fs::create_directories(home.path + "/" + modules);
      fs::copy_file(std::string(VANTOR_BINARY_DIR) + "/vantor-windows.so", home.path + "/" + modules + "/vantor-windows.so");
    }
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
  std::string log() { return slurp(home.state() + "/Vantor/vantor.log"); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The files of a release made by the real release script from `program`, with the build's modules (and
// the bridge, when it was built) beside it, signed with the test key: the folder that holds them.
std::string runReleaseScript(const std::string& tmp, const char* program, const std::string& build,
                             const std::string& version) {
  std::string stage = tmp + "/build-" + version, out = tmp + "/release-" + version;
  fs::create_directories(stage);
  fs::copy_file(program, stage + "/vantor");
  for (const char* f : {"vantor-windows.so", "vantor-session.so", "vantor-bridge.exe"}) {
    std::string from = std::string(VANTOR_BINARY_DIR) + "/" + f;
    if (fs::exists(from)) fs::copy_file(from, stage + "/" + f);
  }
  std::string key = tmp + "/signing.pem";
  std::ofstream(key) << VANTOR_TEST_UPDATE_PRIVATE_PEM;
  std::string log = tmp + "/release.log";
  std::string cmd = "bash '" + std::string(VANTOR_SOURCE_DIR) + "/scripts/release.sh' --build " + build + " '" +
                    stage + "/vantor' '" + key + "' '" + out + "' " + version + " >'" + log + "' 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << slurp(log);
  return out;
}

// The release of the "new" test build (0.7.3), made once for all the tests of this file.
const std::string& newRelease() {
  static TempHome tmp;
  static std::string dir = runReleaseScript(tmp.path, VANTOR_UPDATE_NEW, VANTOR_TEST_BUILD_NEW, VANTOR_TEST_VERSION_NEW);
  return dir;
}

// Reads the version file of a release folder.
json manifestOf(const std::string& release) { return json::parse(slurp(release + "/version.json"), nullptr, false); }

TEST(UpdateEndToEnd, TheReleaseScriptsOutputUpdatesAnOldBuildThatRestartsAsTheNewOne) {
  installed app;
  const std::string& dl = newRelease();
  json manifest = manifestOf(dl);
  ASSERT_TRUE(manifest.is_object()) << slurp(dl + "/version.json");
  EXPECT_EQ(manifest["version"], VANTOR_TEST_VERSION_NEW);
  EXPECT_EQ(manifest["build"], VANTOR_TEST_BUILD_NEW);
  EXPECT_EQ(manifest["sha256"], sha256Hex(slurp(dl + "/" + kArchive)));
  for (const char* f : {"version.json", kArchive}) {
    EXPECT_TRUE(verifySignature(slurp(dl + "/" + f), slurp(dl + "/" + f + ".sig"), VANTOR_TEST_UPDATE_PUBLIC)) << f;
  }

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
  EXPECT_EQ(st["install"], "archive");
  ClientResponse check = app.post("/api/update?action=check");
  ASSERT_EQ(check.status, 200) << check.body;
  st = json::parse(check.body);
  EXPECT_EQ(st["available"], true);
  EXPECT_EQ(st["latest"]["version"], VANTOR_TEST_VERSION_NEW);

  ClientResponse apply = app.post("/api/update?action=apply");
  ASSERT_EQ(apply.status, 200) << apply.body << "\nLOG:\n" << app.log();
  EXPECT_EQ(json::parse(apply.body)["restarting"], true);
  EXPECT_EQ(slurp(app.dir + "/README.md"), slurp(std::string(VANTOR_SOURCE_DIR) + "/README.md"));
  EXPECT_EQ(slurp(app.dir + "/README.md.old"), "old readme");
  EXPECT_TRUE(fs::exists(app.dir + "/vantor.old"));
  EXPECT_TRUE(fs::exists(app.dir + "/vantor-windows.so"));
  EXPECT_TRUE(fs::exists(app.dir + "/vantor-session.so"));
  EXPECT_NE(app.log().find(std::string("Updated to ") + VANTOR_TEST_VERSION_NEW + " (" + VANTOR_TEST_BUILD_NEW + ")"),
            std::string::npos);

  // The old process ends; the new one takes the same port and says so on the same output.
  int oldPid = app.child.pid;
  // What the old copy printed is set aside; the new copy's lines follow on the same output.
  std::string before = std::move(app.child.buffered);
  app.child.buffered.clear();
  std::string after = app.child.readUntil("------------------------------------------------------------\n\n", 30000);
  ASSERT_NE(after.find("VANTOR_TOKEN="), std::string::npos) << before << "\n---\n" << after << "\nLOG:\n" << app.log();
  EXPECT_EQ(app.child.wait(10000), 0) << "the old copy quit";
  app.own = localCookie(app.child.buffered.substr(app.child.buffered.rfind("VANTOR_TOKEN=")));
  st = app.status();
  EXPECT_EQ(st["build"], VANTOR_TEST_BUILD_NEW);
  EXPECT_EQ(st["version"], VANTOR_TEST_VERSION_NEW);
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
  EXPECT_TRUE(eventually([&] { return !fs::exists(app.dir + "/vantor.old") && !fs::exists(app.dir + "/README.md.old"); }));

  // Standard input closing ends the new engine too.
  app.child.closeStdin();
  EXPECT_TRUE(eventually([&] { return get(app.url("/api/update"), app.own).status == 0; }));
  ::kill(-oldPid, SIGKILL);
  server.kill(SIGTERM);
  server.wait(10000);
}

// A download area on a loopback server that hands out whatever the test put there.
struct area {
  std::string version, versionSig, archive, sig;
  fakeService svc{[this](const fakeRequest& r) {
    auto text = [](const std::string& body) { return fakeReply::make(200, {{"Content-Type", "text/plain"}}, body); };
    if (r.path == "/dl/version.json") return fakeReply::json(200, version);
    if (r.path == "/dl/version.json.sig") return text(versionSig);
    if (r.path == std::string("/dl/") + kArchive) return fakeReply::make(200, {{"Content-Type", "application/zip"}}, archive);
    if (r.path == std::string("/dl/") + kArchive + ".sig") return text(sig);
    return fakeReply::html(404, "<html>Not Found</html>");
  }};
  std::string url() const { return svc.base() + "/dl/"; }
  // A version file signed with the test key.
  void announce(const json& manifest) {
    version = manifest.dump();
    versionSig = signWithTestKey(version);
  }
  // The version file of `manifest` naming `zip` (signed), and `zip` with its signature.
  void offer(json manifest, const std::string& zip) {
    manifest["sha256"] = sha256Hex(zip);
    announce(manifest);
    archive = zip;
    sig = signWithTestKey(zip);
  }
  // Every file of a release folder as it is.
  void serve(const std::string& release) {
    version = slurp(release + "/version.json");
    versionSig = slurp(release + "/version.json.sig");
    archive = slurp(release + "/" + kArchive);
    sig = slurp(release + "/" + kArchive + ".sig");
  }
};

void expectUnchanged(installed& app, const std::string& oldProgram, const char* build = VANTOR_TEST_BUILD_OLD) {
  EXPECT_EQ(slurp(app.exe), oldProgram);
  EXPECT_EQ(slurp(app.dir + "/README.md"), "old readme");
  std::vector<std::string> want = {"README.md", "vantor"};
  if (fs::exists(app.dir + "/assets")) want = {"README.md", "assets", "vantor"};
  EXPECT_EQ(app.names(), want);
  json st = app.status();
  EXPECT_EQ(st["build"], build) << "the old program keeps running";
}

// A running 0.7.3 is offered an older signed release (as it is, or with its version file claiming a
// higher version), a newer signed version file with another signed archive, or one that names no
// archive: each is refused with a clear message, logged, and nothing changes; the page offers neither
// older release.
TEST(UpdateEndToEnd, TamperedOrOlderReleasesAreRefused) {
  installed app(VANTOR_UPDATE_NEW);
  std::string program = slurp(app.exe);
  TempHome tmp;
  std::string older = runReleaseScript(tmp.path, VANTOR_UPDATE_OLD, VANTOR_TEST_BUILD_OLD, "0.7.2");
  area dl;
  app.start(dl.url());

  json raised = manifestOf(older);
  raised["version"] = "9.9.9";
  raised["build"] = "3333333333333333333333333333333333333333";
  std::string other = makeZip({{"vantor", "#!/bin/sh\nexit 0\n"}, {"README.md", "new readme"}});
  struct refusal {
    const char* name;
    std::function<void()> setUp;
    const char* error;
    const char* logged;
    bool offered;  // a signed newer version file: the page still shows it
  } cases[] = {
      {"an older signed release", [&] { dl.serve(older); },
       "the release on the downloads page (0.7.2) is not newer than this version (0.7.3); nothing was changed",
       "Update refused: the downloads page offers version 0.7.2 (build " VANTOR_TEST_BUILD_OLD
       "), which is not newer than this version 0.7.3", false},
      {"a version file changed after signing",
       [&] {
         dl.serve(older);
         dl.version = raised.dump();
       },
       "the version information on the downloads page is not signed by Vantor; nothing was changed",
       "Update refused: the version file (version 9.9.9, build 3333333333333333333333333333333333333333) is not "
       "signed with this program's key", false},
      {"a signed archive that is not the one the version file names",
       [&] {
         dl.serve(older);
         dl.offer(json{{"version", "0.7.4"}, {"build", "4444444444444444444444444444444444444444"}}, other);
         dl.archive = slurp(older + "/" + kArchive);
         dl.sig = slurp(older + "/" + kArchive + ".sig");
       },
       "the downloaded archive is not the release the downloads page announces; nothing was changed",
       "Update refused: the archive's SHA-256 is not the one the version file of 0.7.4 (build "
       "4444444444444444444444444444444444444444) names", true},
      {"a signed version file without the archive's checksum",
       [&] {
         dl.serve(older);
         dl.announce(json{{"version", "0.7.4"}, {"build", "4444444444444444444444444444444444444444"}});
       },
       "the version information on the downloads page does not name the archive's checksum; nothing was changed",
       "Update refused: the version file of 0.7.4 (build 4444444444444444444444444444444444444444) names no SHA-256", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    ClientResponse r = app.post("/api/update?action=apply");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body, nullptr, false)["error"], c.error) << r.body;
    EXPECT_TRUE(eventually([&] { return app.log().find(c.logged) != std::string::npos; })) << app.log();
    expectUnchanged(app, program, VANTOR_TEST_BUILD_NEW);
    EXPECT_EQ(app.status()["available"], c.offered);
  }
  app.child.kill(SIGTERM);
  EXPECT_EQ(app.child.wait(10000), 0);
}

// A copy installed by the package manager (the program in a "bin" folder, its modules in lib/vantor beside
// it) tells that the release is out and how to get it, and never replaces its own files.
TEST(UpdateEndToEnd, APackagedCopyNeverReplacesItsOwnFiles) {
  installed app(VANTOR_UPDATE_OLD, "root/usr/bin", "root/usr/lib/vantor");
  std::string program = slurp(app.exe);
  area dl;
  dl.serve(newRelease());
  app.start(dl.url());
  ClientResponse check = app.post("/api/update?action=check");
  ASSERT_EQ(check.status, 200) << check.body;
  json st = json::parse(check.body);
  EXPECT_EQ(st["available"], true);
  EXPECT_EQ(st["install"], "package");
  EXPECT_EQ(st["command"], "sudo apt update && sudo apt install --only-upgrade vantor");
  ClientResponse r = app.post("/api/update?action=apply");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body, nullptr, false)["error"],
            "this copy was installed as a package: update it with your package manager "
            "(sudo apt update && sudo apt install --only-upgrade vantor)");
  expectUnchanged(app, program);
  app.child.kill(SIGTERM);
  EXPECT_EQ(app.child.wait(10000), 0);
}

TEST(UpdateEndToEnd, TamperedArchiveOrSignatureChangesNothing) {
  installed app;
  std::string oldProgram = slurp(app.exe);
  area dl;
  std::string zip = makeZip({{"vantor", "#!/bin/sh\nexit 0\n"}, {"README.md", "new readme"}});
  dl.offer(json{{"version", "0.7.3"}, {"build", VANTOR_TEST_BUILD_NEW}}, zip);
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
  dl.offer(json{{"version", "0.7.3"}, {"build", VANTOR_TEST_BUILD_NEW}},
           makeZip({{"vantor", "#!/bin/sh\nexit 0\n"}, {"README.md", "new readme"}, {"assets", "in the way"}}));
  app.start(dl.url());
  ClientResponse r = app.post("/api/update?action=apply");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"], "could not replace assets: a folder of that name is in the way");
  expectUnchanged(app, oldProgram);

  // The same build again is not an update.
  dl.announce(json{{"version", "0.7.2"}, {"build", VANTOR_TEST_BUILD_OLD}});
  r = app.post("/api/update?action=apply");
  EXPECT_EQ(json::parse(r.body)["error"], "you already have the latest version");
  app.child.kill(SIGTERM);
  EXPECT_EQ(app.child.wait(10000), 0);
}

}  // namespace
}  // namespace vt::test
