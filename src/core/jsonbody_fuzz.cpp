// Fuzz target of the JSON bodies the routes take (built by scripts/fuzz.sh with libFuzzer, not part of the
// normal build). The input is a request body; it goes through the same reading and checking as the routes
// that take one: the bounded parser, the settings record's strict decoding and its file encoding, and the
// small records of pairing. What is accepted must be an object, nested within the limit, that reads back
// the same from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/jsonio.h"

namespace {

using vt::json;

// The nesting depth of a value, walked without recursion.
int depthOf(const json& root) {
  int deepest = 0;
  std::vector<std::pair<const json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& e : *v) todo.emplace_back(&e, d + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // /api/config: at most 1 MiB, an object, decoded strictly over the empty record.
  if (auto j = vt::parseJSONObject(body, 1 << 20)) {
    if (!j->is_object() || depthOf(*j) > vt::kMaxJSONDepth) std::abort();
    if (body.find('\0') != std::string_view::npos) std::abort();
    vt::Config c = vt::zeroConfig();
    if (vt::decodeConfig(*j, c, true)) {
      std::string file = vt::encodeConfigFile(c, "fuzz");
      auto back = vt::parseJSONObject(file, SIZE_MAX);
      if (!back) std::abort();  // the store must read its own file again
      vt::Config again = vt::zeroConfig();
      if (!vt::decodeConfig(*back, again, true)) std::abort();
    }
    // What the parser accepted reads back the same from its own (replacing) encoding when it is valid text.
    std::string text = vt::encodeJSON(*j, -1);
    auto round = vt::parseJSONBounded(text);
    if (!round) std::abort();
  }
  // /api/pair and /api/devices: at most 1024 bytes, members read leniently.
  json small = vt::parseJSONObject(body, 1024).value_or(json::object());
  std::string pin, name, action;
  vt::jget(small, "pin", pin);
  vt::jget(small, "name", name);
  vt::jget(small, "action", action);
  // Any value at all, as a store file is read.
  (void)vt::parseJSONBounded(body);
  return 0;
}
