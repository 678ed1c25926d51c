#pragma once
// Builds small telemetry images for the tests, benchmarks and the fuzz target: a header, variable
// headers, a session text and rotating value buffers, laid out the way the reader expects them. The
// image lives in memory given by the caller (a vector, or a shared-memory mapping).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/image.h"
#include "telemetry/source.h"

namespace vt::testimg {

struct var {
  std::string name;
  int32_t typ = kFloat;
  int count = 1;
  std::string unit;
  std::string desc;
  bool countAsTime = false;
  int offset = 0;  // filled in by layout()
};

class imageBuilder {
 public:
  // Adds a variable; values are laid out one after another in the order added.
  imageBuilder& add(std::string name, int32_t typ, int count = 1, std::string unit = "", std::string desc = "") {
    var v;
    v.name = std::move(name);
    v.typ = typ;
    v.count = count;
    v.unit = std::move(unit);
    v.desc = std::move(desc);
    vars_.push_back(std::move(v));
    return *this;
  }

  // Fixes the layout; returns the image size.
  size_t layout(int numBuf = 3, int sessionCap = 32 * 1024, int tickRate = 60) {
    numBuf_ = numBuf;
    tickRate_ = tickRate;
    int off = 0;
    for (auto& v : vars_) {
      v.offset = off;
      int size = typeSize(v.typ);
      off += (size ? size : 4) * (v.count < 1 ? 1 : v.count);
    }
    bufLen_ = (off + 15) / 16 * 16;
    if (bufLen_ == 0) bufLen_ = 16;
    varOff_ = 256;
    sessOff_ = varOff_ + static_cast<int>(kVarHeaderSize * vars_.size());
    sessCap_ = sessionCap;
    bufOff_ = (sessOff_ + sessCap_ + 4095) / 4096 * 4096;
    size_ = static_cast<size_t>(bufOff_) + static_cast<size_t>(bufLen_) * static_cast<size_t>(numBuf);
    return size_;
  }

  // Writes the header and variable headers into `mem` (at least size() bytes, zeroed by the caller or
  // here), status not connected, all tick counts 0.
  void attach(uint8_t* mem) {
    mem_ = mem;
    std::memset(mem_, 0, size_);
    put(0, 2);
    put(4, 0);
    put(8, tickRate_);
    put(12, 0);
    put(16, sessCap_);
    put(20, sessOff_);
    put(24, static_cast<int32_t>(vars_.size()));
    put(28, varOff_);
    put(32, numBuf_);
    put(36, bufLen_);
    for (int i = 0; i < numBuf_; ++i) {
      put(48 + 16 * i, 0);
      put(48 + 16 * i + 4, bufOff_ + bufLen_ * i);
    }
    for (size_t i = 0; i < vars_.size(); ++i) {
      uint8_t* p = mem_ + varOff_ + kVarHeaderSize * i;
      const var& v = vars_[i];
      std::memcpy(p, &v.typ, 4);
      std::memcpy(p + 4, &v.offset, 4);
      std::memcpy(p + 8, &v.count, 4);
      p[12] = v.countAsTime ? 1 : 0;
      std::memcpy(p + 16, v.name.data(), std::min<size_t>(v.name.size(), 32));
      std::memcpy(p + 48, v.desc.data(), std::min<size_t>(v.desc.size(), 64));
      std::memcpy(p + 112, v.unit.data(), std::min<size_t>(v.unit.size(), 32));
    }
  }

  // Builds into an owned vector.
  std::vector<uint8_t> build(int numBuf = 3, int sessionCap = 32 * 1024) {
    std::vector<uint8_t> out(layout(numBuf, sessionCap));
    attach(out.data());
    return out;
  }

  void setConnected(bool on) { put(4, on ? 1 : 0); }

  void setSession(std::string_view text) {
    std::memset(mem_ + sessOff_, 0, static_cast<size_t>(sessCap_));
    std::memcpy(mem_ + sessOff_, text.data(), std::min<size_t>(text.size(), static_cast<size_t>(sessCap_)));
    put(12, get(12) + 1);
  }

  // Starts the next frame: the slot after the last committed one, cleared.
  uint8_t* begin() {
    cur_ = (cur_ + 1) % numBuf_;
    std::memset(frame(), 0, static_cast<size_t>(bufLen_));
    return frame();
  }
  uint8_t* frame() { return mem_ + bufOff_ + bufLen_ * cur_; }

  template <class T>
  void set(std::string_view name, T value, int k = 0) {
    for (auto& v : vars_) {
      if (v.name == name) {
        int size = typeSize(v.typ);
        uint8_t* p = frame() + v.offset + size * k;
        switch (v.typ) {
          case kChar:
          case kBool: *p = static_cast<uint8_t>(value); break;
          case kInt:
          case kBitfield: {
            int32_t x = static_cast<int32_t>(value);
            std::memcpy(p, &x, 4);
            break;
          }
          case kFloat: {
            float x = static_cast<float>(value);
            std::memcpy(p, &x, 4);
            break;
          }
          case kDouble: {
            double x = static_cast<double>(value);
            std::memcpy(p, &x, 8);
            break;
          }
        }
        return;
      }
    }
  }

  void setText(std::string_view name, std::string_view text) {
    for (auto& v : vars_) {
      if (v.name == name && v.typ == kChar) {
        std::memset(frame() + v.offset, 0, static_cast<size_t>(v.count));
        std::memcpy(frame() + v.offset, text.data(), std::min<size_t>(text.size(), static_cast<size_t>(v.count)));
      }
    }
  }

  // Publishes the frame: its tick count is written after its bytes.
  int32_t commit() {
    ++tick_;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    __atomic_store_n(reinterpret_cast<int32_t*>(mem_ + 48 + 16 * cur_), tick_, __ATOMIC_SEQ_CST);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    setConnected(true);
    return tick_;
  }

  void put(size_t off, int32_t v) { std::memcpy(mem_ + off, &v, 4); }
  int32_t get(size_t off) const {
    int32_t v;
    std::memcpy(&v, mem_ + off, 4);
    return v;
  }

  size_t size() const { return size_; }
  int bufLen() const { return bufLen_; }
  int bufOffset(int slot) const { return bufOff_ + bufLen_ * slot; }
  int sessionOffset() const { return sessOff_; }
  int varHeaderOffset() const { return varOff_; }
  int32_t tick() const { return tick_; }
  const std::vector<var>& vars() const { return vars_; }
  uint8_t* mem() { return mem_; }

 private:
  std::vector<var> vars_;
  uint8_t* mem_ = nullptr;
  size_t size_ = 0;
  int numBuf_ = 3, tickRate_ = 60, bufLen_ = 0, varOff_ = 256, sessOff_ = 0, sessCap_ = 0, bufOff_ = 0;
  int cur_ = 0;
  int32_t tick_ = 0;
};

// A source over an image in memory, as the reader sees a simulation: named as asked, never waiting,
// counting its Close calls when given a counter.
class fakeSource final : public Source {
 public:
  explicit fakeSource(std::vector<uint8_t>* image, std::string name = "iracing", int* closed = nullptr)
      : image_(image), name_(std::move(name)), closed_(closed) {}
  void Close() override {
    if (closed_) ++*closed_;
  }
  std::span<const uint8_t> Mem() const override { return {image_->data(), image_->size()}; }
  std::string Name() const override { return name_; }
  std::string Open() override { return ""; }
  void Wait(std::chrono::milliseconds) override {}

 private:
  std::vector<uint8_t>* image_;
  std::string name_;
  int* closed_;
};

}  // namespace vt::testimg
