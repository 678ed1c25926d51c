#include "telemetry/image.h"

#include <charconv>
#include <cmath>
#include <cstring>

// The writers of image values as JSON text: numbers, texts and whole variables, straight into a buffer
// or appended to a string, and the value plan that writes a frame's variables in one pass. They write
// exactly what the JSON library would for the values the parser decodes (image.cpp), without allocating.

namespace vt {

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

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
  double r = roundPlaces(decimals, x);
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
