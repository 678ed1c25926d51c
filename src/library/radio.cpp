#include "library/radio.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/http.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"
#include "core/router.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kLearnFor = 15s;
constexpr auto kPollEvery = 30ms;
constexpr size_t kMaxBody = 4096;

std::mutex gMu;
std::condition_variable gWake;  // bindings or learning changed: the watcher may have to start polling
std::map<std::string, joyBinding> gBindings;
std::string gLearning;
std::chrono::steady_clock::time_point gLearnStart{};
radioClock gClock;

std::chrono::steady_clock::time_point nowLocked() { return gClock ? gClock() : std::chrono::steady_clock::now(); }

std::string radioPath() { return (fs::path(activeDir()) / "radio.json").string(); }

// Ends learning that began more than 15 s ago; the caller holds the radio lock.
void expireLocked() {
  if (!gLearning.empty() && nowLocked() - gLearnStart > kLearnFor) gLearning.clear();
}

}  // namespace

const std::vector<std::string>& radioQuestions() {
  static const std::vector<std::string> q = {"weather", "fuel", "gaps", "position", "last",
                                             "remaining", "pit", "incidents", "delta", "mute"};
  return q;
}

bool isQuestion(const std::string& q) {
  const auto& list = radioQuestions();
  return std::find(list.begin(), list.end(), q) != list.end();
}

void loadRadio() {
  std::map<std::string, joyBinding> b;
  if (auto j = readJSON(radioPath()); j && j->is_object()) {
    for (auto it = j->begin(); it != j->end(); ++it) {
      if (!isQuestion(it.key()) || !it->is_object()) continue;
      joyBinding jb;
      jget(*it, "joy", jb.joy);
      jget(*it, "button", jb.button);
      if (jb.button < 1 || jb.joy < 0) continue;
      b[it.key()] = jb;
    }
  }
  {
    std::lock_guard lock(gMu);
    gBindings = std::move(b);
  }
  gWake.notify_all();
}

void saveRadioLocked() {
  json j = json::object();
  for (auto& [q, b] : gBindings) j[q] = json{{"joy", b.joy}, {"button", b.button}};
  std::string err = saveJSON(radioPath(), j, 2, 0600, 0700);
  if (!err.empty()) logf("Could not save the wheel buttons: %s", err.c_str());
}

std::map<std::string, joyBinding> radioBindings() {
  std::lock_guard lock(gMu);
  return gBindings;
}

void learnBinding(const std::string& question) {
  if (!isQuestion(question)) return;
  {
    std::lock_guard lock(gMu);
    gLearning = question;
    gLearnStart = nowLocked();
  }
  gWake.notify_all();
}

void cancelLearning() {
  std::lock_guard lock(gMu);
  gLearning.clear();
}

void clearBinding(const std::string& question) {
  std::lock_guard lock(gMu);
  gBindings.erase(question);
  saveRadioLocked();
}

std::string learningNow() {
  std::lock_guard lock(gMu);
  expireLocked();
  return gLearning;
}

void setRadioClock(radioClock clock) {
  std::lock_guard lock(gMu);
  gClock = std::move(clock);
}

bool radioPolling() {
  std::lock_guard lock(gMu);
  expireLocked();
  return !gBindings.empty() || !gLearning.empty();
}

void radioTick(const platform::joyState* devices, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const platform::joyState& d = devices[i];
    if (d.pressed.none()) continue;
    for (int b = 0; b < platform::kMaxJoyButtons; ++b) {
      if (!d.pressed.test(static_cast<size_t>(b))) continue;
      const char* ask = nullptr;
      {
        std::lock_guard lock(gMu);
        expireLocked();
        if (!gLearning.empty()) {
          gBindings[gLearning] = joyBinding{d.id, b + 1};
          gLearning.clear();
          saveRadioLocked();
          continue;
        }
        for (auto& [q, jb] : gBindings) {
          if (jb.joy == d.id && jb.button == b + 1) {
            // The static list's text stays valid once the lock is released.
            for (auto& known : radioQuestions()) {
              if (known == q) ask = known.c_str();
            }
            break;
          }
        }
      }
      if (ask) pushRadio(ask);
    }
  }
}

void joyWatcher() {
  platform::joyState states[platform::kMaxJoysticks];
  for (;;) {
    if (!radioPolling()) {
      // Nothing to fire: no device is polled, and none is held open (so that no old presses queue up).
      platform::closeJoysticks();
      std::unique_lock lock(gMu);
      gWake.wait_for(lock, 1s);
      continue;
    }
    size_t n = platform::pollJoysticks(states, platform::kMaxJoysticks);
    radioTick(states, n);
    std::this_thread::sleep_for(kPollEvery);
  }
}

namespace {

void handleAsk(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "POST") return httpError(res, 405, "POST only");
  std::string q = req.query("q");
  if (!isQuestion(q)) return httpError(res, 400, "unknown question");
  pushRadio(q);
  writeJSON(res, json{{"result", "ok"}});
}

void handleButtons(const HttpRequest& req, HttpResponse& res) {
  if (req.method == "POST") {
    json j = json::parse(std::string_view(req.body).substr(0, kMaxBody), nullptr, false);
    std::string action, ask;
    if (j.is_object()) {
      if (const json* v = memberFold(j, "action"); v && v->is_string()) action = v->get<std::string>();
      if (const json* v = memberFold(j, "ask"); v && v->is_string()) ask = v->get<std::string>();
    }
    if (action == "clear") clearBinding(ask);
    else if (action == "learn") learnBinding(ask);
    else if (action == "cancel") cancelLearning();
  }
  json bindings = json::object();
  std::string learning;
  {
    std::lock_guard lock(gMu);
    expireLocked();
    for (auto& [q, b] : gBindings) bindings[q] = json{{"joy", b.joy}, {"button", b.button}};
    learning = gLearning;
  }
  json devices = json::array();
  for (auto& d : platform::joystickNames()) devices.push_back(json{{"id", d.id}, {"name", d.name}});
  writeJSON(res, json{{"bindings", bindings}, {"learning", learning}, {"devices", devices}, {"windows", true}});
}

}  // namespace

void registerRadioRoutes(Router& r) {
  r.handle("/api/radio/ask", handleAsk);
  r.handle("/api/radio/buttons", handleButtons);
}

}  // namespace vt
