#pragma once
// Short in-memory event queues that every screen receives through the live stream: notices (a finished
// race, ...) and radio questions. Each has its own lock and a sequence number raised by one per event from
// 0 at start-up; readers remember the last number they saw and ask for what is newer.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt {

struct notice {
  long long seq = 0;
  std::string kind;  // "race"
  nlohmann::json data;
};
void to_json(nlohmann::json& j, const notice& n);

struct radioEvent {
  long long seq = 0;
  std::string ask;
};
void to_json(nlohmann::json& j, const radioEvent& e);

// Appends a notice (the queue keeps the last 10); returns its sequence number.
long long pushNotice(std::string kind, nlohmann::json data);
// Notices with a sequence above `since`, oldest first, and the current sequence. With `since` below 0: no
// notices, only the current sequence (a new reader starts from now).
std::pair<std::vector<notice>, long long> noticesSince(long long since);

// Appends a radio event (the queue keeps the last 20); returns its sequence number.
long long pushRadio(std::string ask);
// Radio events with a sequence above `since`, oldest first, and the current sequence (as noticesSince).
std::pair<std::vector<radioEvent>, long long> radioSince(long long since);

// A change signal for the live streams, so that an idle stream sleeps instead of polling: raised whenever
// something a stream sends may have changed (telemetry published, a radio event or notice, the settings
// version, the demo flag).
void notifyLive();
uint64_t liveGeneration();
// Blocks until the generation differs from `seen` or `deadline` passes; returns the generation.
uint64_t waitLive(uint64_t seen, std::chrono::steady_clock::time_point deadline);

}  // namespace vt
