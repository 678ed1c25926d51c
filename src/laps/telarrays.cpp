#include "laps/telarrays.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "live/telemetry.h"
#include "telemetry/image.h"

namespace vt {

namespace {

// The elements of variable `h` into `dst` (left empty for a single value, a text or a variable past the
// buffer); the caller holds the read lock.
void arrayOf(const Telemetry& t, const VarHeader& h, std::vector<double>& dst) {
  const int size = typeSize(h.typ);
  if (h.count <= 1 || h.typ == kChar || size == 0 || h.offset < 0) return;
  const size_t off = static_cast<size_t>(h.offset);
  const size_t count = static_cast<size_t>(h.count);
  if (off + static_cast<size_t>(size) * count > t.valueLen) return;
  dst.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    const nlohmann::json v = decodeOne(h.typ, t.value.data(), off + static_cast<size_t>(size) * k);
    if (v.is_boolean()) dst.push_back(v.get<bool>() ? 1 : 0);
    else if (v.is_number()) dst.push_back(v.get<double>());
    else dst.push_back(0);
  }
}

template <class Names>
void arraysInto(const Names& names, std::vector<std::vector<double>>& out) {
  out.resize(names.size());
  for (auto& l : out) l.clear();
  Telemetry& t = telemetry();
  std::shared_lock lock(t.mu);
  if (!t.vars || !t.varIndex || t.valueLen == 0) return;
  size_t i = 0;
  for (const auto& n : names) {
    std::vector<double>& dst = out[i++];
    auto it = t.varIndex->find(std::string_view(n));
    if (it == t.varIndex->end()) continue;
    arrayOf(t, (*t.vars)[static_cast<size_t>(it->second)], dst);
  }
}

}  // namespace

std::vector<std::vector<double>> telArrays(std::initializer_list<std::string_view> names) {
  std::vector<std::vector<double>> out;
  arraysInto(names, out);
  return out;
}

void telArrays(const std::vector<std::string>& names, std::vector<std::vector<double>>& out) {
  arraysInto(names, out);
}

void telArrays(varSlots& names, std::vector<std::vector<double>>& out) {
  out.resize(names.names().size());
  for (auto& l : out) l.clear();
  Telemetry& t = telemetry();
  std::shared_lock lock(t.mu);
  names.follow(t);
  if (!t.vars || t.valueLen == 0) return;
  for (size_t k = 0; k < out.size(); ++k) {
    const int at = names.at(k);
    if (at >= 0) arrayOf(t, (*t.vars)[static_cast<size_t>(at)], out[k]);
  }
}

}  // namespace vt
