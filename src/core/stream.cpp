/*
 * Sends each connected client the live state as server-sent events. handleStream creates one
 * streamClient per connection, and its loop calls update, writes what was appended, waits for a
 * change and then sleeps out the rest of the period. The client remembers the last version,
 * sequence number or tick it sent for each kind of data, so update appends only what has moved on.
 * Telemetry is shared with other threads: it is compared, copied and encoded under one read lock,
 * and the events made from it are appended after the lock is released.
 */
#include "core/stream.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/router.h"
#include "core/profiles.h"
#include "core/text.h"
#include "telemetry/image.h"
#include "core/config.h"

namespace vt {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kKeepAlive = 15s;
constexpr auto kIdleCheck = 1s;


// Appends "event: <name>\ndata: <json>\n\n"; an event whose JSON cannot be made is left out.
void appendEvent(std::string& out, std::string_view name, const json& data) {
  // The JSON is made before anything is appended, so an exception cannot leave half an event in
  // `out`.
  std::string text;
  try {
    text = jsonForWeb(data);
  } catch (const std::exception&) {
    return;
  }
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += text;
  out += "\n\n";
}

}  // namespace

int streamHz(std::string_view hz) {
  // from_chars accepts no leading plus sign, so one is removed: "+20" gives 20, while "++20" still
  // fails and gives 30.
  if (!hz.empty() && hz.front() == '+') hz.remove_prefix(1);
  int v = 0;
  auto r = std::from_chars(hz.data(), hz.data() + hz.size(), v);
  // The whole text must be a number: "20x" stops before the end and gives 30. A number too large
  // for int also gives 30, not 60.
  if (hz.empty() || r.ec != std::errc() || r.ptr != hz.data() + hz.size() || v < 1) return 30;
  // The result stays within 1 to 60, which period() relies on when it divides by it.
  return v > 60 ? 60 : v;
}

std::vector<std::string> streamVars(std::string_view vars) {
  std::vector<std::string> out;
  if (vars == "*") {
    out.emplace_back("*");
    return out;
  }
  size_t pos = 0;
  // `<=` allows a final pass at the end of the text, where substr gives an empty name that is
  // dropped. For "a," the passes see "a" and "", and then pos is 3 and the loop ends.
  while (pos <= vars.size()) {
    size_t comma = vars.find(',', pos);
    if (comma == std::string_view::npos) comma = vars.size();
    std::string_view name = vars.substr(pos, comma - pos);
    while (!name.empty() && isWhiteSpace(name.front())) name.remove_prefix(1);
    while (!name.empty() && isWhiteSpace(name.back())) name.remove_suffix(1);
    if (!name.empty()) out.emplace_back(name);
    pos = comma + 1;
  }
  return out;
}

streamClient::streamClient(std::string_view hz, std::string_view vars) : hz_(streamHz(hz)) {
  wanted_ = streamVars(vars);
  // Only a lone "*" means everything; in "*,Speed" it is looked up like any other name.
  all_ = wanted_.size() == 1 && wanted_[0] == "*";
  // Only the sequence number is kept, so a new client is not sent the questions and notices from
  // before it connected.
  radioSeq_ = radioSince(-1).second;
  noticeSeq_ = noticesSince(-1).second;
}

void streamClient::update(std::string& out) {
  // 1. status
  statusMsg status = currentStatus();
  // The first update sends the status even if it equals the default-constructed one.
  if (first_ || !(status == status_)) {
    appendEvent(out, "status", status);
    status_ = std::move(status);
  }

  // 2. radio and 3. notices: only what happened since the last period.
  {
    auto [events, seq] = radioSince(radioSeq_);
    for (const radioEvent& e : events) appendEvent(out, "radio", e);
    // This number came together with the events, so one added since then is picked up by the next
    // update.
    radioSeq_ = seq;
  }
  {
    auto [events, seq] = noticesSince(noticeSeq_);
    for (const notice& n : events) appendEvent(out, "notice", n);
    noticeSeq_ = seq;
  }

  // 4. settings
  if (first_ || settingsVersion() != configVersion_) {
    settingsSnap s = settingsSnapshot();
    // Taken from the snapshot, not from the check above: if the settings change in between, the
    // version still belongs to the config that is sent.
    configVersion_ = s.version;
    appendEvent(out, "config",
                json{{"config", s.config}, {"version", s.version}, {"profile", activeID()},
                     {"profileName", activeName()}});
  }

  // 5 to 7 under one read lock: versions compared, positions recomputed, the frame encoded.
  bool layoutChanged = false, sessionChanged = false, sendValues = false;
  {
    Telemetry& t = telemetry();
    // Positions, headers and the value buffer must come from the same moment. A layout change
    // between them would make the positions read the wrong bytes.
    std::shared_lock lock(t.mu);
    if (first_ || t.layoutVersion != layoutVersion_) {
      layoutChanged = true;
      layoutVersion_ = t.layoutVersion;
      // Sharing ownership keeps this header list alive for the schema event, which is made after
      // the lock is released.
      vars_ = t.vars;
      positions_.clear();
      fields_.clear();
      if (vars_) {
        if (all_) {
          for (size_t i = 0; i < vars_->size(); ++i) {
            positions_.push_back(static_cast<int>(i));
            fields_.push_back((*vars_)[i].name);
          }
        } else if (t.varIndex) {
          // Names the layout lacks are skipped in both lists, so they stay in step: value number i
          // of a frame belongs to fields_[i], in the order the client asked for.
          for (const std::string& name : wanted_) {
            auto it = t.varIndex->find(std::string_view(name));
            if (it == t.varIndex->end()) continue;
            positions_.push_back(it->second);
            fields_.push_back(name);
          }
        }
      }
    }
    if (first_ || t.sessionVersion != sessionVersion_) {
      sessionChanged = true;
      sessionVersion_ = t.sessionVersion;
      session_ = t.sessionText;
    }
    // tickSent_ lets the first frame out even when its tick equals the initial 0. Comparing with
    // != also sends a frame whose tick has gone back.
    if (t.connected && t.valueLen > 0 && (!tickSent_ || t.latestTick != tick_)) {
      sendValues = true;
      tickSent_ = true;
      tick_ = t.latestTick;
      values_.clear();
      // Builds, for example, {"k":120,"v":[1,2]} for tick 120 and two variables.
      values_ += "{\"k\":";
      appendJSONInt(values_, t.latestTick);
      values_ += ",\"v\":[";
      bool sep = false;
      for (int p : positions_) {
        if (sep) values_ += ',';
        sep = true;
        appendValueJSON(values_, (*vars_)[static_cast<size_t>(p)], t.value.data(), t.valueLen);
      }
      values_ += "]}";
    }
  }

  // The schema and field names go out before the frame, so the client can already tell what its
  // values mean.
  if (layoutChanged) {
    appendEvent(out, "schema", vars_ ? json(*vars_) : json(nullptr));
    appendEvent(out, "fields", fields_);
  }
  if (sessionChanged) appendEvent(out, "session", session_);
  if (sendValues) {
    // values_ is JSON text already; appendEvent would encode it a second time as a string.
    out += "event: t\ndata: ";
    out += values_;
    out += "\n\n";
  }
  first_ = false;
}

void handleStream(const HttpRequest& req, HttpResponse& res) {
  auto client = std::make_shared<streamClient>(req.query("hz"), req.query("vars"));
  res.status = 200;
  res.setHeader("Content-Type", "text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("Connection", "keep-alive");
  res.setHeader("Access-Control-Allow-Origin", "*");
  // Tells a proxy such as nginx to pass events on at once instead of collecting them.
  res.setHeader("X-Accel-Buffering", "no");
  res.stream = [client](StreamWriter& w) {
    // Asks the browser to wait 2000 ms before it reconnects.
    if (!w.write("retry: 2000\n\n")) return;
    std::string out;
    out.reserve(64 * 1024);
    const auto period = client->period();
    auto keepAlive = std::chrono::steady_clock::now() + kKeepAlive;
    for (;;) {
      // Changes made while this update runs raise the generation again and cause the next one.
      uint64_t seen = liveGeneration();
      // Taken before the update, so the time it uses counts towards the period. At 30 updates a
      // second, a 5 ms update leaves about 28 ms.
      auto started = std::chrono::steady_clock::now();
      out.clear();
      client->update(out);
      if (!out.empty() && !w.write(out)) return;
      auto now = std::chrono::steady_clock::now();
      if (now >= keepAlive) {
        // A line that starts with a colon is a comment in this format, which the client ignores.
        if (!w.write(": keepalive\n\n")) return;
        keepAlive = now + kKeepAlive;
      }
      if (w.closed()) return;
      // Sleep until something changes (a new frame, an event, the settings), the keep-alive is due, or a
      // second has passed (to notice a client that went away); then keep to one update per period.
      waitLive(seen, std::min(keepAlive, now + kIdleCheck));
      // Returns at once when the wait above already lasted longer than the period.
      std::this_thread::sleep_until(started + period);
    }
  };
}

void registerStreamRoutes(Router& r) { r.handle("/api/stream", handleStream); }

}  // namespace vt
