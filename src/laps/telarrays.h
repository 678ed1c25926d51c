#pragma once
// Array variables of the shared telemetry record (the per-car lists such as CarIdxPosition).
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "live/queries.h"

namespace vt {

// One list of reals per name, in order, each element converted as telNums converts values (reals with
// their JSON rounding, integers as they are, booleans as 1 or 0, a missing element 0). A name that is not
// found, is not an array variable, or lies past the value buffer gives an empty list; every list is empty
// while no value buffer is held. Taken under the shared read lock.
std::vector<std::vector<double>> telArrays(std::initializer_list<std::string_view> names);
// The same into `out` (no allocation once its lists are large enough).
void telArrays(const std::vector<std::string>& names, std::vector<std::vector<double>>& out);
// The same over names resolved once per layout.
void telArrays(varSlots& names, std::vector<std::vector<double>>& out);

}  // namespace vt
