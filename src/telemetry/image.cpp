#include "telemetry/image.h"

#include <atomic>
#include <charconv>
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

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};

// x rounded to `decimals` places, halves away from zero. Numbers too large to scale have no
// fractional places to round away and are kept as they are.
double roundTo(int decimals, double x) {
  double p = decimals >= 0 && decimals < 13 ? kPow10[decimals] : std::pow(10.0, decimals);
  double scaled = x * p;
  if (!std::isfinite(scaled)) return x;
  return std::round(scaled) / p;
}

int32_t readI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A tick count that another thread or process may be writing: an atomic load when the slot is aligned.
int32_t loadTick(const uint8_t* p) {
  if ((reinterpret_cast<uintptr_t>(p) & 3) == 0) {
    return __atomic_load_n(reinterpret_cast<const int32_t*>(p), __ATOMIC_ACQUIRE);
  }
  int32_t v = readI32(p);
  std::atomic_thread_fence(std::memory_order_acquire);
  return v;
}

}  // namespace

nlohmann::json jsonFloat(int decimals, double x) {
  if (std::isnan(x) || std::isinf(x)) return nullptr;
  return roundTo(decimals, x);
}

valueSlot slotFor(const VarHeader& h, size_t len) {
  valueSlot s;
  int size = typeSize(h.typ);
  if (h.offset < 0 || size == 0) return s;
  size_t off = static_cast<size_t>(h.offset);
  size_t count = static_cast<size_t>(h.count < 1 ? 1 : h.count);
  if (len < off || (len - off) / static_cast<size_t>(size) < count) return s;
  s.typ = h.typ;
  s.offset = off;
  s.count = count;
  s.size = size;
  return s;
}

namespace {

// Builds the JSON value of a variable: texts with the Latin-1 fallback, reals rounded.
struct jsonSink {
  nlohmann::json value;
  bool inArray = false;
  void put(nlohmann::json v) {
    if (inArray) {
      value.push_back(std::move(v));
    } else {
      value = std::move(v);
    }
  }
  void null() { put(nullptr); }
  void boolean(bool b) { put(b); }
  void integer(int32_t v) { put(v); }
  void real(double x, int decimals) { put(jsonFloat(decimals, x)); }
  void text(std::string_view raw) { put(latin1(raw)); }
  void beginArray(size_t n) {
    value = nlohmann::json::array();
    value.get_ref<nlohmann::json::array_t&>().reserve(n);
    inArray = true;
  }
  void endArray() { inArray = false; }
};

// Appends the same value as JSON text, allocating nothing once `out` has grown.
struct textSink {
  std::string& out;
  bool first = true;
  void sep() {
    if (!first) out += ',';
    first = false;
  }
  void null() {
    sep();
    out += "null";
  }
  void boolean(bool b) {
    sep();
    out += b ? "true" : "false";
  }
  void integer(int32_t v) {
    sep();
    appendJSONInt(out, v);
  }
  void real(double x, int decimals) {
    sep();
    appendJSONFloat(out, decimals, x);
  }
  void text(std::string_view raw) {
    sep();
    appendJSONString(out, raw);
  }
  void beginArray(size_t) {
    sep();
    out += '[';
    first = true;
  }
  void endArray() { out += ']'; }
};

}  // namespace

nlohmann::json decodeOne(int32_t code, const uint8_t* buf, size_t offset) {
  valueSlot s;
  if (code != kChar && typeSize(code) > 0) {  // one byte of a text is no value of its own
    s.typ = code;
    s.offset = offset;
    s.size = typeSize(code);
    s.count = 1;
  }
  jsonSink sink;
  decodeSlot(s, buf, sink);
  return std::move(sink.value);
}

nlohmann::json decodeValue(const VarHeader& h, const uint8_t* buf, size_t len) {
  jsonSink sink;
  decodeSlot(slotFor(h, len), buf, sink);
  return std::move(sink.value);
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

std::string readHeader(std::span<const uint8_t> image, imageHeader& out) {
  if (image.size() < kHeaderSize) return "memory too small";
  const uint8_t* p = image.data();
  imageHeader h;
  h.version = readI32(p + 0);
  h.status = readI32(p + 4);
  h.tickRate = readI32(p + 8);
  h.sessionInfoUpdate = readI32(p + 12);
  h.sessionInfoLen = readI32(p + 16);
  h.sessionInfoOffset = readI32(p + 20);
  h.numVars = readI32(p + 24);
  h.varHeaderOffset = readI32(p + 28);
  h.numBuf = readI32(p + 32);
  h.bufLen = readI32(p + 36);
  for (int i = 0; i < kMaxBuffers; ++i) {
    h.slots[i].tickCount = loadTick(p + 48 + 16 * i);
    h.slots[i].offset = readI32(p + 48 + 16 * i + 4);
  }
  if (h.numBuf < 1 || h.numBuf > kMaxBuffers) return "bad buffer count";
  out = h;
  return "";
}

std::string readVarHeaders(std::span<const uint8_t> image, const imageHeader& h, std::vector<VarHeader>& out) {
  out.clear();
  if (h.numVars <= 0) return "";
  size_t n = static_cast<size_t>(h.numVars);
  if (h.varHeaderOffset < 0 || static_cast<size_t>(h.varHeaderOffset) + n * kVarHeaderSize > image.size()) {
    return "var header out of range";
  }
  out.reserve(n);
  const char* base = reinterpret_cast<const char*>(image.data()) + h.varHeaderOffset;
  for (size_t i = 0; i < n; ++i) {
    const char* p = base + i * kVarHeaderSize;
    const uint8_t* u = reinterpret_cast<const uint8_t*>(p);
    VarHeader v;
    v.typ = readI32(u);
    v.offset = readI32(u + 4);
    v.count = readI32(u + 8);
    if (v.count < 1) v.count = 1;
    v.countAsTime = u[12] != 0;
    v.name = cstr(std::string_view(p + 16, 32));
    v.desc = cstr(std::string_view(p + 48, 64));
    v.unit = cstr(std::string_view(p + 112, 32));
    v.type = std::string(typeName(v.typ));
    out.push_back(std::move(v));
  }
  return "";
}

std::string readSessionInfo(std::span<const uint8_t> image, const imageHeader& h) {
  if (h.sessionInfoLen <= 0 || h.sessionInfoOffset <= 0) return "";
  size_t off = static_cast<size_t>(h.sessionInfoOffset);
  size_t len = static_cast<size_t>(h.sessionInfoLen);
  if (off + len > image.size()) return "";
  return cstr(std::string_view(reinterpret_cast<const char*>(image.data()) + off, len));
}

bool latestBuffer(std::span<const uint8_t> image, std::vector<uint8_t>& dest, size_t& len, int32_t& tick) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    imageHeader h;
    if (!readHeader(image, h).empty()) return false;
    int best = 0;
    for (int i = 1; i < h.numBuf; ++i) {
      if (h.slots[i].tickCount > h.slots[best].tickCount) best = i;
    }
    int32_t t = h.slots[best].tickCount;
    int32_t off = h.slots[best].offset;
    if (off < 1 || h.bufLen < 1) return false;
    size_t n = static_cast<size_t>(h.bufLen);
    if (static_cast<size_t>(off) + n > image.size()) return false;
    if (dest.size() < n) dest.resize(n);
    std::memcpy(dest.data(), image.data() + off, n);
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint8_t* slots = image.data() + 48;
    if (loadTick(slots + 16 * best) != t) continue;  // overwritten while being copied
    // The writer fills the slots in turn. Once every other slot holds a newer frame than the one copied,
    // the writer may already be rewriting this one without having changed its tick count yet: a copy
    // made meanwhile can mix two frames, so it does not count as stable.
    if (h.numBuf > 1) {
      int newer = 0;
      for (int i = 0; i < h.numBuf; ++i) {
        if (i != best && loadTick(slots + 16 * i) > t) ++newer;
      }
      if (newer >= h.numBuf - 1) continue;
    }
    tick = t;
    len = n;
    return true;
  }
  return false;
}

char* writeJSONInt(char* p, long long v) { return std::to_chars(p, p + 24, v).ptr; }

char* writeJSONFloat(char* p, int decimals, double x) {
  if (!std::isfinite(x)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (decimals >= 1 && decimals <= 9) {
    // The rounded value is q / 10^decimals for a whole q; its decimal text is q with the point moved,
    // which reads back as exactly the same double (both are the division correctly rounded) and is much
    // cheaper to make than the shortest round-trip text.
    const double scaled = x * kPow10[decimals];
    if (std::fabs(scaled) < 9007199254740992.0) {  // 2^53: every whole number is exact
      // Rounded half away from zero, as std::round does: below 2^53 the cut-off fraction is exact.
      long long q = static_cast<long long>(scaled);
      const double rest = scaled - static_cast<double>(q);
      if (rest >= 0.5) {
        ++q;
      } else if (rest <= -0.5) {
        --q;
      }
      const bool neg = std::signbit(scaled);  // -0.0 too, as the rounded value keeps the sign
      unsigned long long u = neg ? static_cast<unsigned long long>(-q) : static_cast<unsigned long long>(q);
      // Split at the point; the usual places (floats 5, doubles 6) divide by a constant, which compiles
      // to a multiplication.
      unsigned long long whole, frac;
      switch (decimals) {
        case 5:
          whole = u / 100000;
          frac = u - whole * 100000;
          break;
        case 6:
          whole = u / 1000000;
          frac = u - whole * 1000000;
          break;
        default: {
          unsigned long long pw = static_cast<unsigned long long>(kPow10[decimals]);
          whole = u / pw;
          frac = u - whole * pw;
        }
      }
      int digits = frac == 0 ? 1 : decimals;
      while (digits > 1 && frac % 10 == 0) {  // trailing zeros dropped, one digit kept
        frac /= 10;
        --digits;
      }
      int wholeDigits = 1;
      for (unsigned long long w = whole; w >= 10; w /= 10) ++wholeDigits;
      // Written from the end backwards, straight into place.
      char* e = p + (neg ? 1 : 0) + wholeDigits + 1 + digits;
      char* b = e;
      int left = digits;
      for (; left >= 2; left -= 2) {
        b -= 2;
        std::memcpy(b, kDigitPairs + 2 * (frac % 100), 2);
        frac /= 100;
      }
      if (left) *--b = static_cast<char>('0' + frac % 10);
      *--b = '.';
      while (whole >= 100) {
        b -= 2;
        std::memcpy(b, kDigitPairs + 2 * (whole % 100), 2);
        whole /= 100;
      }
      if (whole >= 10) {
        b -= 2;
        std::memcpy(b, kDigitPairs + 2 * whole, 2);
      } else {
        *--b = static_cast<char>('0' + whole);
      }
      if (neg) *--b = '-';
      return e;
    }
  }
  double r = roundTo(decimals, x);
  char* end = std::to_chars(p, p + kMaxRealText - 2, r).ptr;
  bool plain = true;
  for (char* c = p; c != end; ++c) {
    if (*c == '.' || *c == 'e') plain = false;
  }
  if (plain) {  // written as a real, the way the JSON library writes doubles
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

char* writeJSONString(char* p, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool utf8 = validUTF8(text);
  *p++ = '"';
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      if (utf8) {
        *p++ = ch;
      } else {
        *p++ = static_cast<char>(0xC0 | (c >> 6));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
      }
      continue;
    }
    char esc = 0;
    switch (c) {
      case '"': esc = '"'; break;
      case '\\': esc = '\\'; break;
      case '\b': esc = 'b'; break;
      case '\f': esc = 'f'; break;
      case '\n': esc = 'n'; break;
      case '\r': esc = 'r'; break;
      case '\t': esc = 't'; break;
      default: break;
    }
    if (esc) {
      *p++ = '\\';
      *p++ = esc;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      std::memcpy(p, "\\u00", 4);
      p[4] = kHex[c >> 4];
      p[5] = kHex[c & 15];
      p += 6;
    } else {
      *p++ = ch;
    }
  }
  *p++ = '"';
  return p;
}

void appendJSONInt(std::string& out, long long v) {
  char tmp[24];
  out.append(tmp, static_cast<size_t>(writeJSONInt(tmp, v) - tmp));
}

void appendJSONFloat(std::string& out, int decimals, double x) {
  char tmp[kMaxRealText];
  out.append(tmp, static_cast<size_t>(writeJSONFloat(tmp, decimals, x) - tmp));
}

void appendJSONString(std::string& out, std::string_view text) {
  size_t at = out.size();
  out.resize(at + jsonStringRoom(text.size()));
  char* end = writeJSONString(out.data() + at, text);
  out.resize(static_cast<size_t>(end - out.data()));
}

namespace {

// The writers of a plan, one per type, each for a single value and for an array. Numbers are written as
// writeJSONFloat and writeJSONInt write them; the usual places of reals (floats 5, doubles 6) are fixed at
// compile time, so the split at the point and the digits need no division by a variable.

template <int D>
char* writeFixed(char* p, double x) {
  static_assert(D == 5 || D == 6);
  constexpr double kScale = D == 5 ? 1e5 : 1e6;
  constexpr unsigned long long kUnit = D == 5 ? 100000 : 1000000;
  const double scaled = x * kScale;
  // NaN, infinities and numbers of 2^53 and more (whose every whole number is not exact) go the long way.
  if (!(std::fabs(scaled) < 9007199254740992.0)) return writeJSONFloat(p, D, x);
  // Rounded half away from zero, as std::round does: below 2^53 the cut-off fraction is exact.
  long long q = static_cast<long long>(scaled);
  const double rest = scaled - static_cast<double>(q);
  q += static_cast<long long>(rest >= 0.5) - static_cast<long long>(rest <= -0.5);
  if (std::signbit(scaled)) {  // -0.0 too, as the rounded value keeps the sign
    *p++ = '-';
    q = -q;
  }
  const unsigned long long u = static_cast<unsigned long long>(q);
  if (u == 0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  const unsigned long long whole = u / kUnit;
  unsigned frac = static_cast<unsigned>(u - whole * kUnit);
  p = std::to_chars(p, p + 20, whole).ptr;
  *p++ = '.';
  // All the places, then the trailing zeros dropped (one digit kept).
  if constexpr (D == 5) {
    std::memcpy(p, kDigitPairs + 2 * (frac / 1000), 2);
    std::memcpy(p + 2, kDigitPairs + 2 * (frac / 10 % 100), 2);
    p[4] = static_cast<char>('0' + frac % 10);
  } else {
    std::memcpy(p, kDigitPairs + 2 * (frac / 10000), 2);
    std::memcpy(p + 2, kDigitPairs + 2 * (frac / 100 % 100), 2);
    std::memcpy(p + 4, kDigitPairs + 2 * (frac % 100), 2);
  }
  char* e = p + D;
  while (e > p + 1 && e[-1] == '0') --e;
  return e;
}

struct floatElem {
  static constexpr size_t kSize = 4;
  static char* one(char* p, const uint8_t* v) {
    float x;
    std::memcpy(&x, v, 4);
    return writeFixed<5>(p, x);
  }
};
struct doubleElem {
  static constexpr size_t kSize = 8;
  static char* one(char* p, const uint8_t* v) {
    double x;
    std::memcpy(&x, v, 8);
    return writeFixed<6>(p, x);
  }
};
struct intElem {
  static constexpr size_t kSize = 4;
  static char* one(char* p, const uint8_t* v) {
    int32_t x;
    std::memcpy(&x, v, 4);
    return std::to_chars(p, p + 12, x).ptr;
  }
};
struct boolElem {
  static constexpr size_t kSize = 1;
  // Eight bytes copied, four or five kept: the plan's room has the slack.
  static char* one(char* p, const uint8_t* v) {
    static constexpr char kText[2][8] = {{'f', 'a', 'l', 's', 'e'}, {'t', 'r', 'u', 'e'}};
    const bool b = *v != 0;
    std::memcpy(p, kText[b], 8);
    return p + 5 - static_cast<int>(b);
  }
};

template <class E>
char* writeOne(char* p, const uint8_t* v, size_t) {
  return E::one(p, v);
}

template <class E>
char* writeArray(char* p, const uint8_t* v, size_t n) {
  *p++ = '[';
  p = E::one(p, v);
  for (size_t k = 1; k < n; ++k) {
    *p++ = ',';
    p = E::one(p, v + k * E::kSize);
  }
  *p++ = ']';
  return p;
}

char* writeNull(char* p, const uint8_t*, size_t) {
  std::memcpy(p, "null", 4);
  return p + 4;
}

// A "char" variable: its bytes up to the first zero, as a JSON string.
char* writeText(char* p, const uint8_t* v, size_t n) {
  std::string_view text(reinterpret_cast<const char*>(v), n);
  size_t z = text.find('\0');
  return writeJSONString(p, z == std::string_view::npos ? text : text.substr(0, z));
}

template <class E>
valuePlan::writer writerFor(size_t count) {
  return count == 1 ? &writeOne<E> : &writeArray<E>;
}

// The most text one element of a slot can take, its separator included.
size_t elementRoom(const valueSlot& s) {
  switch (s.typ) {
    case kBool: return 6;
    case kInt:
    case kBitfield: return 13;
    case kFloat:
    case kDouble: return kMaxRealText + 1;
    default: return 5;
  }
}

}  // namespace

void valuePlan::build(const std::vector<VarHeader>& headers, const std::vector<int>& indices, size_t len) {
  steps_.clear();
  room_ = 2 + 8;  // the bool writer's slack
  len_ = len;
  for (int i : indices) {
    valueSlot s = slotFor(headers[static_cast<size_t>(i)], len);
    step st{&writeNull, s.offset, s.count};
    if (s.count == 0) {
      room_ += 5;
    } else if (s.typ == kChar) {
      st.write = &writeText;
      room_ += jsonStringRoom(s.count) + 1;
    } else {
      switch (s.typ) {
        case kBool: st.write = writerFor<boolElem>(s.count); break;
        case kInt:
        case kBitfield: st.write = writerFor<intElem>(s.count); break;
        case kFloat: st.write = writerFor<floatElem>(s.count); break;
        case kDouble: st.write = writerFor<doubleElem>(s.count); break;
        default: break;
      }
      room_ += elementRoom(s) * s.count + 3;
    }
    steps_.push_back(st);
  }
}

char* valuePlan::write(char* p, const uint8_t* buf) const {
  if (steps_.empty()) return p;
  const step* s = steps_.data();
  const step* end = s + steps_.size();
  p = s->write(p, buf + s->offset, s->count);
  for (++s; s != end; ++s) {
    *p++ = ',';
    p = s->write(p, buf + s->offset, s->count);
  }
  return p;
}

void appendValueJSON(std::string& out, const VarHeader& h, const uint8_t* buf, size_t len) {
  textSink sink{out};
  decodeSlot(slotFor(h, len), buf, sink);
}

}  // namespace vt
