// The updater in a test build of the program (release build values and the test key): versions, the
// signed version file against a loopback download area, signatures, how the program was installed and
// the file-by-file install.
#include "updates/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "fake_service.h"
#include "platform/files.h"
#include "testutil.h"
#include "update/update_support.h"
#include "updates/buildinfo.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::fakeReply;
using test::fakeRequest;
using test::fakeService;
using test::makeZip;
using test::signWithTestKey;
using test::slurp;

TEST(UpdateVersions, Ordering) {
  struct row {
    const char* a;
    const char* b;
    bool less;
  } rows[] = {
      {"0.7.2", "0.7.10", true}, {"0.7.2", "v0.8", true},       {"1.0", "1.0.0", false}, {"1.0.0", "1.0", false},
      {"0.7.2-beta", "0.7.2", false}, {"0.7.2", "0.7.2-beta", false}, {"0.7.10", "0.7.2", false},
      {"v1.2.3", "1.2.4", true}, {"x.y", "0.0.1", true},        {"", "0.1", true},       {"0.7.2", "0.7.2", false},
  };
  for (auto& r : rows) EXPECT_EQ(versionLess(r.a, r.b), r.less) << r.a << " < " << r.b;
}

TEST(UpdateNames, ProgramNames) {
  EXPECT_TRUE(isProgramName("vantor"));
  EXPECT_TRUE(isProgramName("Vantor"));
  EXPECT_TRUE(isProgramName("HALVEX"));
  EXPECT_FALSE(isProgramName("vantor.old"));
  EXPECT_FALSE(isProgramName("vantor-server"));
}

TEST(UpdateSignature, OnlyTheTestKeysSignatureOfTheseBytes) {
  std::string data = makeZip({{"vantor", "new program"}});
  std::string sig = signWithTestKey(data);
  EXPECT_TRUE(verifySignature(data, sig, VANTOR_TEST_UPDATE_PUBLIC));
  std::string tampered = data;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(verifySignature(tampered, sig, VANTOR_TEST_UPDATE_PUBLIC));
  std::string badSig = sig;
  badSig[3] = badSig[3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verifySignature(data, badSig, VANTOR_TEST_UPDATE_PUBLIC));
  EXPECT_FALSE(verifySignature(data, sig, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  EXPECT_FALSE(verifySignature(data, sig, ""));
  EXPECT_FALSE(verifySignature(data, "", VANTOR_TEST_UPDATE_PUBLIC));
  EXPECT_FALSE(verifySignature(data, "not base64 at all!", VANTOR_TEST_UPDATE_PUBLIC));
  EXPECT_STREQ(updateKey(), VANTOR_TEST_UPDATE_PUBLIC) << "this test binary carries the test key";
}

TEST(UpdateSignature, ArchiveDigest) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Where a copy of the program lies decides whether it replaces its own files.
TEST(UpdateInstallation, PackagedCopiesAreToldApartFromUnpackedArchives) {
  test::TempHome temp;
  const std::string root = temp.path;
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << text;
  };
  put("pkg/usr/bin/vantor", "program");
  put("pkg/usr/lib/vantor/vantor-windows.so", "module");
  put("marked/opt/bin/vantor", "program");
  put("marked/opt/lib/vantor/packaged", "sudo dnf upgrade vantor\nsecond line\n");
  put("badmark/usr/bin/vantor", "program");
  put("badmark/usr/lib/vantor/packaged", "rm -rf /\x1b[2J\n");
  put("archive/Vantor-linux/vantor", "program");
  put("archive/Vantor-linux/vantor-windows.so", "module");
  put("inbin/home/bin/vantor", "program");
  put("inbin/home/bin/vantor-windows.so", "module");
  put("inbin/home/lib/vantor/vantor-windows.so", "module");
  struct row {
    const char* exe;
    installKind kind;
    const char* command;
  } rows[] = {
      {"pkg/usr/bin/vantor", installKind::package, "sudo apt update && sudo apt install --only-upgrade vantor"},
      {"marked/opt/bin/vantor", installKind::package, "sudo dnf upgrade vantor"},
      {"badmark/usr/bin/vantor", installKind::package, "sudo apt update && sudo apt install --only-upgrade vantor"},
      {"archive/Vantor-linux/vantor", installKind::archive, ""},
      {"inbin/home/bin/vantor", installKind::archive, ""},  // its own modules lie beside it
  };
  for (auto& r : rows) {
    installation in = installationOf(root + "/" + r.exe);
    EXPECT_EQ(in.kind, r.kind) << r.exe;
    EXPECT_EQ(in.command, r.command) << r.exe;
  }
}

class UpdateFiles : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& data) { std::ofstream(dir_ + "/" + name, std::ios::binary) << data; }
  std::string at(const std::string& name) { return fs::exists(dir_ + "/" + name) ? slurp(dir_ + "/" + name) : "<none>"; }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  test::TempHome home_;
  std::string dir_ = home_.path;
};

TEST_F(UpdateFiles, FilesAreFlattenedAndTheOldOnesKept) {
  put("vantor", "old program");
  put("README.txt", "old readme");
  std::string zip = makeZip({{"Vantor-linux/", ""},
                             {"Vantor-linux/bin/Vantor", "new program"},
                             {"Vantor-linux/README.txt", "new readme"},
                             {"Vantor-linux/docs/CHANGES.txt", "changes"},
                             {"../escape.txt", "no"},
                             {"Vantor-linux\\win\\notes.txt", "notes"}});
  std::string newProgram;
  ASSERT_EQ(installArchive(zip, dir_, dir_ + "/vantor", newProgram), "");
  EXPECT_EQ(newProgram, dir_ + "/vantor");
  EXPECT_EQ(at("vantor"), "new program");
  EXPECT_EQ(at("vantor.old"), "old program");
  EXPECT_EQ(at("README.txt"), "new readme");
  EXPECT_EQ(at("README.txt.old"), "old readme");
  EXPECT_EQ(at("CHANGES.txt"), "changes");
  EXPECT_EQ(at("notes.txt"), "notes");
  EXPECT_EQ(at("escape.txt"), "<none>");
  EXPECT_EQ(test::modeOf(dir_ + "/vantor"), 0755u);

  cleanOldFilesIn(dir_);
  EXPECT_EQ(names(), (std::vector<std::string>{"CHANGES.txt", "README.txt", "notes.txt", "vantor"}));
}

TEST_F(UpdateFiles, ACopyNamedHalvexKeepsItsName) {
  put("Halvex", "old program");
  std::string newProgram;
  ASSERT_EQ(installArchive(makeZip({{"vantor", "new program"}}), dir_, dir_ + "/Halvex", newProgram), "");
  EXPECT_EQ(newProgram, dir_ + "/halvex");
  EXPECT_EQ(at("halvex"), "new program");
}

TEST_F(UpdateFiles, AFailureHalfwayPutsEveryFileBack) {
  put("vantor", "old program");
  put("README.txt", "old readme");
  fs::create_directories(dir_ + "/assets");
  put("assets/logo.png", "logo");
  std::string zip = makeZip({{"vantor", "new program"}, {"README.txt", "new readme"}, {"new.txt", "new file"},
                             {"assets", "a file where a folder is"}, {"late.txt", "late"}});
  std::string newProgram;
  EXPECT_EQ(installArchive(zip, dir_, dir_ + "/vantor", newProgram),
            "could not replace assets: a folder of that name is in the way");
  EXPECT_EQ(at("vantor"), "old program");
  EXPECT_EQ(at("README.txt"), "old readme");
  EXPECT_EQ(at("assets/logo.png"), "logo");
  EXPECT_EQ(names(), (std::vector<std::string>{"README.txt", "assets", "vantor"})) << "no new, .old or half-written files";
}

TEST_F(UpdateFiles, AFileThatCannotBeWrittenChangesNothing) {
  put("vantor", "old program");
  fs::create_directories(dir_ + "/README.txt.update");  // the place the new file is written first
  std::string newProgram;
  std::string err = installArchive(makeZip({{"vantor", "new"}, {"README.txt", "new"}}), dir_, dir_ + "/vantor", newProgram);
  EXPECT_EQ(err.rfind("could not write README.txt: ", 0), 0u) << err;
  EXPECT_EQ(at("vantor"), "old program");
  EXPECT_FALSE(fs::exists(dir_ + "/vantor.update"));
  EXPECT_FALSE(fs::exists(dir_ + "/vantor.old"));
}

TEST_F(UpdateFiles, AFailedStagingWriteAtAnyStepChangesNothing) {
  const std::string oldProgram = std::string("old\0program\xff", 12);
  put("vantor", oldProgram);
  put("README.txt", "old readme");
  std::string zip = makeZip({{"vantor", "new program"}, {"README.txt", "new readme"}});
  for (auto step : {platform::writeStep::open, platform::writeStep::write, platform::writeStep::sync,
                    platform::writeStep::rename}) {
    platform::scopedWriteFault fault(platform::failStepFor(step, "/README.txt.update"));
    std::string newProgram;
    std::string err = installArchive(zip, dir_, dir_ + "/vantor", newProgram);
    EXPECT_EQ(err.rfind("could not write README.txt: ", 0), 0u) << err;
    EXPECT_EQ(at("vantor"), oldProgram) << static_cast<int>(step);
    EXPECT_EQ(at("README.txt"), "old readme") << static_cast<int>(step);
    EXPECT_EQ(names(), (std::vector<std::string>{"README.txt", "vantor"})) << "no staged, temporary or .old files";
  }
  // A staged file still being written when the program stopped is cleaned up with the others.
  put("vantor.update.tmp", "half");
  cleanOldFilesIn(dir_);
  EXPECT_EQ(names(), (std::vector<std::string>{"README.txt", "vantor"}));
}

TEST_F(UpdateFiles, ArchivesThatCannotBeInstalled) {
  put("vantor", "old program");
  std::string newProgram;
  EXPECT_EQ(installArchive("PK\x03\x04 not really", dir_, dir_ + "/vantor", newProgram),
            "the downloaded file is damaged; try again");
  EXPECT_EQ(installArchive(makeZip({{"README.txt", "x"}, {"bin/vantor/", ""}}), dir_, dir_ + "/vantor", newProgram),
            "the download does not contain vantor");
  EXPECT_EQ(at("vantor"), "old program");
  EXPECT_EQ(names(), (std::vector<std::string>{"vantor"}));
}

class UpdateArea : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.setEnv("XDG_CONFIG_HOME", dir_);
    ASSERT_EQ(updateServices(json{{"downloads", area_.base() + "/dl/"}}), "");
  }

  json version_ = json{{"version", "0.7.3"}, {"build", "3333333333333333333333333333333333333333"}};
  fakeReply fault_;
  bool faulty_ = false;
  bool signed_ = true;  // the version file's signature matches what is served
  fakeService area_{[this](const fakeRequest& r) {
    std::string file = faulty_ ? fault_.body : version_.dump();
    if (r.path == "/dl/version.json.sig")
      return fakeReply::make(200, {{"Content-Type", "text/plain"}}, signWithTestKey(signed_ ? file : file + " "));
    if (faulty_) return fault_;
    if (r.path == "/dl/version.json") return fakeReply::json(200, file);
    return fakeReply::html(404, "<html><body>404</body></html>");
  }};
  test::TempHome home_;
  std::string dir_ = home_.path;
};

TEST_F(UpdateArea, NewBuildIsNoticedAndAnnouncedOnce) {
  std::vector<std::string> shown;
  setUpdateAnnouncer([&](const std::string& title, const std::string& body) { shown.push_back(title + " | " + body); });
  std::string announced;
  EXPECT_TRUE(watchOnce(announced));
  EXPECT_FALSE(watchOnce(announced)) << "the same build is announced once";
  version_ = json{{"version", "0.7.4"}, {"build", "4444444444444444444444444444444444444444"}};
  EXPECT_TRUE(watchOnce(announced));
  version_ = json{{"version", "0.7.9"}, {"build", VANTOR_TEST_BUILD_OLD}};
  EXPECT_FALSE(watchOnce(announced)) << "our own build is not new, whatever its number";
  for (const char* older : {"0.7.2", "0.7.1", "", "0.7.2-rc1"}) {
    version_ = json{{"version", older}, {"build", "5555555555555555555555555555555555555555"}};
    EXPECT_FALSE(watchOnce(announced)) << "a release not newer than this one (" << older << ") is no update";
    EXPECT_FALSE(updateStatus()["available"]) << older;
  }
  version_ = json{{"version", "9.9.9"}, {"build", "6666666666666666666666666666666666666666"}};
  signed_ = false;
  EXPECT_FALSE(watchOnce(announced)) << "an unsigned version file announces nothing";
  EXPECT_EQ(updateStatus()["error"], "the version information on the downloads page is not signed by Vantor; nothing was changed");
  EXPECT_EQ(updateStatus()["latest"]["version"], "0.7.2-rc1") << "the last signed one is kept";
  signed_ = true;
  setUpdateAnnouncer(nullptr);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "Vantor 0.7.3 is available | Open Vantor and press Update now. Your settings and laps are kept.");
  EXPECT_EQ(shown[1].rfind("Vantor 0.7.4 is available", 0), 0u);

  json st = updateStatus();
  EXPECT_FALSE(st["available"]);
  EXPECT_TRUE(st["supported"]);
  EXPECT_EQ(st["build"], VANTOR_TEST_BUILD_OLD);
  EXPECT_EQ(st["version"], "0.7.2");
  EXPECT_EQ(st["install"], "archive");
  EXPECT_GT(st["checked"].get<long long>(), 0);
}

TEST_F(UpdateArea, MinimumVersionMakesTheUpdateRequired) {
  version_ = json{{"version", "0.7.3"}, {"build", "3333333333333333333333333333333333333333"}, {"min", "0.7.3"}};
  ASSERT_EQ(checkUpdate(), "");
  EXPECT_TRUE(updateStatus()["available"]);
  EXPECT_TRUE(updateStatus()["required"]);
  version_["min"] = "0.7.2";
  ASSERT_EQ(checkUpdate(), "");
  EXPECT_FALSE(updateStatus()["required"]);
}

TEST_F(UpdateArea, BadAnswersOfTheDownloadAreaAreClearErrors) {
  faulty_ = true;
  fakeReply busy = fakeReply::html(429, "<html>Too Many Requests</html>");
  busy.headers.emplace_back("Retry-After", "120");
  fakeReply slow = fakeReply::json(200, R"({"version":"0.7.4","build":"5555555555555555555555555555555555555555"})");
  slow.trickleMs = 20;
  slow.piece = 8;
  fakeReply big = fakeReply::json(200, R"({"version":"1","build":"6","pad":")" + std::string(20000, 'x') + "\"}");
  struct fault {
    fakeReply reply;
    std::string error;
  } faults[] = {
      {fakeReply::html(404, "<html><body>Not Found</body></html>"), "could not check for updates (HTTP 404)"},
      {busy, "could not check for updates (HTTP 429)"},
      {fakeReply::html(200, "<html><body>Coming soon</body></html>"), "the downloads page has no version information yet"},
      {fakeReply::json(200, R"({"version":"0.7.3","bui)"), "the downloads page has no version information yet"},
      {fakeReply::json(200, R"({"version":"0.7.3"})"), "the downloads page has no version information yet"},
      {big, "the downloads page has no version information yet"},
      {fakeReply::redirect(302, "/dl/version.json"), "could not check for updates: too many redirects"},
      {slow, ""},
  };
  for (auto& f : faults) {
    fault_ = f.reply;
    EXPECT_EQ(checkUpdate(), f.error);
  }
  ASSERT_EQ(updateServices(json{{"downloads", "http://127.0.0.1:1/dl/"}}), "");
  EXPECT_EQ(checkUpdate().rfind("could not check for updates: ", 0), 0u);
}

}  // namespace
}  // namespace vt
