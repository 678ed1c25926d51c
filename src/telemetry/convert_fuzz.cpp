// Fuzz target of the Assetto Corsa / ACC and Le Mans Ultimate converters (built by scripts/fuzz.sh with
// libFuzzer, not part of the normal build). The first byte picks the game; for Assetto Corsa the next six
// give the three page sizes, and the pages follow, each copied into a buffer of exactly its size so that a
// read past a page is caught. For Le Mans Ultimate the rest is the start of a block (the remainder zero),
// and the same bytes are also offered as a block of their own, short size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "telemetry/ac_source.h"
#include "telemetry/lmu_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 3;
  data += 1, size -= 1;
  if (kind < 2) {
    if (size < 6) return 0;
    size_t len[3];
    for (int i = 0; i < 3; ++i) len[i] = static_cast<size_t>(data[2 * i] | (data[2 * i + 1] << 8));
    data += 6, size -= 6;
    std::vector<uint8_t> pages[3];
    for (int i = 0; i < 3; ++i) {
      const size_t n = std::min(len[i], size);
      pages[i].assign(data, data + n);
      data += n, size -= n;
    }
    static acConverter ac(false), acc(true);
    acConverter& c = kind == 0 ? ac : acc;
    // Twice, so that the learnt state (lap length, racing line, heading) is used as well as set.
    c.convert(pages[0], pages[1], pages[2], 1);
    c.convert(pages[0], pages[1], pages[2], 2);
    return 0;
  }
  static lmuConverter lmu;
  // One block for every input (as the source keeps one copy), cleared where the last input wrote.
  static std::vector<uint8_t> block(kLMUBlockSize, 0);
  static size_t dirty[3] = {0, 0, 0};
  const size_t at[3] = {0, 1632, 128464};
  for (int k = 0; k < 3; ++k) std::memset(block.data() + at[k], 0, dirty[k]);
  const size_t n = std::min(size, block.size());
  std::memcpy(block.data(), data, n);
  dirty[0] = n;
  lmu.convert(block);
  std::vector<uint8_t> shortBlock(data, data + n);
  lmu.convert(shortBlock);
  // Entries and records far into the block: the fuzzer's bytes placed over the scoring area and the
  // telemetry area as well.
  if (size > 0) {
    for (int k = 1; k < 3; ++k) {
      dirty[k] = std::min(size, block.size() - at[k]);
      std::memcpy(block.data() + at[k], data, dirty[k]);
      lmu.convert(block);
    }
  }
  return 0;
}
