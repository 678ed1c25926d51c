/*
 * Reads answers out of the shared telemetry record: numbers by variable name, whether a name
 * exists, and the session text. Each query holds the record's lock shared while it copies its
 * answer, so the variable list and the value buffer it sees belong together. Names go through the
 * index on every call, or, with varSlots, once per layout and by position after that.
 */
#include "live/queries.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "live/telemetry.h"

namespace vt {

namespace {

// The number a variable's decoded value stands for (see telNums); the caller holds the read lock.
double numberOf(const VarHeader& h, const uint8_t* buf, size_t len) {
  if (h.count != 1) return 0;
  valueSlot slot = slotFor(h, len);
  if (slot.count == 0) return 0;
  nlohmann::json v = decodeOne(slot.typ, buf, slot.offset);  // a number or null: nothing allocated
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return v.is_number() ? v.get<double>() : 0;
}

template <class Names>
void numsInto(const Names& names, std::vector<double>& out) {
  // Zeros go in first, so an early return or a name that is not found leaves 0 in its place.
  out.assign(names.size(), 0.0);
  Telemetry& t = telemetry();
  std::shared_lock lock(t.mu);
  if (!t.vars || !t.varIndex || t.valueLen == 0) return;
  size_t i = 0;
  for (const auto& n : names) {
    auto it = t.varIndex->find(std::string_view(n));
    if (it != t.varIndex->end()) out[i] = numberOf((*t.vars)[static_cast<size_t>(it->second)], t.value.data(), t.valueLen);
    ++i;
  }
}


}  // namespace

void varSlots::follow(const Telemetry& t) {
  // The list's address is compared as well as the version, so a list swapped in under an unchanged
  // version still causes a new lookup.
  if (resolved_ && layout_ == t.layoutVersion && vars_.get() == t.vars.get()) return;
  const size_t count = t.vars ? t.vars->size() : 0;
  resolved_ = true;
  layout_ = t.layoutVersion;
  vars_ = t.vars;
  at_.assign(names_->size(), -1);
  if (!t.varIndex) return;
  for (size_t k = 0; k < names_->size(); ++k) {
    auto it = t.varIndex->find(std::string_view((*names_)[k]));
    // Callers index the variable list with this position unchecked, so one outside the list stays
    // -1.
    if (it != t.varIndex->end() && static_cast<size_t>(it->second) < count) at_[k] = it->second;
  }
}

void telNums(varSlots& names, std::vector<double>& out) {
  out.assign(names.names().size(), 0.0);
  Telemetry& t = telemetry();
  std::shared_lock lock(t.mu);
  // Comes before the return below, so has() is right even while there are no values yet.
  names.follow(t);
  if (!t.vars || t.valueLen == 0) return;
  for (size_t k = 0; k < out.size(); ++k) {
    const int at = names.at(k);
    if (at >= 0) out[k] = numberOf((*t.vars)[static_cast<size_t>(at)], t.value.data(), t.valueLen);
  }
}

std::vector<double> telNums(std::initializer_list<std::string_view> names) {
  std::vector<double> out;
  numsInto(names, out);
  return out;
}

std::vector<double> telNums(const std::vector<std::string>& names) {
  std::vector<double> out;
  numsInto(names, out);
  return out;
}

void telNums(const std::vector<std::string>& names, std::vector<double>& out) { numsInto(names, out); }

bool telHas(std::string_view name) {
  Telemetry& t = telemetry();
  std::shared_lock lock(t.mu);
  return t.varIndex && t.varIndex->find(name) != t.varIndex->end();
}

std::string sessionYAML() {
  Telemetry& t = telemetry();
  std::shared_lock lock(t.mu);
  return t.sessionText;
}

}  // namespace vt
