#pragma once
// The one shared live record: what the telemetry reader last published. The reader is its only writer
// (apart from the demo flag); everything else reads it under the read lock.
#include "core/namehash.h"
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "telemetry/image.h"

namespace vt {

struct statusMsg {
  bool connected = false;
  std::string source;
  bool demo = false;
  int tickRate = 0;
  std::string game;
  bool operator==(const statusMsg&) const = default;
};

void to_json(nlohmann::json& j, const statusMsg& s);

// Variable name → position in the variable list.
using varIndexMap = std::unordered_map<std::string, int, nameHash, std::equal_to<>>;

struct Telemetry {
  mutable std::shared_mutex mu;
  std::string sourceName;
  bool connected = false;
  bool demo = false;
  // Replaced as a whole, never changed in place: a pointer taken under the lock stays valid after it.
  std::shared_ptr<const std::vector<VarHeader>> vars;
  std::shared_ptr<const varIndexMap> varIndex;
  uint64_t layoutVersion = 0;
  std::string sessionText;
  uint64_t sessionVersion = 0;
  int32_t latestTick = 0;
  std::vector<uint8_t> value;  // copy of the newest complete value buffer
  size_t valueLen = 0;         // bytes of `value` in use
  int tickRate = 0;

  void setDemo(bool on);
  bool isDemo() const;
};

// The process's one Telemetry record.
Telemetry& telemetry();

// The current status: connection, source, demo flag and tick rate under the read lock, and the game
// preference.
statusMsg currentStatus();

}  // namespace vt
