#pragma once
// The image writer: lays out a telemetry image (the iRacing memory layout) for a list of variable
// definitions and writes frames into it. Sources that convert another simulation's data, and the demo
// race, publish through it so that the reader sees one format.
//
// A frame is always begin(), any number of setAt()/setBool(), then commit(). Three value buffers rotate:
// the buffer being written is always the one after the newest committed one, and its tick count is
// written only after its bytes, so a reader that takes the buffer with the highest tick count (and
// re-checks that count after copying) never sees a half-written frame.
#include "core/namehash.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vt {

// One variable definition of a synthesised image.
struct demoVar {
  std::string name;
  std::string desc;
  std::string unit;
  int32_t typ = 0;  // type code (char, bool, int, bitfield, float, double)
  int count = 1;    // elements; 0 is taken as 1
  int offset = 0;   // byte offset inside a value buffer, filled in by the writer
};

// Layout constants of a synthesised image.
inline constexpr int kImageVarHeaderOffset = 1024;
inline constexpr int kImageVarHeaderSize = 144;
inline constexpr int kImageSessionArea = 131072;
inline constexpr int kImageBuffers = 3;
inline constexpr int kImageTickRate = 60;


struct irImage {
  std::vector<uint8_t> mem;  // the whole image
  std::unordered_map<std::string, demoVar, nameHash, std::equal_to<>> vars;
  std::array<int, kImageBuffers> bufOff{};
  int bufLen = 0;
  int cur = 0;           // buffer being written (0 to 2)
  int32_t tick = 0;      // frames committed so far
  int32_t sessUpd = 0;   // session texts written so far
  int sessOff = 0;
  int sessLen = 0;
  int sessUsed = 0;      // bytes of the session area the last text took (the rest is zero)
  std::span<uint8_t> buf;  // bytes of the buffer being written (empty before the first begin)

  irImage() = default;
  irImage(irImage&&) = default;
  irImage& operator=(irImage&&) = default;
  // `buf` points into `mem`: a copy would write into the original.
  irImage(const irImage&) = delete;
  irImage& operator=(const irImage&) = delete;

  // The definition of a variable, or nullptr.
  const demoVar* find(std::string_view name) const;

  // Starts a frame: moves to the next buffer and clears it.
  void begin();
  // Stores element k of a variable into the frame being written. Ignored for an unknown name, an
  // element outside the variable, and NaN or infinite values.
  void setAt(std::string_view name, int k, double x);
  // The same for a definition already looked up (for writers that fill whole arrays each frame).
  void setAt(const demoVar& v, int k, double x);
  void setBool(std::string_view name, bool flag);
  // Publishes the frame: raises the tick, writes it into the current slot and marks the image connected.
  void commit();
  // Writes the header's connected status without touching the buffers.
  void setConnected(bool on);
  // Writes a new session-info text (UTF-8 in; stored as Latin-1 with "?" for other characters, "...\n"
  // appended, cut to the area so that at least one zero byte ends it) and raises the update counter.
  void setSession(std::string_view text);
  // The same with the text kept as UTF-8 (the reader takes valid UTF-8 as it is), for sources whose names
  // come from outside Latin-1: broken sequences become "?", and a cut never splits a character.
  void setSessionUTF8(std::string_view text);
};

// Lays out and fills a fresh image for the definitions, with a session-text area of `sessionArea` bytes.
irImage newIRImage(std::vector<demoVar> defs, int sessionArea = kImageSessionArea);

// The bytes a text becomes in the session area: UTF-8 decoded, each character up to 255 as that byte,
// anything else (and any byte that is not valid UTF-8) as "?".
std::string toLatin1(std::string_view utf8);

}  // namespace vt
