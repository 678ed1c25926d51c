#include "telemetry/ibt.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "telemetry/sources.h"

namespace vt {

namespace {

namespace fs = std::filesystem;

constexpr size_t kStatusOff = 4;
constexpr size_t kSlotsOff = 48;
constexpr size_t kSlotSize = 16;

void put32(std::vector<uint8_t>& m, size_t off, int32_t v) { std::memcpy(m.data() + off, &v, 4); }

// A header field that the reader polls, written after the bytes it publishes.
void publish32(std::vector<uint8_t>& m, size_t off, int32_t v) {
  std::atomic_thread_fence(std::memory_order_release);
  std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(m.data() + off)).store(v, std::memory_order_release);
}

size_t roundUp(size_t x, size_t to) { return (x + to - 1) / to * to; }

}  // namespace

std::string parseIBT(std::span<const uint8_t> bytes, ibtFile& out) {
  out = ibtFile{};
  if (bytes.size() < kHeaderSize + kDiskSubHeaderSize) return "not a telemetry file (too short)";
  if (!readHeader(bytes, out.header).empty()) return "not a telemetry file (bad buffer count)";
  const imageHeader& h = out.header;
  std::memcpy(&out.startDate, bytes.data() + kHeaderSize, 8);
  std::memcpy(&out.startTime, bytes.data() + kHeaderSize + 8, 8);
  std::memcpy(&out.endTime, bytes.data() + kHeaderSize + 16, 8);
  std::memcpy(&out.lapCount, bytes.data() + kHeaderSize + 24, 4);
  std::memcpy(&out.recordCount, bytes.data() + kHeaderSize + 28, 4);

  if (h.numVars < 1 || h.varHeaderOffset < 0 ||
      static_cast<uint64_t>(h.varHeaderOffset) + kVarHeaderSize * static_cast<uint64_t>(h.numVars) > bytes.size() ||
      !readVarHeaders(bytes, h, out.vars).empty()) {
    out.vars.clear();
    return "corrupt telemetry file (variable headers out of range)";
  }
  out.varHeaders = bytes.subspan(static_cast<size_t>(h.varHeaderOffset), kVarHeaderSize * static_cast<size_t>(h.numVars));
  if (h.bufLen < 1) return "corrupt telemetry file (samples out of range)";
  out.recordLen = static_cast<size_t>(h.bufLen);
  for (const VarHeader& v : out.vars) {
    const uint64_t end = static_cast<uint64_t>(static_cast<uint32_t>(v.offset)) +
                         static_cast<uint64_t>(typeSize(v.typ)) * static_cast<uint64_t>(v.count);
    if (v.offset < 0 || end > out.recordLen) return "corrupt telemetry file (a variable lies outside a sample)";
  }
  const int32_t first = h.slots[0].offset;
  if (first < static_cast<int32_t>(kHeaderSize + kDiskSubHeaderSize) || static_cast<size_t>(first) > bytes.size()) {
    return "corrupt telemetry file (samples out of range)";
  }
  out.firstRecord = static_cast<size_t>(first);
  const size_t available = (bytes.size() - out.firstRecord) / out.recordLen;
  size_t records = available;
  if (out.recordCount > 0 && static_cast<size_t>(out.recordCount) < available) records = static_cast<size_t>(out.recordCount);
  if (records == 0) return "telemetry file holds no samples";
  out.records = static_cast<int32_t>(std::min<size_t>(records, INT32_MAX));

  out.session = readSessionInfo(bytes, h);
  if (h.sessionInfoLen > 0 && h.sessionInfoOffset > 0 &&
      static_cast<uint64_t>(h.sessionInfoOffset) + static_cast<uint64_t>(h.sessionInfoLen) <= bytes.size()) {
    auto raw = bytes.subspan(static_cast<size_t>(h.sessionInfoOffset), static_cast<size_t>(h.sessionInfoLen));
    const auto* zero = static_cast<const uint8_t*>(std::memchr(raw.data(), 0, raw.size()));
    out.sessionBytes = raw.first(zero ? static_cast<size_t>(zero - raw.data()) : raw.size());
  }
  out.tickRate = h.tickRate >= 1 && h.tickRate <= 10000 ? h.tickRate : 60;
  return "";
}

std::string readFileBytes(const std::string& path, std::vector<uint8_t>& bytes) {
  // Only a regular file is read: a folder would "open" and report an absurd size, a pipe or a device
  // would block or never end.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!ec && fs::is_directory(st)) return "could not read " + path + ": it is a folder, not a file";
  if (!ec && !fs::is_regular_file(st)) return "could not read " + path + ": not a regular file";
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return "could not read " + path + ": " + std::strerror(errno);
  const std::streamoff size = f.tellg();
  if (size < 0) return "could not read " + path;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::exception&) {
    return "could not read " + path + ": too large";
  }
  f.seekg(0);
  if (size > 0 && !f.read(reinterpret_cast<char*>(bytes.data()), size)) return "could not read " + path;
  return "";
}

std::string checkIBTFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (std::string err = readFileBytes(path, bytes); !err.empty()) return err;
  ibtFile f;
  if (std::string err = parseIBT(bytes, f); !err.empty()) return path + ": " + err;
  return "";
}

// ---- playing a file ----

replaySource::~replaySource() { Close(); }

std::string replaySource::prepare() {
  if (std::string err = readFileBytes(path_, bytes_); !err.empty()) return err;
  if (std::string err = parseIBT(bytes_, ibt_); !err.empty()) return path_ + ": " + err;
  // A live image of our own layout: header, the file's variable headers and session text, three buffers.
  const size_t varOff = kHeaderSize + kDiskSubHeaderSize;
  const size_t sessOff = varOff + ibt_.varHeaders.size();
  const size_t sessLen = ibt_.sessionBytes.size() + 1;
  const size_t first = roundUp(sessOff + sessLen, 4096);
  const size_t len = roundUp(ibt_.recordLen, 16);
  img_.assign(first + 3 * len, 0);
  std::memcpy(img_.data(), bytes_.data(), 4);  // format version
  put32(img_, 8, ibt_.tickRate);
  put32(img_, 12, 1);
  put32(img_, 16, static_cast<int32_t>(sessLen));
  put32(img_, 20, static_cast<int32_t>(sessOff));
  put32(img_, 24, ibt_.header.numVars);
  put32(img_, 28, static_cast<int32_t>(varOff));
  put32(img_, 32, 3);
  put32(img_, 36, static_cast<int32_t>(ibt_.recordLen));
  for (int i = 0; i < 3; ++i) {
    bufOff_[i] = first + len * static_cast<size_t>(i);
    put32(img_, kSlotsOff + kSlotSize * i + 4, static_cast<int32_t>(bufOff_[i]));
  }
  std::memcpy(img_.data() + varOff, ibt_.varHeaders.data(), ibt_.varHeaders.size());
  if (!ibt_.sessionBytes.empty()) std::memcpy(img_.data() + sessOff, ibt_.sessionBytes.data(), ibt_.sessionBytes.size());
  mem_ = std::span<const uint8_t>(img_);
  cur_ = 0;
  tick_ = 0;
  publishLocked(0);
  return "";
}

void replaySource::publishLocked(int32_t i) {
  if (img_.empty() || ibt_.records < 1) return;
  i = ((i % ibt_.records) + ibt_.records) % ibt_.records;
  cur_ = (cur_ + 1) % 3;
  std::memcpy(img_.data() + bufOff_[cur_], bytes_.data() + ibt_.firstRecord + ibt_.recordLen * static_cast<size_t>(i),
              ibt_.recordLen);
  ++tick_;
  publish32(img_, kSlotsOff + kSlotSize * static_cast<size_t>(cur_), tick_);
  publish32(img_, kStatusOff, 1);
  ++frames_;
}

void replaySource::publish(int32_t i) {
  std::lock_guard lk(mu_);
  publishLocked(i);
}

std::string replaySource::Open() {
  if (task_.joinable()) return "";
  {
    std::lock_guard lk(mu_);
    if (std::string err = prepare(); !err.empty()) return err;
    stop_ = false;
  }
  task_ = std::thread([this] { run(); });
  return "";
}

void replaySource::run() {
  // Samples follow the file's clock times the rate; at most 60 are published a second (faster playback
  // skips samples, as a reader polling at that rate would anyway).
  using clock = std::chrono::steady_clock;
  const double perSecond = ibt_.tickRate * rate_;
  const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / std::min(perSecond, 60.0)));
  const auto start = clock::now();
  int64_t shown = 0;
  std::unique_lock lk(mu_);
  for (int64_t n = 1;; ++n) {
    if (cv_.wait_until(lk, start + period * n, [this] { return stop_; })) return;
    const double played = std::chrono::duration<double>(clock::now() - start).count() * perSecond;
    const int64_t sample = static_cast<int64_t>(played);
    if (sample == shown) continue;
    shown = sample;
    publishLocked(static_cast<int32_t>(sample % ibt_.records));
    cv_.notify_all();
  }
}

void replaySource::Wait(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // Counted from the last return rather than from this call, so that a frame published while the reader
  // was busy with the one before is not waited past (and lost to the next).
  cv_.wait_for(lk, d / 2, [&] { return stop_ || frames_ != waited_; });
  waited_ = frames_;
}

void replaySource::Close() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<Source> newReplaySource(const std::string& path, double rate) {
  return std::make_unique<replaySource>(path, rate);
}

}  // namespace vt
