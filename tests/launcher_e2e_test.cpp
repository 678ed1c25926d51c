// The companion-app launcher of the real executable with desktop-menu entries whose program runs through
// a shell or `env`: each is judged running by the program it starts, and started when that is not
// running, while other shells run on the desktop as they always do.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "platform/programs.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The running processes whose program is `program` (their first argument).
std::vector<long> processesOf(const std::string& program) {
  std::vector<long> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string first;
    std::getline(in, first, '\0');
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    bool zombie = line.rfind(')') != std::string::npos && line.substr(line.rfind(')') + 2, 1) == "Z";
    if (first == program && !zombie) out.push_back(std::stol(name));
  }
  return out;
}

TEST(LauncherE2E, MenuEntriesThroughAShellOrEnvAreJudgedByTheProgramTheyStart) {
  test::TempHome home;
  fs::path h = home.path;
  // Two programs with names of their own (also apart from another run's), one started through a shell,
  // one through env.
  const std::string own = std::to_string(::getpid());
  const std::string watch = (h / "bin" / ("pitwatch" + own)).string(), radio = (h / "bin" / ("pitradio" + own)).string();
  fs::create_directories(h / "bin");
  fs::copy_file("/bin/sleep", watch);
  fs::copy_file("/bin/sleep", radio);
  write(h / "data/applications/pitwatch.desktop",
        "[Desktop Entry]\nType=Application\nName=Pit Watch\nExec=/bin/sh -c \"cd /tmp && exec " + watch + " 600\"\n");
  write(h / "data/applications/pitradio.desktop",
        "[Desktop Entry]\nType=Application\nName=Pit Radio\nExec=env PIT_CHANNEL=2 " + radio + " 600\n");

  // A shell that runs meanwhile, as shells do on every desktop.
  std::string err;
  auto shell = platform::startCommand({"/bin/sh", {"-c", "sleep 600; :"}, {}, ""}, err);
  ASSERT_TRUE(shell) << err;
  // Whatever happens below, nothing started here outlives the test.
  struct cleanup {
    std::shared_ptr<platform::childProcess> shell;
    std::vector<std::string> programs;
    ~cleanup() {
      for (auto& p : programs)
        for (long pid : processesOf(p)) ::kill(static_cast<pid_t>(pid), SIGTERM);
      platform::stopChild(shell);
    }
  } tidy{shell, {watch, radio}};
  ASSERT_TRUE(e2e::eventually([] { return !processesOf("/bin/sh").empty(); }, 5s));

  // Kept in the profile's list as apps started by hand (an app added from the menu starts with this
  // program, which would race the starts below).
  json list = json::array();
  for (auto& [name, file] : {std::pair{"Pit Watch", "pitwatch"}, std::pair{"Pit Radio", "pitradio"}}) {
    std::string entry = (h / "data/applications" / (std::string(file) + ".desktop")).string();
    list.push_back({{"id", "c" + platform::shortcutKey(entry)}, {"name", name}, {"path", entry}, {"when", ""},
                    {"min", false}, {"custom", true}});
  }
  write(home.config() + "/Vantor/profiles/p1/apps.json", json{{"apps", list}}.dump());

  test::Child app = test::Child::start(test::exePath(), {"-engine", "-port", "0"}, home,
                                       {"XDG_DATA_HOME=" + (h / "data").string(), "XDG_DATA_DIRS=" + (h / "none").string()});
  std::string out = app.readUntil("------------------------------------------------------------\n\n");
  const int port = test::reportedPort(out);
  ASSERT_GT(port, 0) << out;
  size_t at = out.find("VANTOR_TOKEN=");
  ASSERT_NE(at, std::string::npos) << out;
  e2e::ownCookie() = "gn_lt=" + out.substr(at + 13, out.find('\n', at) - at - 13);
  auto call = [&](const std::string& target, const std::string& method = "GET", const json& body = nullptr) {
    e2e::reply r = e2e::request(port, target, method, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << target << " " << body << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  };

  // The menu offers both entries under the ids of the list.
  json links = call("/api/apps/shortcuts");
  std::map<std::string, std::string> ids;  // name → app id
  for (auto& l : links) ids[l["name"]] = "c" + l["key"].get<std::string>();
  ASSERT_EQ(ids.size(), 2u) << links;
  for (auto& item : list) EXPECT_EQ(ids[item["name"]], item["id"]);
  auto runningRow = [&](const std::string& name) {
    json apps = call("/api/apps")["apps"];
    for (auto& row : apps)
      if (row["name"] == name) return row["running"].get<bool>();
    ADD_FAILURE() << name << " is not listed: " << apps;
    return false;
  };

  struct {
    std::string name, program;
  } entries[] = {{"Pit Watch", watch}, {"Pit Radio", radio}};
  for (auto& e : entries) {
    EXPECT_FALSE(runningRow(e.name)) << e.name << ": seen running before it was started";
    EXPECT_EQ(call("/api/apps/do", "POST", {{"action", "launch"}, {"id", ids[e.name]}}), (json{{"result", "started"}}))
        << e.name;
    EXPECT_TRUE(e2e::eventually([&] { return processesOf(e.program).size() == 1; }, 10s)) << e.name << " did not start";
    EXPECT_TRUE(e2e::eventually([&] { return runningRow(e.name); }, 10s)) << e.name << " not seen running";
    // Started again while it runs: not a second copy.
    EXPECT_EQ(call("/api/apps/do", "POST", {{"action", "launch"}, {"id", ids[e.name]}}), (json{{"result", "running"}}))
        << e.name;
    EXPECT_EQ(processesOf(e.program).size(), 1u) << e.name;
  }

  app.kill(SIGTERM);
  app.wait(10000);
}

}  // namespace
}  // namespace vt
