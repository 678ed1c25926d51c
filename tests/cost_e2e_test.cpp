// The cost route of the real program with its main window and one overlay open on the test display: its
// process list is the program's whole tree (the program, the main window's web engine processes, the
// overlay process and the overlay's web engine processes below it), its proportional memory is what the
// system's own accounts of those processes add up to, and its processor share between two asks is what
// the processes' own processor times say over the same span.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/jsonio.h"
#include "core/profiles.h"
#include "desktop.h"
#include "online/account.h"
#include "platform/keystore.h"
#include "testutil.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using steady = std::chrono::steady_clock;

const std::string kMainTitle = "Vantor - Telemetry & Coach";
const std::string kRelative = "Vantor overlay \xC2\xB7 relative";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the test itself reads of one process in /proc.
struct seen {
  long parent = 0;
  std::string name;
  unsigned long long start = 0;  // clock ticks after boot
  unsigned long long ticks = 0;  // user and system time
  long long pssKB = -1;          // -1: not readable
  std::string cmdline;
};

// The processes below `root` (and `root`), read at one moment, with the moment.
struct reading {
  steady::time_point at;
  std::map<long, seen> procs;
  unsigned long long ticks() const {
    unsigned long long t = 0;
    for (auto& [pid, p] : procs) t += p.ticks;
    return t;
  }
  long long pssKB() const {
    long long t = 0;
    for (auto& [pid, p] : procs) t += std::max(0LL, p.pssKB);
    return t;
  }
};

reading readTree(long root) {
  std::map<long, seen> all;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path().string() + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    seen s;
    s.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> f = {"", "", ""};  // fields are numbered from 1; 1 and 2 are read above
    while (rest >> field) f.push_back(field);
    if (f.size() < 23 || f[3] == "Z") continue;
    s.parent = std::stol(f[4]);
    s.ticks = std::stoull(f[14]) + std::stoull(f[15]);
    s.start = std::stoull(f[22]);
    all[std::stol(name)] = s;
  }
  reading r;
  r.at = steady::now();
  std::vector<long> todo = {root};
  while (!todo.empty()) {
    long pid = todo.back();
    todo.pop_back();
    auto it = all.find(pid);
    if (it == all.end()) continue;
    r.procs[pid] = it->second;
    for (auto& [child, s] : all)
      if (s.parent == pid) todo.push_back(child);
  }
  for (auto& [pid, p] : r.procs) {
    std::istringstream rollup(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string key; rollup >> key;) {
      if (key == "Pss:") {
        rollup >> p.pssKB;
        break;
      }
    }
    p.cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    for (auto& c : p.cmdline)
      if (c == '\0') c = ' ';
  }
  return r;
}

// Processor ticks used from `a` to `b` by the processes of `b` (all of a process's time when it started
// in between).
unsigned long long ticksBetween(const reading& a, const reading& b) {
  unsigned long long t = 0;
  for (auto& [pid, p] : b.procs) {
    auto before = a.procs.find(pid);
    bool same = before != a.procs.end() && before->second.start == p.start;
    t += p.ticks - (same ? std::min(p.ticks, before->second.ticks) : 0);
  }
  return t;
}

double seconds(steady::time_point a, steady::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Makes the product account of `home` an administrator's (overlays are open to administrators while in
// development), through the account store's own code. The profile list is made first: a first start
// without one moves an "account.json" of the data directory into the first profile.
void makeAdmin(const TempHome& home) {
  setenv("XDG_CONFIG_HOME", home.config().c_str(), 1);
  platform::forgetProtectionKeys();
  initProfiles();
  loadVT();
  std::lock_guard lock(accountMu());
  accountLocked().token = "test-session";
  accountLocked().admin = true;
  ASSERT_EQ(saveAccountLocked(), "");
}

// Lets the test's requests through without a paired device or the window's cookie.
void pairingOff(const TempHome& h) {
  fs::create_directories(h.config() + "/Vantor");
  std::string path = h.config() + "/Vantor/paired.json";
  std::ofstream(path) << R"({"off": true, "devices": []})";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CostE2E, CoversTheWholeTreeAndAgreesWithProc) {
  if (!haveDisplay()) GTEST_SKIP() << "no display: run the window tests under xvfb-run";
  TempHome home;
  useOwnDesktopDirs(home.path);
  XDisplay x;
  ASSERT_TRUE(x.ok());
  makeAdmin(home);
  pairingOff(home);
  Child app = Child::start(exePath(), {"-demo", "-port", "0"}, home);
  ASSERT_GT(app.pid, 0);
  const int port = reportedPort(app.readUntil("------------------------------------------------------------\n\n"));
  ASSERT_GT(port, 0) << app.buffered;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const long root = app.pid;
  ASSERT_TRUE(waitFor([&] {
    Window w = x.findOne(kMainTitle, root);
    return w && x.viewable(w);
  }, 30000)) << "no main window";
  auto opened = post(base + "/api/overlay/open?w=relative", "", {{"Content-Type", "application/json"}});
  ASSERT_EQ(opened.status, 200) << opened.body;

  // The overlay's process, and web engine processes both under the program (the main window's) and
  // under the overlay process (the overlay's own).
  long overlay = 0;
  auto treeComplete = [&] {
    reading r = readTree(root);
    overlay = 0;
    int mainEngines = 0, overlayEngines = 0;
    for (auto& [pid, p] : r.procs) {
      if (p.parent == root && p.cmdline.find("-overlay-window relative ") != std::string::npos) overlay = pid;
    }
    for (auto& [pid, p] : r.procs) {
      if (p.name.rfind("WebKitWebProces", 0) != 0) continue;
      // The engine's process may sit below a sandbox launcher: follow the parents up.
      long up = p.parent;
      while (up != root && up != overlay && r.procs.count(up)) up = r.procs[up].parent;
      if (overlay && up == overlay) {
        ++overlayEngines;
      } else if (up == root) {
        ++mainEngines;
      }
    }
    return overlay && mainEngines >= 1 && overlayEngines >= 1;
  };
  ASSERT_TRUE(waitFor(treeComplete, 30000)) << "the overlay and both windows' web processes did not appear";
  ASSERT_TRUE(waitFor([&] {
    for (Window w : x.find(kRelative, overlay))
      if (x.viewable(w)) return true;
    return false;
  }, 30000)) << "no overlay window";

  // One ask between two readings of the test's own, twice; the program's span is the time between its
  // two asks, the test's between the middles of its brackets.
  auto ask = [&](reading& before, json& got, reading& after) {
    before = readTree(root);
    auto r = get(base + "/api/cost");
    after = readTree(root);
    ASSERT_EQ(r.status, 200) << r.body;
    got = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(got.is_object()) << r.body;
  };
  reading a1, b1, a2, b2;
  json first, second;
  ask(a1, first, b1);
  // Long enough for the share to be more than a few clock ticks: the tree's own time decides.
  ASSERT_TRUE(waitFor([&] { return ticksBetween(b1, readTree(root)) >= 50; }, 60000)) << "the tree used no processor time";
  ask(a2, second, b2);

  // Every process that lived through the second ask is listed, and nothing outside the tree.
  std::set<long> listed;
  std::map<long, std::string> groupOf;
  for (auto& p : second["tree"]) {
    listed.insert(p["pid"].get<long>());
    groupOf[p["pid"].get<long>()] = p["group"].get<std::string>();
    EXPECT_TRUE(p["proportional"].get<bool>()) << p.dump();
  }
  for (auto& [pid, p] : b2.procs) {
    if (!a2.procs.count(pid)) continue;
    EXPECT_TRUE(listed.count(pid)) << "not listed: " << pid << " " << p.name << " " << p.cmdline;
  }
  for (long pid : listed) EXPECT_TRUE(a2.procs.count(pid) || b2.procs.count(pid)) << "not in the tree: " << pid;
  EXPECT_EQ(second["processes"].get<size_t>(), listed.size());
  // The parts: the program, its main window's engine, the overlay with its own engine below it.
  EXPECT_EQ(groupOf[root], "program");
  for (auto& [pid, p] : b2.procs) {
    if (!listed.count(pid) || pid == root) continue;
    long up = pid;
    while (b2.procs.count(up) && b2.procs.at(up).parent != root) up = b2.procs.at(up).parent;
    EXPECT_EQ(groupOf[pid], up == overlay ? "overlay relative" : "main window") << pid << " " << p.name;
  }
  std::set<std::string> groups;
  long long groupMemory = 0;
  for (auto& g : second["groups"]) {
    groups.insert(g["name"].get<std::string>());
    groupMemory += g["memoryBytes"].get<long long>();
  }
  EXPECT_EQ(groups, (std::set<std::string>{"program", "main window", "overlay relative"}));
  EXPECT_EQ(groupMemory, second["memoryBytes"].get<long long>());

  // Memory: the proportional sizes the system gives, summed over the tree, within a tenth.
  const double pss = (a2.pssKB() + b2.pssKB()) / 2.0 * 1024;
  const double memory = second["memoryBytes"].get<double>();
  EXPECT_NEAR(memory, pss, pss * 0.10) << "panel " << memory / 1048576 << " MB, /proc " << pss / 1048576 << " MB";

  // Processor: the first ask has no span yet (it gives the processes' average since they started); the
  // second measured the span since the first, which lies within the test's brackets, and its share is the
  // tree's ticks over that span.
  EXPECT_EQ(first["span"], 0) << first.dump();
  EXPECT_TRUE(first["cpuPercent"].is_number()) << first.dump();
  ASSERT_TRUE(second["cpuPercent"].is_number()) << second.dump();
  const double span = second["span"].is_number() ? second["span"].get<double>() : 0;
  EXPECT_GE(span, seconds(b1.at, a2.at) - 0.002);
  EXPECT_LE(span, seconds(a1.at, b2.at) + 0.002);
  const double ticks = (ticksBetween(a1, a2) + ticksBetween(b1, b2)) / 2.0;
  const double wall = (seconds(a1.at, a2.at) + seconds(b1.at, b2.at)) / 2;
  const double share = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall * 100;
  const double cpu = second["cpuPercent"].get<double>();
  EXPECT_NEAR(cpu, share, std::max(share * 0.10, 2.0)) << "panel " << cpu << " %, /proc " << share << " % over " << wall << " s";
  double groupCpu = 0;
  for (auto& g : second["groups"]) groupCpu += g["cpuPercent"].get<double>();
  EXPECT_NEAR(groupCpu, cpu, 0.2);
  std::cout << "[   INFO   ] panel " << cpu << " % of a core, " << memory / 1048576 << " MB PSS, "
            << listed.size() << " processes; /proc " << share << " %, " << pss / 1048576 << " MB\n";

  app.kill(SIGTERM);
  EXPECT_EQ(app.wait(20000), 0);
}

}  // namespace
}  // namespace vt::test
