#pragma once
// Questions the watchers ask of the shared telemetry record: a few named values and the session text
// (each under the record's read lock for the call). The facts read from that text are in
// telemetry/session.h, included here for the callers that ask both.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/session.h"

namespace vt {

// One number per name, in the same order: reals with their JSON rounding, integers as they are, booleans
// as 1 or 0. A name the current image lacks, a text, an array, a missing value (NaN, past the buffer) and
// everything before the first value buffer give 0.
std::vector<double> telNums(std::initializer_list<std::string_view> names);
std::vector<double> telNums(const std::vector<std::string>& names);
// The same into `out` (resized to the number of names; no allocation once it is large enough).
void telNums(const std::vector<std::string>& names, std::vector<double>& out);

// A fixed list of names resolved to their places in the shared record's variable list once per layout
// (a new layout version or variable list), so that a reader taking them at every pass looks no name up.
// The list of names must outlive it. One per reading thread.
struct Telemetry;
class varSlots {
 public:
  explicit varSlots(const std::vector<std::string>& names) : names_(&names) {}
  const std::vector<std::string>& names() const { return *names_; }
  // Under the read lock: resolves the names again when the layout changed.
  void follow(const Telemetry& t);
  // The position of name k in the variable list, or -1 when the image lacks it.
  int at(size_t k) const { return k < at_.size() ? at_[k] : -1; }
  bool has(size_t k) const { return at(k) >= 0; }

 private:
  const std::vector<std::string>* names_;
  bool resolved_ = false;
  uint64_t layout_ = 0;
  // The list resolved against, held so that a later list cannot take its address unnoticed.
  std::shared_ptr<const void> vars_;
  std::vector<int> at_;
};
// telNums over resolved names.
void telNums(varSlots& names, std::vector<double>& out);

// Whether the current variable list holds `name`.
bool telHas(std::string_view name);

// The session text held by the shared record (empty when none).
std::string sessionYAML();

}  // namespace vt
