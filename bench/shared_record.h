#pragma once
// For the benchmarks of the lap tasks: an image of chosen variables installed as the shared telemetry
// record of a connected iRacing, and frames written into it as the reader's copy of a new frame would.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/options.h"
#include "live/telemetry.h"
#include "telemetry/image_builder.h"

namespace vt::bench {

class sharedRecord {
 public:
  sharedRecord(testimg::imageBuilder& b, const std::string& sessionText) {
    std::vector<uint8_t> img = b.build();
    imageHeader h;
    readHeader({img.data(), img.size()}, h);
    vars_ = std::make_shared<std::vector<VarHeader>>();
    readVarHeaders({img.data(), img.size()}, h, *vars_);
    auto index = std::make_shared<varIndexMap>();
    for (size_t k = 0; k < vars_->size(); ++k) (*index)[(*vars_)[k].name] = static_cast<int>(k);
    // A real source, not the demo: the lap tasks' gate is open without the testing option.
    Options o = appOptions();
    o.demo = false;
    setAppOptions(o);
    Telemetry& t = telemetry();
    std::unique_lock lock(t.mu);
    t.vars = vars_;
    t.varIndex = index;
    t.connected = true;
    t.sourceName = "iracing";
    t.sessionText = sessionText;
    ++t.sessionVersion;
    t.value.assign(static_cast<size_t>(h.bufLen), 0);
    t.valueLen = static_cast<size_t>(h.bufLen);
  }
  ~sharedRecord() {
    Telemetry& t = telemetry();
    std::unique_lock lock(t.mu);
    t.connected = false;
    t.sourceName.clear();
  }
  sharedRecord(const sharedRecord&) = delete;
  sharedRecord& operator=(const sharedRecord&) = delete;

  const std::vector<VarHeader>& vars() const { return *vars_; }

  // One value per variable, in the image's order, each stored in its variable's type.
  void put(const double* v) const {
    Telemetry& t = telemetry();
    std::unique_lock lock(t.mu);
    for (size_t k = 0; k < vars_->size(); ++k) {
      const VarHeader& vh = (*vars_)[k];
      uint8_t* p = t.value.data() + vh.offset;
      if (vh.typ == kInt) {
        const int32_t x = static_cast<int32_t>(v[k]);
        std::memcpy(p, &x, 4);
      } else if (vh.typ == kDouble) {
        std::memcpy(p, &v[k], 8);
      } else {
        const float x = static_cast<float>(v[k]);
        std::memcpy(p, &x, 4);
      }
    }
  }

 private:
  std::shared_ptr<std::vector<VarHeader>> vars_;
};

}  // namespace vt::bench
