#include "live/stream.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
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
// A client that has not taken what it was handed for this long is closed.
constexpr auto kStalled = 10s;
// How much before its time a client's update may run: a frame that comes a little early is sent with it
// rather than held back for a wake-up of its own.
constexpr auto kEarly = 2ms;

// Appends "event: <name>\ndata: <json>\n\n"; an event whose JSON cannot be made is left out.
void appendEvent(std::string& out, std::string_view name, const json& data) {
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

struct framePlan {
  std::mutex mu;
  bool all = false;
  std::vector<std::string> wanted;
  // The layout the plan was made for.
  bool planned = false;
  uint64_t layoutVersion = 0;
  std::shared_ptr<const std::vector<VarHeader>> vars;
  std::vector<int> positions;
  std::vector<std::string> fields;
  valuePlan values;
  // The newest frame written: "event: t\ndata: {...}\n\n" in the first textLen bytes of `text`.
  bool written = false;
  uint64_t writtenLayout = 0;
  int32_t writtenTick = 0;
  std::string text;
  size_t textLen = 0;

  // Under the telemetry read lock: plans the list again when the layout changed.
  void follow(const Telemetry& t) {
    if (planned && layoutVersion == t.layoutVersion && (!vars || values.len() == t.valueLen)) return;
    if (!planned || layoutVersion != t.layoutVersion) {
      planned = true;
      layoutVersion = t.layoutVersion;
      written = false;
      vars = t.vars;
      positions.clear();
      fields.clear();
      if (vars) {
        if (all) {
          for (size_t i = 0; i < vars->size(); ++i) {
            positions.push_back(static_cast<int>(i));
            fields.push_back((*vars)[i].name);
          }
        } else if (t.varIndex) {
          for (const std::string& name : wanted) {
            auto it = t.varIndex->find(std::string_view(name));
            if (it == t.varIndex->end()) continue;
            positions.push_back(it->second);
            fields.push_back(name);
          }
        }
      }
    }
    if (vars) {
      values.build(*vars, positions, t.valueLen);
      written = false;
    }
  }

  // Under the telemetry read lock, after follow(): the newest frame's event, written once per frame.
  void write(const Telemetry& t) {
    if (written && writtenLayout == t.layoutVersion && writtenTick == t.latestTick) return;
    static constexpr std::string_view kHead = "event: t\ndata: {\"k\":";
    static constexpr std::string_view kMid = ",\"v\":[";
    static constexpr std::string_view kTail = "]}\n\n";
    size_t room = kHead.size() + 20 + kMid.size() + (vars ? values.room() : 2) + kTail.size();
    if (text.size() < room) text.resize(room);
    char* p = text.data();
    std::memcpy(p, kHead.data(), kHead.size());
    p = writeJSONInt(p + kHead.size(), t.latestTick);
    std::memcpy(p, kMid.data(), kMid.size());
    p += kMid.size();
    if (vars) p = values.write(p, t.value.data());
    std::memcpy(p, kTail.data(), kTail.size());
    p += kTail.size();
    textLen = static_cast<size_t>(p - text.data());
    written = true;
    writtenLayout = t.layoutVersion;
    writtenTick = t.latestTick;
  }
};

namespace {

// The plans in use, one per variable list (the names as asked, in order).
std::shared_ptr<framePlan> planFor(const std::vector<std::string>& wanted) {
  static std::mutex mu;
  static std::map<std::vector<std::string>, std::weak_ptr<framePlan>> plans;
  std::lock_guard lock(mu);
  for (auto it = plans.begin(); it != plans.end();) {
    it = it->second.expired() ? plans.erase(it) : std::next(it);
  }
  auto& slot = plans[wanted];
  if (auto p = slot.lock()) return p;
  auto p = std::make_shared<framePlan>();
  p->wanted = wanted;
  p->all = wanted.size() == 1 && wanted[0] == "*";
  slot = p;
  return p;
}

}  // namespace

int streamHz(std::string_view hz) {
  if (!hz.empty() && hz.front() == '+') hz.remove_prefix(1);
  int v = 0;
  auto r = std::from_chars(hz.data(), hz.data() + hz.size(), v);
  if (hz.empty() || r.ec != std::errc() || r.ptr != hz.data() + hz.size() || v < 1) return 30;
  return v > 60 ? 60 : v;
}

std::vector<std::string> streamVars(std::string_view vars) {
  std::vector<std::string> out;
  if (vars == "*") {
    out.emplace_back("*");
    return out;
  }
  size_t pos = 0;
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

streamClient::streamClient(std::string_view hz, std::string_view vars)
    : hz_(streamHz(hz)), plan_(planFor(streamVars(vars))) {
  radioSeq_ = radioSince(-1).second;
  noticeSeq_ = noticesSince(-1).second;
}

streamClient::~streamClient() = default;

bool streamClient::update(std::string& out, bool withFrame) {
  std::string_view frame = updateShared(out, withFrame, false);
  out.append(frame);
  return !frame.empty();
}

std::string_view streamClient::updateShared(std::string& out, bool withFrame, bool othersUnchanged) {
  if (first_ || !othersUnchanged) {
    // 1. status
    statusMsg status = currentStatus();
    if (first_ || !(status == status_)) {
      appendEvent(out, "status", status);
      status_ = std::move(status);
    }

    // 2. radio and 3. notices: only what happened since the last period.
    {
      auto [events, seq] = radioSince(radioSeq_);
      for (const radioEvent& e : events) appendEvent(out, "radio", e);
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
      configVersion_ = s.version;
      appendEvent(out, "config",
                  json{{"config", s.config}, {"version", s.version}, {"profile", activeID()},
                       {"profileName", activeName()}});
    }
  }

  // 5 to 7 under one read lock: versions compared, the plan followed, the frame written (once for every
  // client of the same list).
  std::unique_lock planLock(plan_->mu);
  bool layoutChanged = false, sessionChanged = false, sendValues = false;
  std::shared_ptr<const std::vector<VarHeader>> vars;
  {
    Telemetry& t = telemetry();
    std::shared_lock lock(t.mu);
    plan_->follow(t);
    if (first_ || t.layoutVersion != layoutVersion_) {
      layoutChanged = true;
      layoutVersion_ = t.layoutVersion;
      vars = t.vars;
    }
    if (first_ || t.sessionVersion != sessionVersion_) {
      sessionChanged = true;
      sessionVersion_ = t.sessionVersion;
      session_ = t.sessionText;
    }
    if (withFrame && t.connected && t.valueLen > 0 &&
        (!frameSent_ || static_cast<uint64_t>(t.latestTick) != frame_)) {
      sendValues = true;
      frameSent_ = true;
      frame_ = static_cast<uint64_t>(t.latestTick);
      plan_->write(t);
    }
  }

  if (layoutChanged) {
    appendEvent(out, "schema", vars ? json(*vars) : json(nullptr));
    appendEvent(out, "fields", plan_->fields);
  }
  if (sessionChanged) appendEvent(out, "session", session_);
  first_ = false;
  return sendValues ? std::string_view(plan_->text.data(), plan_->textLen) : std::string_view();
}

// ---- the sender ----

namespace {

class streamSender {
 public:
  static streamSender& get() {
    static streamSender* s = new streamSender();  // lives as long as the process: its thread never ends
    return *s;
  }

  void add(std::unique_ptr<streamClient> client, std::shared_ptr<StreamSink> sink) {
    {
      std::lock_guard lock(mu_);
      entry e;
      e.client = std::move(client);
      e.sink = std::move(sink);
      incoming_.push_back(std::move(e));
      ++streams_;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    notifyLive();
  }

  int open() const { return open_.load(); }

  // On the reader's thread, right after it published a new frame: the clients that are due get it now,
  // without waking the sender thread (one hand-over fewer between the frame and the socket).
  void frame() {
    frames_.fetch_add(1);
    if (streams_.load() == 0) return;
    std::unique_lock lock(passMu_);
    const auto wake = pass(liveGeneration(), frames_.load());
    // A client that could not take the frame now (its period has not come, or it is still writing) gets
    // it from the sender thread, woken early when it sleeps past that time.
    if (wake < threadWake_) {
      threadWake_ = wake;
      lock.unlock();
      notifyLive();
    }
  }

 private:
  using clock = std::chrono::steady_clock;
  struct entry {
    std::unique_ptr<streamClient> client;
    std::shared_ptr<StreamSink> sink;
    std::string out;
    bool started = false;
    uint64_t seen = 0, seenFrame = 0;  // the live generation and the frame count of the last update
    int busyTries = 0;                 // periods found still writing in a row
    clock::time_point due{}, otherDue{}, keepAlive{}, lastFree{};  // due: the next frame's time
  };

  void run() {
    for (;;) {
      // Changes made while the updates run raise the generation again and cause another pass.
      const uint64_t gen = liveGeneration();
      clock::time_point wake;
      {
        std::lock_guard lock(passMu_);
        wake = pass(gen, frames_.load());
        threadWake_ = wake;
      }
      waitLive(gen, wake);
    }
  }

  // Under passMu_: runs the update of every client that is due and has something new; returns when the
  // next one falls due.
  clock::time_point pass(uint64_t gen, uint64_t frames) {
    {
      std::lock_guard lock(mu_);
      for (auto& e : incoming_) live_.push_back(std::move(e));
      incoming_.clear();
    }
    const auto now = clock::now();
    auto wake = now + kIdleCheck;
    for (auto& e : live_) {
      if (!e.started) {
        e.keepAlive = now + kKeepAlive;
        e.lastFree = now;
      }
      if (e.sink->closed()) continue;
      if (!e.sink->busy()) {
        e.lastFree = now;
      } else if (now - e.lastFree >= kStalled) {
        e.sink->close();
        continue;
      }
      const bool keepAliveDue = now >= e.keepAlive;
      // Frames and the other events keep the client's rate on schedules of their own, so that an update
      // without a frame (a keep-alive, a notice) takes no frame's turn: it would otherwise hold the next
      // frame back to the following period, and every frame after it.
      const bool newFrame = !e.started || e.seenFrame != frames;
      const bool frameDue = now + kEarly >= e.due;
      const bool otherNews = !e.started || e.seen != gen || keepAliveDue;
      const bool otherDue = now + kEarly >= e.otherDue;
      if (newFrame && !frameDue) wake = std::min(wake, e.due - kEarly);
      if (otherNews && !otherDue) wake = std::min(wake, e.otherDue - kEarly);
      if (!(otherNews && otherDue) && !(newFrame && frameDue)) {
        wake = std::min(wake, e.keepAlive);
        continue;
      }
      if (e.sink->busy()) {
        // Still writing what it took last: looked at again soon (1, 2, 4 ms... at most a period apart, so
        // a client that stopped reading costs no more than one that reads), and it then gets the newest.
        const auto period = e.client->period();
        const auto retry = std::min<clock::duration>(period, std::chrono::milliseconds(1LL << std::min(e.busyTries, 5)));
        ++e.busyTries;
        wake = std::min(wake, now + retry);
        continue;
      }
      e.busyTries = 0;
      e.out.clear();
      if (!e.started) e.out += "retry: 2000\n\n";
      e.started = true;
      const bool othersUnchanged = e.seen == gen;
      e.seen = gen;
      if (frameDue) e.seenFrame = frames;
      std::string_view frame = e.client->updateShared(e.out, frameDue, othersUnchanged);
      const bool sentFrame = !frame.empty();
      if (keepAliveDue) {
        // The keep-alive follows the frame's event (a copy of it, once in 15 s).
        e.out.append(frame);
        frame = {};
        e.out += ": keepalive\n\n";
        e.keepAlive = now + kKeepAlive;
      }
      if (!e.out.empty() || sentFrame) e.sink->send(e.out, frame);
      e.otherDue = now + e.client->period();
      if (sentFrame) {
        // One frame per period on average, on a schedule of its own rather than from the last send: a
        // frame that comes a little early after a late one is not held back (or lost to the next), and
        // the credit kept is at most one period, so a burst is at most two frames.
        const auto period = e.client->period();
        e.due = std::max(e.due + period, now - period);
      }
      wake = std::min(wake, e.keepAlive);
    }
    // Closed streams leave (the last one in each hole, so nothing is allocated).
    for (size_t i = 0; i < live_.size();) {
      if (live_[i].sink->closed()) {
        if (i + 1 != live_.size()) std::swap(live_[i], live_.back());
        live_.pop_back();
        streams_.fetch_sub(1);
      } else {
        ++i;
      }
    }
    open_.store(static_cast<int>(live_.size()));
    return wake;
  }

  std::mutex mu_;
  std::vector<entry> incoming_;
  std::thread thread_;
  std::atomic<int> open_{0};
  std::atomic<int> streams_{0};  // added and not yet gone
  std::atomic<uint64_t> frames_{0};
  // One pass at a time, on the sender thread or on the reader's.
  std::mutex passMu_;
  std::vector<entry> live_;
  clock::time_point threadWake_ = clock::time_point::max();  // when the sender thread means to wake
};

}  // namespace

void streamFrame() { streamSender::get().frame(); }

int openStreams() { return streamSender::get().open(); }

void handleStream(const HttpRequest& req, HttpResponse& res) {
  auto client = std::make_shared<std::unique_ptr<streamClient>>(
      std::make_unique<streamClient>(req.query("hz"), req.query("vars")));
  res.status = 200;
  res.setHeader("Content-Type", "text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("Connection", "keep-alive");
  res.setHeader("Access-Control-Allow-Origin", "*");
  res.setHeader("X-Accel-Buffering", "no");
  res.stream = [client](std::shared_ptr<StreamSink> sink) {
    streamSender::get().add(std::move(*client), std::move(sink));
  };
}

void registerStreamRoutes(Router& r) { r.handle("/api/stream", handleStream); }

}  // namespace vt
