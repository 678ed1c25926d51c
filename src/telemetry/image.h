#pragma once
// The telemetry image: the layout of iRacing's telemetry shared memory, which every source publishes.
// This file holds the variable headers and how values are turned into JSON.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vt {

enum VarType : int32_t { kChar = 0, kBool = 1, kInt = 2, kBitfield = 3, kFloat = 4, kDouble = 5 };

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
bool validUTF8(std::string_view s);

// A number rounded to `decimals` places (halves away from zero); null for NaN and infinities.
nlohmann::json jsonFloat(int decimals, double x);

// One element of type `code` at `offset` of `buf` (the caller checked the bounds).
nlohmann::json decodeOne(int32_t code, const uint8_t* buf, size_t offset);

// The JSON value of one variable in a value buffer: null when it lies past the buffer's end.
nlohmann::json decodeValue(const VarHeader& h, const uint8_t* buf, size_t len);

// One value per requested index, in the order given.
std::vector<nlohmann::json> decodeValues(const std::vector<VarHeader>& headers, const uint8_t* buf, size_t len,
                                         const std::vector<int>& indices);

}  // namespace vt
