#include "telemetry/image.h"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace vt {

void to_json(nlohmann::json& j, const VarHeader& v) {
  j = nlohmann::json{{"name", v.name}, {"desc", v.desc}, {"unit", v.unit}, {"type", v.type}, {"count", v.count}};
  if (v.countAsTime) j["countAsTime"] = true;
}

std::string_view typeName(int32_t code) {
  switch (code) {
    case kChar: return "char";
    case kBool: return "bool";
    case kInt: return "int";
    case kBitfield: return "bitfield";
    case kFloat: return "float";
    case kDouble: return "double";
    default: return "";
  }
}

int typeSize(int32_t code) {
  switch (code) {
    case kChar:
    case kBool: return 1;
    case kInt:
    case kBitfield:
    case kFloat: return 4;
    case kDouble: return 8;
    default: return 0;
  }
}

bool validUTF8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(len) > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += static_cast<size_t>(len);
  }
  return true;
}

std::string latin1(std::string_view bytes) {
  if (validUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string cstr(std::string_view bytes) {
  size_t z = bytes.find('\0');
  if (z != std::string_view::npos) bytes = bytes.substr(0, z);
  return latin1(bytes);
}

nlohmann::json jsonFloat(int decimals, double x) {
  if (std::isnan(x) || std::isinf(x)) return nullptr;
  double p = std::pow(10.0, decimals);
  return std::round(x * p) / p;
}

nlohmann::json decodeOne(int32_t code, const uint8_t* buf, size_t offset) {
  switch (code) {
    case kBool: return buf[offset] != 0;
    case kInt:
    case kBitfield: {
      int32_t v;
      std::memcpy(&v, buf + offset, 4);
      return v;
    }
    case kFloat: {
      float v;
      std::memcpy(&v, buf + offset, 4);
      return jsonFloat(5, v);
    }
    case kDouble: {
      double v;
      std::memcpy(&v, buf + offset, 8);
      return jsonFloat(6, v);
    }
    default: return nullptr;
  }
}

nlohmann::json decodeValue(const VarHeader& h, const uint8_t* buf, size_t len) {
  int size = typeSize(h.typ);
  if (h.offset < 0 || size == 0) return nullptr;
  size_t off = static_cast<size_t>(h.offset);
  size_t need = off + static_cast<size_t>(size) * static_cast<size_t>(h.count);
  if (len < need) return nullptr;
  if (h.typ == kChar) {
    return latin1(std::string_view(reinterpret_cast<const char*>(buf + off), static_cast<size_t>(h.count)));
  }
  if (h.count == 1) return decodeOne(h.typ, buf, off);
  nlohmann::json arr = nlohmann::json::array();
  for (int k = 0; k < h.count; ++k) arr.push_back(decodeOne(h.typ, buf, off + static_cast<size_t>(size * k)));
  return arr;
}

std::vector<nlohmann::json> decodeValues(const std::vector<VarHeader>& headers, const uint8_t* buf, size_t len,
                                         const std::vector<int>& indices) {
  std::vector<nlohmann::json> out;
  out.reserve(indices.size());
  for (int i : indices) {
    if (i < 0 || static_cast<size_t>(i) >= headers.size()) {
      out.emplace_back(nullptr);
      continue;
    }
    out.push_back(decodeValue(headers[static_cast<size_t>(i)], buf, len));
  }
  return out;
}

}  // namespace vt
