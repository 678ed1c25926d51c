/*
 * Carries telemetry from one source at a time into the shared record. Each round of step() opens a
 * source if there is none, waits briefly on it, reads its header, then publishes the connection,
 * the variable list, the session text and the newest values in that order, writing only what
 * changed. The record is written in short blocks under its exclusive lock, and listeners are told
 * after the lock is released. A source that is lost, unreadable, idle, frozen or no longer wanted
 * goes through drop(), after which opening starts afresh.
 */
#include "live/reader.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/events.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/options.h"
#include "live/stream.h"
#include "live/telemetry.h"
#include "live/choice.h"
#include "telemetry/image.h"
#include "telemetry/sources.h"

namespace vt {

using namespace std::chrono_literals;

namespace {

// How long the tick may stand still while the image says connected before the source counts as lost.
constexpr auto kFrozenTick = 5s;

// Takes the highest tick over the buffers in use: ticks 7, 9 and 8 give 9. The kMaxBuffers bound
// holds even if the header claims more buffers.
int32_t newestTick(const imageHeader& h) {
  int32_t t = h.slots[0].tickCount;
  for (int i = 1; i < h.numBuf && i < kMaxBuffers; ++i) t = std::max(t, h.slots[i].tickCount);
  return t;
}

}  // namespace

readerHooks defaultReaderHooks() {
  readerHooks h;
  h.newDemo = [] { return newDemoSource(); };
  h.openGame = [](std::string_view pref) { return openGame(pref); };
  h.gamePref = [] { return gamePref(); };
  if (std::string file = replayFile(); !file.empty()) {
    // A recorded file stands in for the games: it is the only source, whatever the game preference.
    h.openGame = [file, rate = replayRate()](std::string_view) -> std::unique_ptr<Source> {
      // The replay source comes unopened, while step() expects openGame to hand over an opened one
      // and calls Open itself only for the demo.
      std::unique_ptr<Source> s = newReplaySource(file, rate);
      if (s && s->Open().empty()) return s;
      return nullptr;
    };
    h.gamePref = [] { return std::string("auto"); };
  }
  h.now = [] { return std::chrono::steady_clock::now(); };
  return h;
}

telemetryReader::telemetryReader(readerHooks hooks) : hooks_(std::move(hooks)) {}

telemetryReader::~telemetryReader() {
  if (src_) src_->Close();
}

// Clears the "have" flags so that the next source publishes its layout, text and frame even if
// they equal the old ones. In the record only the connection and source name are reset; the last
// variables, text and values stay readable. stale_ is kept on purpose, because it describes the
// source just dropped.
void telemetryReader::drop(const char* message) {
  if (src_) src_->Close();
  src_.reset();
  isDemoSource_ = false;
  haveLayout_ = false;
  haveSession_ = false;
  haveTick_ = false;
  published_ = false;
  {
    Telemetry& t = telemetry();
    std::unique_lock lock(t.mu);
    t.connected = false;
    t.sourceName.clear();
  }
  notifyLive();
  announceChange();
  if (message) logLine(message);
}

std::chrono::milliseconds telemetryReader::step() {
  bool demo = telemetry().isDemo();
  // After a switch the round goes on with no source, so the new one is opened below in the same
  // round.
  if (src_ && demo != isDemoSource_) drop("Switching data source");
  if (src_ && !demo) {
    std::string pref = hooks_.gamePref();
    if (pref != "auto" && src_->Name() != pref) drop("Switching game");
  }
  if (!src_) {
    if (demo) {
      std::unique_ptr<Source> s = hooks_.newDemo ? hooks_.newDemo() : nullptr;
      if (s && s->Open().empty()) src_ = std::move(s);
    } else {
      src_ = hooks_.openGame(hooks_.gamePref());
    }
    if (!src_) {
      // Forgetting the name makes the same game be logged again when it returns after an absence.
      announced_.clear();
      return 2000ms;
    }
    isDemoSource_ = demo;
    if (std::string name = src_->Name(); name != announced_) {
      logf("Connected to %s telemetry", name.c_str());
      announced_ = std::move(name);
    }
    // The ten seconds allowed without a connection count from the opening, not from the previous
    // source.
    lastAlive_ = hooks_.now();
  }

  src_->Wait(20ms);

  std::span<const uint8_t> image = src_->Mem();
  if (image.empty()) {
    // The source lost its memory (it logged why): open it again soon.
    drop(nullptr);
    return 200ms;
  }
  imageHeader h;
  if (!readHeader(image, h).empty()) {
    drop("Telemetry header unreadable, retrying");
    return 1000ms;
  }

  Telemetry& t = telemetry();
  bool connected = h.connected();
  if (stale_) {
    // Dropped for a tick that stood still: connected again only once the tick moves.
    if (newestTick(h) == staleTick_) {
      connected = false;
    } else {
      stale_ = false;
    }
  }
  bool published = false;  // something new for the live streams, apart from a frame
  if (connected != published_) {
    published = true;
    std::string name = src_->Name();
    {
      std::unique_lock lock(t.mu);
      t.connected = connected;
      t.sourceName = name;
      ++t.layoutVersion;
    }
    published_ = connected;
    // A fresh connection gets the full kFrozenTick before its tick can count as frozen.
    lastTickMove_ = hooks_.now();
    if (connected) {
      std::string_view display = gameDisplayName(name);
      logf("%s session active", display.empty() ? name.c_str() : std::string(display).c_str());
    } else {
      logLine("Waiting for you to get in the car...");
    }
  }

  if (!connected) {
    if (published) {
      notifyLive();
      announceChange();
    }
    // Also reached while a frozen tick is being treated as not connected, so such a source is
    // closed and reopened about every ten seconds until the tick moves.
    if (hooks_.now() - lastAlive_ > 10s && !isDemoSource_) drop(nullptr);
    return 200ms;
  }

  lastAlive_ = hooks_.now();

  // If the table cannot be read, the remembered count and offset stay as they were, so the old
  // list remains published and the read is tried again next round.
  if (!haveLayout_ || h.numVars != numVars_ || h.varHeaderOffset != varOffset_) {
    auto vars = std::make_shared<std::vector<VarHeader>>();
    if (readVarHeaders(image, h, *vars).empty()) {
      auto index = std::make_shared<varIndexMap>();
      index->reserve(vars->size());
      // emplace keeps the first entry, so of two variables with the same name the earlier one is
      // found.
      for (size_t i = 0; i < vars->size(); ++i) index->emplace((*vars)[i].name, static_cast<int>(i));
      std::shared_ptr<const std::vector<VarHeader>> oldVars = vars;
      std::shared_ptr<const varIndexMap> oldIndex = index;
      {
        std::unique_lock lock(t.mu);
        // List and index are swapped under one lock, because the index holds positions in exactly
        // this list.
        t.vars.swap(oldVars);
        t.varIndex.swap(oldIndex);
        ++t.layoutVersion;
        t.tickRate = h.tickRate;
      }
      // The previous list is released here, outside the lock.
      published = true;
      haveLayout_ = true;
      numVars_ = h.numVars;
      varOffset_ = h.varHeaderOffset;
      logf("Telemetry: %d variables at %d Hz", static_cast<int>(vars->size()), h.tickRate);
    }
  }

  if (!haveSession_ || h.sessionInfoUpdate != sessionUpdate_) {
    std::string text = readSessionInfo(image, h);
    {
      std::unique_lock lock(t.mu);
      t.sessionText.swap(text);
      ++t.sessionVersion;
    }
    published = true;
    haveSession_ = true;
    sessionUpdate_ = h.sessionInfoUpdate;
  }

  size_t len = 0;
  int32_t tick = 0;
  bool frame = false;
  // Any different tick counts as new, including a lower one after a restart. With an unchanged
  // tick copy_ is overwritten but not published.
  if (latestBuffer(image, copy_, len, tick) && (!haveTick_ || tick != tick_)) {
    {
      // The copy just taken becomes the published one; the old one is the next frame's (no copy made).
      std::unique_lock lock(t.mu);
      t.value.swap(copy_);
      t.valueLen = len;
      t.latestTick = tick;
    }
    frame = true;
    haveTick_ = true;
    tick_ = tick;
    lastTickMove_ = hooks_.now();
  }
  if (published) notifyLive();
  if (published) announceChange();
  if (frame) announceFrame();
  if (frame) streamFrame();
  // A simulation that crashed or hung leaves its memory saying connected with a tick that no longer moves.
  if (!isDemoSource_ && hooks_.now() - lastTickMove_ > kFrozenTick) {
    stale_ = true;
    // Taken with newestTick rather than from tick_, since later rounds compare it with newestTick
    // again.
    staleTick_ = newestTick(h);
    drop("Telemetry stopped updating; waiting for the simulation");
    return 1000ms;
  }
  return 0ms;
}

void reader(bool demo) {
  telemetry().setDemo(demo);
  telemetryReader r;
  for (;;) {
    std::chrono::milliseconds pause = r.step();
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

// The thread is detached because reader() never returns, so there is nothing to join.
void startReader(bool demo) { std::thread([demo] { reader(demo); }).detach(); }

}  // namespace vt
