#include "library/voicepacks.h"

#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "core/profiles.h"
#include "core/router.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A zip archive of (name, bytes) entries, compressed.
std::string makeZip(const std::vector<std::pair<std::string, const std::string*>>& entries) {
  test::TempHome temp;
  const std::string path = temp.path + "/pack.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(z, data->data(), data->size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 1);
  }
  zip_close(z);
  return readFile(path).value_or("");
}

// Makes every entry of an archive claim `size` bytes when unpacked (in its local and central headers).
void claimSize(std::string& zip, uint32_t size) {
  for (size_t at = 0; (at = zip.find("PK\x03\x04", at)) != std::string::npos; at += 4) std::memcpy(&zip[at + 22], &size, 4);
  for (size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; at += 4) std::memcpy(&zip[at + 24], &size, 4);
}

class Packs : public ::testing::Test {
 protected:
  void SetUp() override {
    temp.setEnv("XDG_CONFIG_HOME", temp.config());
    initProfiles();
    router = Router{};
    registerVoicePackRoutes(router);
  }
  std::vector<std::string> tree(const std::string& pack) {
    std::vector<std::string> out;
    fs::path d = fs::path(packsDir()) / pack;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path().lexically_relative(d).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> packFolders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(packsDir(), ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& contentType = "") {
    HttpRequest req;
    req.method = method;
    req.target = req.path = path;
    req.body = body;
    if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
    HttpResponse res;
    router.serve(req, res);
    return res;
  }

  test::TempHome temp;
  fs::path home = temp.path;
  Router router;
  const std::string clip = "ID3 audio";
};

TEST(VoiceClips, KeysAndNames) {
  const std::string longName = std::string(41, 'a') + ".mp3";  // outlives the table that points at it
  struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"fuel/1.mp3", "fuel"},       {"fuel/fuel_3.mp3", "fuel"}, {"Fuel/fuel.ogg", "fuel"},   {"Fuel Low.wav", "fuel_low"},
      {"Fuel-Low.MP3", "fuel_low"}, {"gaps/ahead.m4a", "ahead"}, {"1.mp3", "1"},              {"fuel/.mp3", "fuel"},
      {"x/ñ.mp3", ""},              {"fuel/fuel_x.mp3", "fuel_x"}, {longName.c_str(), ""},
  };
  for (auto& c : cases) EXPECT_EQ(clipKey(c.path), c.key) << c.path;
  EXPECT_TRUE(isAudio("a.WAV"));
  EXPECT_FALSE(isAudio("a.flac"));
  for (const char* ok : {"My pack", "pack_1.v2", "a-b"}) EXPECT_TRUE(validPackName(ok)) << ok;
  for (const char* bad : {".", "..", "a..b", ".hidden", "", "a/b", "x:y", "ñ"}) EXPECT_FALSE(validPackName(bad)) << bad;
  EXPECT_FALSE(validPackName(std::string(41, 'a')));
}

TEST_F(Packs, ZipInstallDropsTheCommonFolderAndKeepsTheLastTwoParts) {
  std::string text = "not audio";
  ASSERT_EQ(installPack("One", makeZip({{"MyPack/fuel/1.mp3", &clip}, {"MyPack/gaps/1.mp3", &clip}, {"MyPack/read.txt", &text}})), "");
  EXPECT_EQ(tree("One"), (std::vector<std::string>{"fuel/1.mp3", "gaps/1.mp3"}));
  ASSERT_EQ(installPack("Two", makeZip({{"top.mp3", &clip}, {"a/b/fuel/2.mp3", &clip}, {"c\\d\\gaps.wav", &clip}})), "");
  EXPECT_EQ(tree("Two"), (std::vector<std::string>{"d/gaps.wav", "fuel/2.mp3", "top.mp3"}));

  std::vector<voicePack> packs = listPacks();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].name, "One");
  EXPECT_EQ(packs[0].files["fuel"], std::vector<std::string>{"fuel/1.mp3"});
  EXPECT_EQ(packs[1].files["gaps"], std::vector<std::string>{"d/gaps.wav"});

  // A new upload of the same name replaces the pack whole. Its one folder is not dropped: that would
  // turn the clips of "pit" into clips of "1" and "2".
  ASSERT_EQ(installPack("One", makeZip({{"pit/1.ogg", &clip}, {"pit/2.ogg", &clip}})), "");
  EXPECT_EQ(tree("One"), (std::vector<std::string>{"pit/1.ogg", "pit/2.ogg"}));
  EXPECT_EQ(packFolders(), (std::vector<std::string>{"One", "Two"}));  // no staging folder left behind
}

TEST_F(Packs, RefusedUploadsLeaveTheInstalledPacksAlone) {
  ASSERT_EQ(installPack("Keep", makeZip({{"fuel/1.mp3", &clip}})), "");
  std::string text = "hello";
  std::string zeros(20 * 1024 * 1024, '\0');

  std::string bomb = makeZip({{"a/1.mp3", &zeros}, {"b/1.mp3", &zeros}, {"c/1.mp3", &zeros}, {"d/1.mp3", &zeros},
                              {"e/1.mp3", &zeros}, {"f/1.mp3", &zeros}, {"g/1.mp3", &zeros}});
  ASSERT_LT(bomb.size(), 2u * 1024 * 1024);
  std::string liar = bomb;
  claimSize(liar, 1000);  // it claims a few bytes per clip; the bytes really unpacked count

  struct {
    std::string what, zip, err;
  } cases[] = {
      {"garbage", "not a zip at all", "this is not a .zip file"},
      {"text only", makeZip({{"readme.txt", &text}}), "no audio files (.mp3, .wav, .ogg) found in the .zip"},
      {"bomb", bomb, "the pack is too big (120 MB at most)"},
      {"traversal", makeZip({{"fuel/1.mp3", &clip}, {"../../evil.mp3", &clip}}), "the .zip holds files outside its own folder"},
      {"absolute", makeZip({{"/tmp/evil.mp3", &clip}}), "the .zip holds files outside its own folder"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(installPack("Keep", c.zip), c.err) << c.what;
    EXPECT_EQ(tree("Keep"), std::vector<std::string>{"fuel/1.mp3"}) << c.what;
    EXPECT_EQ(packFolders(), std::vector<std::string>{"Keep"}) << c.what;
  }
  EXPECT_EQ(installPack("Keep", liar), "the .zip is damaged");
  EXPECT_EQ(tree("Keep"), std::vector<std::string>{"fuel/1.mp3"});
  EXPECT_EQ(packFolders(), std::vector<std::string>{"Keep"});
  EXPECT_FALSE(fs::exists(home / "evil.mp3"));
}

TEST_F(Packs, UploadsListingDeletionAndServing) {
  std::string zip = makeZip({{"fuel/1.mp3", &clip}});
  std::string b = "XyZ";
  auto part = [&](const std::string& name, const std::string& file, const std::string& data) {
    std::string disp = "Content-Disposition: form-data; name=\"" + name + "\"";
    if (!file.empty()) disp += "; filename=\"" + file + "\"";
    return "--" + b + "\r\n" + disp + "\r\n\r\n" + data + "\r\n";
  };
  const std::string ct = "multipart/form-data; boundary=" + b;

  // A zip named after its file; loose files added to a named pack.
  HttpResponse r = call("POST", "/api/voicepacks", part("file", "Race Team.zip", zip) + "--" + b + "--\r\n", ct);
  ASSERT_EQ(r.status, 200) << r.body;
  r = call("POST", "/api/voicepacks",
           part("name", "", " Loose ") + part("file", "Fuel-Low.MP3", clip) + part("file", "x.mp3", clip) +
               part("path", "", "") + part("path", "", "gaps/2.mp3") + part("file", "notes.txt", "x") + "--" + b + "--\r\n",
           ct);
  ASSERT_EQ(r.status, 200) << r.body;
  json packs = json::parse(r.body)["packs"];
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0]["name"], "Loose");
  EXPECT_EQ(packs[0]["files"], json::parse(R"({"fuel_low":["Fuel-Low.MP3"],"gaps":["gaps/2.mp3"]})"));
  EXPECT_EQ(packs[1]["name"], "Race Team");

  struct {
    std::string body, err;
  } bad[] = {
      {"garbage", "could not read the files"},
      {part("name", "", "x") + "--" + b + "--\r\n", "no file"},
      {part("file", "a.txt", "x") + "--" + b + "--\r\n", "no audio files (.mp3, .wav, .ogg, .m4a) with a phrase name"},
      {part("file", "p.zip", "PK nonsense") + "--" + b + "--\r\n", "this is not a .zip file"},
  };
  for (auto& c : bad) {
    r = call("POST", "/api/voicepacks", c.body, ct);
    EXPECT_EQ(r.status, 400) << c.err;
    EXPECT_EQ(json::parse(r.body)["error"], c.err);
  }

  r = call("GET", "/api/voicepack/Loose/gaps/2.mp3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, clip);
  EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(r.header("Cache-Control"), "max-age=3600");
  HttpRequest ranged;
  ranged.method = "GET";
  ranged.target = ranged.path = "/api/voicepack/Loose/gaps/2.mp3";
  ranged.headers = {{"Range", "bytes=4-"}};
  HttpResponse rr;
  router.serve(ranged, rr);
  EXPECT_EQ(rr.status, 206);
  EXPECT_EQ(rr.body, "audio");
  EXPECT_EQ(rr.header("Content-Range"), "bytes 4-8/9");
  for (const char* path : {"/api/voicepack/My pack/../x.mp3", "/api/voicepack/Loose/../../../config/x.mp3",
                           "/api/voicepack/../Loose/gaps/2.mp3", "/api/voicepack/Loose", "/api/voicepack/Loose/none.mp3",
                           "/api/voicepack/./gaps/2.mp3"}) {
    r = call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }

  // Deleting: "." names no pack and deletes nothing.
  for (const char* name : {".", "..", "", "nothere"}) {
    r = call("POST", "/api/voicepacks", json{{"action", "delete"}, {"name", name}}.dump());
    EXPECT_EQ(json::parse(r.body)["packs"].size(), 2u) << name;
  }
  r = call("POST", "/api/voicepacks", R"({"action":"delete","name":"Loose"})");
  EXPECT_EQ(json::parse(r.body)["packs"].size(), 1u);
  EXPECT_FALSE(fs::exists(fs::path(packsDir()) / "Loose"));
}

}  // namespace
}  // namespace vt
