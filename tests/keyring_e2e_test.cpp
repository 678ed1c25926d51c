// Stored sign-ins and a locked desktop keyring, end to end: the program with a stand-in Secret Service
// on a private session bus that keeps the protection key, started again while the keyring is locked,
// and the keyring unlocked as the user answering its prompt would.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "secret_service.h"
#include "testutil.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<missing>";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One copy of the program in engine mode on the stand-in's bus.
struct pcOnBus {
  pcOnBus(const TempHome& home, const std::string& bus) {
    proc = Child::start(exePath(), {"-engine", "-port", "0"}, home, {"DBUS_SESSION_BUS_ADDRESS=" + bus});
    std::string out = proc.readUntil("------------------------------------------------------------\n\n", 20000);
    const int port = reportedPort(out);
    if (port == 0) throw std::runtime_error("the program did not start: " + out);
    base = "http://127.0.0.1:" + std::to_string(port);
    own = localCookie(out);
  }
  ~pcOnBus() {
    proc.kill(SIGTERM);
    if (proc.wait(10000) < 0) {
      proc.kill(SIGKILL);
      proc.wait(5000);
    }
  }
  ClientResponse discord(const json& body = nullptr) const {
    Headers h = own;
    h.emplace_back("Content-Type", "application/json");
    return body.is_null() ? get(base + "/api/discord", h) : post(base + "/api/discord", body.dump(), h);
  }
  json state() const { return json::parse(discord().body, nullptr, false); }

  Child proc;
  std::string base;
  Headers own;
};

json saveBody(const std::string& webhook, const std::string& name) {
  return json{{"action", "save"}, {"webhook", webhook}, {"name", name}, {"results", true}, {"irating", true}};
}

TEST(Keyring, StoredSignInsWaitForALockedKeyringAndComeBackWhenItOpens) {
  secretService keyring;
  ASSERT_TRUE(keyring.ready());
  TempHome home;
  const fs::path profile = fs::path(home.config()) / "Vantor" / "profiles" / "p1";
  const fs::path stored = profile / "discord.json";
  const fs::path keyFile = fs::path(home.config()) / "vantor-protect.key";

  {
    pcOnBus pc(home, keyring.address());
    ClientResponse r = pc.discord(saveBody("https://discord.com/api/webhooks/123/first-hook", "Pit wall"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(pc.state()["connected"]);
  }
  ASSERT_EQ(keyring.items(), 1u) << "the protection key is in the keyring";
  ASSERT_FALSE(fs::exists(keyFile));
  const std::string before = fileBytes(stored);
  ASSERT_EQ(before.rfind("GNSEC1\n", 0), 0u);

  // The next session starts with the keyring locked.
  keyring.lock();
  pcOnBus pc(home, keyring.address());
  json st = pc.state();
  EXPECT_FALSE(st["connected"]);
  EXPECT_EQ(st.value("keyring", ""), "stored sign-ins wait for the keyring to be unlocked") << st.dump();

  // A save meanwhile is refused and changes nothing stored.
  ClientResponse r = pc.discord(saveBody("https://discord.com/api/webhooks/456/second-hook", "Someone else"));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("wait for the keyring"), std::string::npos) << r.body;
  EXPECT_TRUE(fileBytes(stored) == before) << "the stored settings are kept as they are";
  EXPECT_FALSE(fs::exists(profile / "discord.json.unreadable"));
  EXPECT_FALSE(fs::exists(keyFile)) << "no second key while the first may come back";
  EXPECT_EQ(keyring.items(), 1u);
  ASSERT_TRUE(e2e::eventually([&] { return keyring.prompts() == 1; })) << "the user is asked to unlock the keyring";

  // The user unlocks the keyring: the stored settings are back without a restart.
  keyring.unlock();
  ASSERT_TRUE(e2e::eventually([&] { return pc.state().value("keyring", "x").empty(); })) << pc.state().dump();
  ASSERT_TRUE(e2e::eventually([&] { return pc.state()["connected"] == true; })) << pc.state().dump();
  EXPECT_EQ(pc.state()["name"], "Pit wall");
  EXPECT_EQ(keyring.prompts(), 1);

  // And saving works again, with the same key.
  r = pc.discord(saveBody("keep", "Pit wall 2"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(pc.state()["name"], "Pit wall 2");
  EXPECT_TRUE(fileBytes(stored) != before);
  EXPECT_FALSE(fs::exists(keyFile));
  EXPECT_FALSE(fs::exists(profile / "discord.json.unreadable"));
}

}  // namespace
}  // namespace vt::test
