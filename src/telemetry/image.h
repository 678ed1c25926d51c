#pragma once
// The telemetry image: the layout of iRacing's telemetry shared memory, which every source publishes.
// This file holds the variable headers and how values are turned into JSON: the parser of an image and
// its decoder of values (image.cpp), and the allocation-free writers of values as JSON text
// (valuetext.cpp).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/text.h"

namespace vt {

enum VarType : int32_t { kChar = 0, kBool = 1, kInt = 2, kBitfield = 3, kFloat = 4, kDouble = 5 };

inline constexpr size_t kHeaderSize = 112;     // bytes of the fixed header
inline constexpr size_t kVarHeaderSize = 144;  // bytes of one variable header
inline constexpr int kMaxBuffers = 4;

// One value-buffer slot of the header.
struct bufSlot {
  int32_t tickCount = 0;
  int32_t offset = 0;
};

// The fixed header of an image, copied out of it.
struct imageHeader {
  int32_t version = 0;
  int32_t status = 0;  // bit 0: the simulation is connected
  int32_t tickRate = 0;
  int32_t sessionInfoUpdate = 0;
  int32_t sessionInfoLen = 0;
  int32_t sessionInfoOffset = 0;
  int32_t numVars = 0;
  int32_t varHeaderOffset = 0;
  int32_t numBuf = 0;
  int32_t bufLen = 0;
  bufSlot slots[kMaxBuffers];

  bool connected() const { return (status & 1) != 0; }
};

// A decoded variable header.
struct VarHeader {
  std::string name;
  std::string desc;
  std::string unit;
  std::string type;  // "char", "bool", "int", "bitfield", "float", "double", or "" when unknown
  int count = 1;     // at least 1
  bool countAsTime = false;
  int32_t typ = 0;   // type code
  int offset = 0;    // offset inside a value buffer
};

void to_json(nlohmann::json& j, const VarHeader& v);

// The name and element size of a type code ("" and 0 when unknown).
std::string_view typeName(int32_t code);
int typeSize(int32_t code);

// Text from the image: used as it is when valid UTF-8, otherwise every byte taken as Latin-1.
std::string latin1(std::string_view bytes);
// The same, cut at the first zero byte.
std::string cstr(std::string_view bytes);

// The powers of ten 10^0 to 10^12, each exact as a double.
inline constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
// `x` rounded to `decimals` places, halves away from zero. A number too large to scale has no fractional
// places to round away and is kept as it is.
double roundPlaces(int decimals, double x);
// A number rounded to `decimals` places (roundPlaces); null for NaN and infinities.
nlohmann::json jsonFloat(int decimals, double x);

// Where one variable's value lies in a value buffer of `len` bytes, checked against that length once:
// all that decoding needs, and what a plan made once per variable list can keep. A slot with no elements
// (an unknown type, a negative offset, a value past the buffer's end) decodes as null.
struct valueSlot {
  int32_t typ = 0;
  size_t offset = 0;
  size_t count = 0;  // elements
  int size = 0;      // bytes per element
};
valueSlot slotFor(const VarHeader& h, size_t len);

// The one decoder of values: hands the value in `slot` of `buf` to `sink`, which has
//   null(), boolean(bool), integer(int32_t), real(double x, int decimals) (floats 5, doubles 6),
//   text(std::string_view) (a "char" variable: its bytes up to the first zero, as they are),
//   beginArray(size_t n) and endArray() around the elements of a variable with a count above 1.
template <class Sink>
void decodeSlot(const valueSlot& slot, const uint8_t* buf, Sink& sink) {
  if (slot.count == 0) return sink.null();
  const uint8_t* p = buf + slot.offset;
  if (slot.typ == kChar) {
    std::string_view text(reinterpret_cast<const char*>(p), slot.count);
    size_t z = text.find('\0');
    return sink.text(z == std::string_view::npos ? text : text.substr(0, z));
  }
  auto one = [&](const uint8_t* e) {
    switch (slot.typ) {
      case kBool: return sink.boolean(*e != 0);
      case kInt:
      case kBitfield: {
        int32_t v;
        std::memcpy(&v, e, 4);
        return sink.integer(v);
      }
      case kFloat: {
        float v;
        std::memcpy(&v, e, 4);
        return sink.real(v, 5);
      }
      case kDouble: {
        double v;
        std::memcpy(&v, e, 8);
        return sink.real(v, 6);
      }
      default: return sink.null();
    }
  };
  if (slot.count == 1) return one(p);
  sink.beginArray(slot.count);
  for (size_t k = 0; k < slot.count; ++k) one(p + k * static_cast<size_t>(slot.size));
  sink.endArray();
}

// One element of type `code` at `offset` of `buf` (the caller checked the bounds); null for "char".
nlohmann::json decodeOne(int32_t code, const uint8_t* buf, size_t offset);

// The JSON value of one variable in a value buffer: null when it lies past the buffer's end. A "char"
// variable is one text of `count` bytes, ending at its first zero byte.
nlohmann::json decodeValue(const VarHeader& h, const uint8_t* buf, size_t len);

// One value per requested index, in the order given.
std::vector<nlohmann::json> decodeValues(const std::vector<VarHeader>& headers, const uint8_t* buf, size_t len,
                                         const std::vector<int>& indices);

// Reads the fixed header. Errors: "memory too small" (fewer than 112 bytes), "bad buffer count" (not 1 to 4).
// Returns the error text, empty on success.
std::string readHeader(std::span<const uint8_t> image, imageHeader& out);

// Reads the variable headers in image order into `out` (replaced). Error: "var header out of range" when a
// header would end beyond the image (or starts before it); `out` is then left empty.
std::string readVarHeaders(std::span<const uint8_t> image, const imageHeader& h, std::vector<VarHeader>& out);

// The session-info text; empty when its length or offset is not positive or it would end beyond the image.
std::string readSessionInfo(std::span<const uint8_t> image, const imageHeader& h);

// Copies the newest complete value buffer into `dest` (grown only when too small; `len` gets the bytes in
// use) and its tick count into `tick`. At most three attempts; false when no stable copy could be taken.
bool latestBuffer(std::span<const uint8_t> image, std::vector<uint8_t>& dest, size_t& len, int32_t& tick);

// Allocation-free JSON writers (they only append to `out`, which keeps its capacity between frames).
// The value of one variable, as decodeValue gives it (the same decoder, written as text).
void appendValueJSON(std::string& out, const VarHeader& h, const uint8_t* buf, size_t len);
// A number as jsonFloat gives it ("null" for NaN and infinities).
void appendJSONFloat(std::string& out, int decimals, double x);
void appendJSONInt(std::string& out, long long v);
// A JSON string of image text (the Latin-1 fallback applies); "<", ">" and "&" are escaped as well.
void appendJSONString(std::string& out, std::string_view text);

// The same writers on a buffer with room enough: each returns the end of what it wrote.
inline constexpr size_t kMaxRealText = 32;  // the most a real takes
inline constexpr size_t jsonStringRoom(size_t bytes) { return bytes * 6 + 2; }
char* writeJSONInt(char* p, long long v);  // at most 20 bytes
char* writeJSONFloat(char* p, int decimals, double x);
char* writeJSONString(char* p, std::string_view text);

// The values of one variable list, planned once per layout and buffer length: for each variable where
// its value lies and a writer made for its type and count, so that a frame is written in one pass with no
// lookup, no allocation, no check of the type per element and no check of room per character. The text is
// the same as appendValueJSON's for each variable, comma-separated.
class valuePlan {
 public:
  void build(const std::vector<VarHeader>& headers, const std::vector<int>& indices, size_t len);
  // The buffer length the plan was made for.
  size_t len() const { return len_; }
  // The most bytes write() can produce (and may touch).
  size_t room() const { return room_; }
  // Writes the values at `p`, which has room() bytes; returns the end.
  char* write(char* p, const uint8_t* buf) const;

  // Writes the value of `count` elements at `value` (a variable of that writer's type).
  using writer = char* (*)(char* p, const uint8_t* value, size_t count);

 private:
  struct step {
    writer write;
    size_t offset;
    size_t count;
  };
  std::vector<step> steps_;
  size_t room_ = 0;
  size_t len_ = 0;
};

}  // namespace vt
