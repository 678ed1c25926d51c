// Finishing a sign-in and the encrypted sync against a loopback stand-in of the server.
#include "core/profiles.h"
#include "online/sync.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "online/fake_account_test.h"
#include "online/service.h"
#include "online/vtcrypto.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A PC that is already signed in, facing a fake server that knows the same user and token. The
// record is filled in directly, without a sign-in, so it starts at version 0 with no hash.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    setCommunityURLSource([this] { return server.url(); });
    setProfileReload([this] { ++reloads; });
    // Must be 32 bytes: hexLower turns it into the 64 digits that dataKey insists on.
    key = std::string(32, '\x5a');
    {
      std::lock_guard lock(server.mu);
      server.users["me@example.com"] = {"u1", "auth", "", "Me"};
      server.tokens["tok-a"] = "me@example.com";
    }
    std::lock_guard lock(accountMu());
    accountLocked().email = "me@example.com";
    accountLocked().token = "tok-a";
    accountLocked().id = "u1";
    accountLocked().dataKey = hexLower(key);
  }
  void TearDown() override {
    // Both callbacks capture this fixture, so they have to be removed before it is destroyed.
    setCommunityURLSource(nullptr);
    setProfileReload(nullptr);
  }

  void put(const std::string& name, const std::string& bytes) {
    // An ofstream does not create folders, and binary mode keeps the bytes exactly as given.
    fs::create_directories(home.profile());
    std::ofstream(fs::path(home.profile()) / name, std::ios::binary) << bytes;
  }
  std::string file(const std::string& name) {
    // The marker is not valid JSON, so a missing file cannot pass for one with expected content.
    return readFile((fs::path(home.profile()) / name).string()).value_or("<missing>");
  }
  vtAccount record() { return accountSnapshot(); }
  // A blob as another PC of the same account would make it.
  std::string blobOf(const json& files) {
    // Same steps as syncBundle and syncPush: base64 for each file, one JSON object, compressed,
    // then sealed with the fixture's key.
    json enc = json::object();
    for (auto& [name, content] : files.items()) enc[name] = base64Encode(content.get<std::string>());
    return sealAES(key, gz(enc.dump()));
  }
  // The path includes the "/account" prefix that vtCall puts in front of "/sync".
  size_t puts() { return server.http().count("PUT", "/account/sync"); }

  testing::onlineHome home;
  testing::fakeAccountServer server;
  std::string key;
  int reloads = 0;
};

// One continuous story: each step starts from the record, files and server state the last one
// left. The recorded version goes from 0 to 1 (push), 5 (pull), 6 (pull after the conflict) and 7
// (push).
TEST_F(Sync, PushPullAndConflict) {
  put("settings.json", R"({"game":"iracing"})");
  put("notes.json", R"({"t1":"late apex"})");
  // Not among syncFileNames, which is why the opened bundle below holds two files and not three.
  put("profile-only.json", R"({"not":"synced"})");

  // Only the PC changed: push.
  ASSERT_EQ(syncNow(), "");
  // The versions are equal at 0 and the record has no hash yet, so the files count as changed and
  // syncNow pushes.
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(record().version, 1);
  EXPECT_EQ(record().lastHash, syncBundle().hash);
  EXPECT_FALSE(record().lastSync.empty());
  // What the server holds is sealed: no file name or content as text, and it opens with the data key.
  std::string stored = server.blob;
  EXPECT_EQ(stored.find("settings"), std::string::npos);
  std::string err;
  auto opened = openAES(key, stored, &err);
  ASSERT_TRUE(opened) << err;
  json files = json::parse(*gunz(*opened, &err));
  EXPECT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(*base64Decode(files["notes.json"].get<std::string>()), R"({"t1":"late apex"})");

  // Right after a push there is nothing to do.
  ASSERT_EQ(syncNow(), "");
  EXPECT_EQ(puts(), 1u);
  size_t pulls = 0;
  // Each comparison adds 0 or 1. The target must match exactly, so the "/sync/meta" requests do
  // not count as pulls.
  for (auto& r : server.http().seen()) pulls += r.method == "GET" && r.target == "/account/sync";
  EXPECT_EQ(pulls, 0u);

  // Only the account changed: pull, then the profile's stores reload.
  server.setSync(5, blobOf({{"settings.json", R"({"game":"acc"})"}, {"notes.json", R"({"t1":"early apex"})"}}));
  // Server version 5 against the recorded 1, with local files unchanged since the push, leads to a
  // pull.
  ASSERT_EQ(syncNow(), "");
  EXPECT_EQ(file("settings.json"), R"({"game":"acc"})");
  EXPECT_EQ(file("notes.json"), R"({"t1":"early apex"})");
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(record().version, 5);
  EXPECT_EQ(record().lastHash, syncBundle().hash);
  ASSERT_EQ(syncNow(), "");
  // This holds only because syncPull hashes the files again after writing them.
  EXPECT_EQ(reloads, 1) << "nothing to do after a pull";

  // Both changed: a conflict, and the watcher leaves it alone until the user chooses.
  put("notes.json", R"({"t1":"brake later"})");
  server.setSync(6, blobOf({{"notes.json", R"({"t1":"brake earlier"})"}}));
  // The server is at 6 with 5 recorded, and the edited notes change the hash, so neither side can
  // simply win.
  EXPECT_EQ(syncNow(), "conflict: this PC and your account both changed");
  EXPECT_TRUE(record().conflict);
  // Counts requests of every kind, so an equal number afterwards shows that the round stopped
  // before even asking for the version.
  size_t before = server.http().seen().size();
  syncWatcherRound();
  EXPECT_EQ(server.http().seen().size(), before);
  EXPECT_EQ(file("notes.json"), R"({"t1":"brake later"})");

  // A plain push is refused as a conflict; a pull resolves it.
  {
    // syncPush and syncPull expect the caller to hold this lock. The block must end before
    // syncWatcherRound below, because syncNow takes the same mutex and would wait forever.
    std::lock_guard lock(syncMu());
    EXPECT_NE(syncPush(false).find("conflict"), std::string::npos);
    EXPECT_EQ(syncPull(), "");
  }
  EXPECT_FALSE(record().conflict);
  EXPECT_EQ(file("notes.json"), R"({"t1":"brake earlier"})");
  EXPECT_EQ(file("settings.json"), R"({"game":"acc"})") << "files the blob lacks stay";

  // The watcher syncs again once the conflict is gone.
  put("notes.json", R"({"t1":"third gear"})");
  syncWatcherRound();
  EXPECT_EQ(record().syncErr, "");
  // The pull recorded version 6, so the push was based on the current state and was accepted as 7.
  EXPECT_EQ(record().version, 7);
}

// Each entry meets a different rule: a known name with valid JSON is written, a known name with
// broken JSON is skipped, and unknown names are never looked up.
TEST_F(Sync, APullWritesOnlyKnownNamesWithValidJSON) {
  put("races.json", R"(["old race"])");
  server.setSync(3, blobOf({{"settings.json", R"({"ok":true})"},
                            {"races.json", "{not json"},
                            {"../escape.json", R"({"x":1})"},
                            {"evil.sh", R"({"x":1})"}}));
  std::lock_guard lock(syncMu());
  ASSERT_EQ(syncPull(), "");
  EXPECT_EQ(file("settings.json"), R"({"ok":true})");
  // A skipped entry leaves the earlier local file in place instead of emptying it.
  EXPECT_EQ(file("races.json"), R"(["old race"])");
  EXPECT_FALSE(fs::exists(fs::path(home.profile()) / "evil.sh"));
  // The parent folder is where "../escape.json" would land if names from the blob were used as
  // paths.
  EXPECT_FALSE(fs::exists(fs::path(home.profile()).parent_path() / "escape.json"));
  // One skipped entry does not make the pull fail, and the stores reload once for the whole pull,
  // not once per file.
  EXPECT_EQ(reloads, 1);
}

// Covers three points at which a pull gives up: no blob in the account, a blob sealed with another
// key, and a local key of the wrong length.
TEST_F(Sync, PullFailures) {
  std::lock_guard lock(syncMu());
  EXPECT_EQ(syncPull(), "nothing saved in your account yet");

  put("settings.json", R"({"mine":true})");
  std::string otherKey(32, 'o');
  // Compressed and sealed in the usual way but with a different key, so the pull fails at
  // decryption and not at a later step.
  server.setSync(2, sealAES(otherKey, gz(R"({"settings.json":"e30="})")));
  EXPECT_EQ(syncPull(), "could not decrypt your data (was the password changed on another PC? sign in again)");
  EXPECT_EQ(file("settings.json"), R"({"mine":true})");
  // Decryption comes before the first write and the reload, so neither has happened.
  EXPECT_EQ(reloads, 0);

  {
    std::lock_guard alock(accountMu());
    // Three digits instead of 64, so dataKey refuses it and both calls return before contacting
    // the server.
    accountLocked().dataKey = "abc";
  }
  EXPECT_EQ(syncPull(), "sign in again on this PC");
  EXPECT_EQ(syncPush(true), "sign in again on this PC");
}

TEST_F(Sync, ABlobOverEightMegabytesIsNotSent) {
  // 6500000 bytes become 8666668 characters in base64. Compression gains back only about that
  // growth, because random bytes do not shrink, and the sealed text ends above 8388608. Repeated
  // bytes would pack far below the limit.
  std::string noise(6'500'000, '\0');
  // A fixed seed gives the same bytes, and so the same blob size, on every run.
  std::mt19937 rng(7);
  for (auto& c : noise) c = static_cast<char>(rng());
  put("races.json", noise);
  std::lock_guard lock(syncMu());
  // The size check comes before the request and applies to a forced push as well.
  EXPECT_EQ(syncPush(true), "your data is too large to sync (over 8 MB): delete old races first");
  EXPECT_EQ(puts(), 0u);
}

// Runs vtFinishLogin against three states of the account: unknown, empty and filled. Each sign-in
// uses a new token and replaces the record.
TEST_F(Sync, FirstStepAfterSignIn) {
  put("settings.json", R"({"game":"iracing"})");
  const derivedKeys k{"auth", std::string(32, 'w'), ""};
  auto reply = [&](const std::string& token) {
    {
      // The token is registered with the fake server first, since vtFinishLogin uses it at once to
      // ask for the version.
      std::lock_guard lock(server.mu);
      server.tokens[token] = "me@example.com";
    }
    return json{{"id", "u1"}, {"token", token}, {"wrappedKey", sealAES(k.wrap, key)}, {"display", "Me"},
                {"admin", true}, {"mailed", false}}
        .dump();
  };

  // The server cannot say what the account holds: nothing is pushed, the error shows.
  server.metaFails = true;
  // The sign-in succeeds although the version request fails. The spaces and capitals in the
  // address check that it is stored in normalised form.
  ASSERT_EQ(vtFinishLogin(reply("tok-1"), " Me@Example.com ", k.wrap), "");
  EXPECT_EQ(puts(), 0u);
  EXPECT_EQ(record().syncErr, "database is resting");
  EXPECT_EQ(record().email, "me@example.com");
  EXPECT_EQ(record().dataKey, hexLower(key));
  EXPECT_TRUE(record().admin);
  EXPECT_TRUE(record().mail) << "a mailed member, even false, means the server sends mail";
  EXPECT_TRUE(record().autoSync);
  server.metaFails = false;

  // An empty account receives this PC's bundle at once.
  ASSERT_EQ(vtFinishLogin(reply("tok-2"), "me@example.com", k.wrap), "");
  // The server reports version 0 here, which vtFinishLogin takes as an empty account.
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(record().version, 1);
  EXPECT_FALSE(record().conflict);

  // An account with data only marks the conflict.
  ASSERT_EQ(vtFinishLogin(reply("tok-3"), "me@example.com", k.wrap), "");
  // The push before this left the server at version 1, so this sign-in marks a conflict and the
  // count of pushes stays the same.
  EXPECT_EQ(puts(), 1u);
  EXPECT_TRUE(record().conflict);
  EXPECT_EQ(record().version, 0) << "a fresh record";

  // A wrapped key that does not open with this wrapping key.
  EXPECT_EQ(vtFinishLogin(reply("tok-4"), "me@example.com", std::string(32, 'x')), "could not open your data key");
  // Valid JSON, but an array and not an object.
  EXPECT_EQ(vtFinishLogin("[]", "me@example.com", k.wrap), "the server sent a reply that could not be read");
}

// SetUp sets none of these flags, so the true values can only come from the server's reply, which
// is accepted because token and id match the record.
TEST_F(Sync, RefreshTakesTheAccountFlags) {
  vtRefreshMe();
  vtAccount a = record();
  EXPECT_TRUE(a.admin);
  EXPECT_TRUE(a.verified);
  EXPECT_TRUE(a.mail);
  EXPECT_EQ(recoveryLeft(), 7);
  json st = vtStatus();
  EXPECT_EQ(st["ready"], true);
  EXPECT_EQ(st["signedIn"], true);
  EXPECT_EQ(st["recoveryLeft"], 7);
  EXPECT_EQ(st["lapsToAccount"], true);
  // No sync has run in this test, so there is no time to report and vtStatus leaves the member
  // out.
  EXPECT_FALSE(st.contains("lastSync"));
  EXPECT_FALSE(st.dump().find("tok-a") != std::string::npos) << "the status never carries the token";
}

}  // namespace
}  // namespace vt
