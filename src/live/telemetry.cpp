/*
 * Guards the shared live record: the demo flag changes under the exclusive lock and is announced
 * after release, while status readers copy members out under the shared lock.
 */
#include "live/telemetry.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "live/choice.h"

namespace vt {

void to_json(nlohmann::json& j, const statusMsg& s) {
  j = nlohmann::json{{"connected", s.connected}, {"source", s.source}, {"demo", s.demo},
                     {"tickRate", s.tickRate}, {"game", s.game}};
}

void Telemetry::setDemo(bool on) {
  {
    std::unique_lock lock(mu);
    demo = on;
  }
  notifyLive();
}

bool Telemetry::isDemo() const {
  std::shared_lock lock(mu);
  return demo;
}

Telemetry& telemetry() {
  static Telemetry t;
  return t;
}

statusMsg currentStatus() {
  statusMsg s;
  // Read before the lock is taken, so the lock covers just the member copies.
  s.game = gamePref();
  Telemetry& t = telemetry();
  std::shared_lock lock(t.mu);
  s.connected = t.connected;
  s.source = t.sourceName;
  s.demo = t.demo;
  s.tickRate = t.tickRate;
  return s;
}

}  // namespace vt
