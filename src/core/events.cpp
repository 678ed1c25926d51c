#include "core/events.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vt {

namespace {

template <class T>
struct eventQueue {
  std::mutex mu;
  std::deque<T> items;
  long long seq = 0;
  size_t keep;

  explicit eventQueue(size_t n) : keep(n) {}

  long long push(T item) {
    std::lock_guard lock(mu);
    item.seq = ++seq;
    items.push_back(std::move(item));
    while (items.size() > keep) items.pop_front();
    return seq;
  }

  std::pair<std::vector<T>, long long> since(long long after) {
    std::pair<std::vector<T>, long long> out;
    std::lock_guard lock(mu);
    out.second = seq;
    if (after < 0 || after >= seq) return out;
    for (const T& item : items) {
      if (item.seq > after) out.first.push_back(item);
    }
    return out;
  }
};

std::mutex gLiveMu;
std::condition_variable gLiveCv;
uint64_t gLiveGen = 0;

eventQueue<notice>& notices() {
  static eventQueue<notice> q(10);
  return q;
}

eventQueue<radioEvent>& radio() {
  static eventQueue<radioEvent> q(20);
  return q;
}

}  // namespace

void to_json(nlohmann::json& j, const notice& n) { j = nlohmann::json{{"seq", n.seq}, {"kind", n.kind}, {"data", n.data}}; }

void to_json(nlohmann::json& j, const radioEvent& e) { j = nlohmann::json{{"seq", e.seq}, {"ask", e.ask}}; }

long long pushNotice(std::string kind, nlohmann::json data) {
  notice n;
  n.kind = std::move(kind);
  n.data = std::move(data);
  long long seq = notices().push(std::move(n));
  notifyLive();
  return seq;
}

std::pair<std::vector<notice>, long long> noticesSince(long long since) { return notices().since(since); }

long long pushRadio(std::string ask) {
  radioEvent e;
  e.ask = std::move(ask);
  long long seq = radio().push(std::move(e));
  notifyLive();
  return seq;
}

std::pair<std::vector<radioEvent>, long long> radioSince(long long since) { return radio().since(since); }

void notifyLive() {
  {
    std::lock_guard lock(gLiveMu);
    ++gLiveGen;
  }
  gLiveCv.notify_all();
}

uint64_t liveGeneration() {
  std::lock_guard lock(gLiveMu);
  return gLiveGen;
}

uint64_t waitLive(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(gLiveMu);
  gLiveCv.wait_until(lock, deadline, [&] { return gLiveGen != seen; });
  return gLiveGen;
}

}  // namespace vt
