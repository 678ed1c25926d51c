/*
 * Turns an e-mail and password into two keys, seals and opens text under a 32-byte key, and
 * handles gzip, Base64 and SHA-256. Key derivation runs from the normalised e-mail through a
 * hashed salt and PBKDF2 to a master key, which HKDF expands twice under different labels. Sealing
 * encrypts and then encodes as Base64; opening undoes those steps in reverse. Failures come back
 * as values: an empty string, nullopt with an optional message, or the error field of the derived
 * keys.
 */
#include "online/vtcrypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <memory>

#include "platform/crypto.h"

namespace vt {

// These bytes are inputs to the cryptography: changing one yields other keys for the same e-mail
// and password, or keeps texts sealed under the old label from opening.
const std::string_view kSaltLabel = "VantorAccountSalt-v1:";
const std::string_view kAuthInfo = "vantor-auth-v1";
const std::string_view kWrapInfo = "vantor-wrap-v1";
const std::string_view kSealLabel = "vantor-seal1";
static_assert(std::string_view("VantorAccountSalt-v1:").size() == 21);
static_assert(std::string_view("vantor-auth-v1").size() == 14);
static_assert(std::string_view("vantor-wrap-v1").size() == 14);
static_assert(std::string_view("vantor-seal1").size() == 12);

namespace {

// Reports the oldest entry of OpenSSL's error queue and drops the rest, so that a later failure is
// not described by a leftover one. With an empty queue the text is `what` alone.
std::string sslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// HKDF-SHA-256 without salt, 32 bytes.
std::optional<std::string> hkdf(std::string_view key, std::string_view info) {
  return crypto::hkdfSha256(key, {}, info, 32);
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string normEmail(std::string_view email) {
  size_t b = email.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = email.find_last_not_of(" \t\r\n\v\f");
  std::string out(email.substr(b, e - b + 1));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

derivedKeys deriveKeys(std::string_view email, std::string_view password) {
  derivedKeys k;
  std::string salt = sha256(std::string(kSaltLabel) + normEmail(email));
  std::string master(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u8(salt), static_cast<int>(salt.size()),
                        kKeyRounds, EVP_sha256(), static_cast<int>(master.size()),
                        reinterpret_cast<unsigned char*>(master.data())) != 1) {
    k.error = sslError("could not derive the keys");
    return k;
  }
  auto auth = hkdf(master, kAuthInfo);
  auto wrap = hkdf(master, kWrapInfo);
  // Wiped before the results are checked, so the failure return below leaves no master key behind
  // either.
  crypto::wipe(master);
  if (!auth || !wrap) {
    k.error = sslError("could not derive the keys");
    return k;
  }
  k.auth = hexLower(*auth);
  k.wrap = std::move(*wrap);
  return k;
}

// Empty can only mean failure: even an empty `plain` seals to a nonce and a tag, which encode to
// some text.
std::string sealAES(std::string_view key, std::string_view plain, std::string_view aad) {
  auto sealed = crypto::sealGCM(key, plain, aad);
  return sealed ? base64Encode(*sealed) : std::string();
}

std::optional<std::string> openAES(std::string_view key, std::string_view sealed, std::string* err,
                                   std::string_view aad) {
  auto fail = [&](std::string e) -> std::optional<std::string> {
    if (err) *err = std::move(e);
    return std::nullopt;
  };
  std::string decodeErr;
  auto raw = base64Decode(sealed, &decodeErr);
  if (!raw) return fail(decodeErr);
  if (raw->size() < crypto::kNonceLen) return fail("damaged data");
  if (key.size() != crypto::kKeyLen) return fail("the key is not 32 bytes");
  auto plain = crypto::openGCM(key, *raw, aad);
  // A wrong key, a different `aad` and altered bytes all end here, as GCM cannot tell them apart.
  if (!plain) return fail("cipher: message authentication failed");
  return plain;
}

std::string gz(std::string_view data, int level) {
  z_stream s{};
  // Adding 16 to the 15 window bits selects the gzip wrapper instead of zlib's.
  if (deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // Room for the worst case lets a single Z_FINISH call complete, so any result but Z_STREAM_END
  // below is a failure.
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  if (rc != Z_STREAM_END) return {};
  return out;
}

std::optional<std::string> gunz(std::string_view data, std::string* err, size_t limit) {
  auto fail = [&](std::string e) -> std::optional<std::string> {
    if (err) *err = std::move(e);
    return std::nullopt;
  };
  z_stream s{};
  // Adding 32 makes zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&s, 15 + 32) != Z_OK) return fail("gzip: could not start");
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 65536> buf;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    s.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&s);
      return fail(rc == Z_BUF_ERROR ? "gzip: unexpected end of data" : "gzip: invalid data");
    }
    size_t got = buf.size() - s.avail_out;
    // Checked before appending, so `out` never grows past `limit`; exactly `limit` bytes still
    // pass.
    if (out.size() + got > limit) {
      inflateEnd(&s);
      return fail("gzip: unpacked data too large");
    }
    out.append(buf.data(), got);
    // Input cut off inside the header, for instance, can return Z_OK without producing anything;
    // with nothing left to feed, the stream cannot finish.
    if (rc == Z_OK && got == 0 && s.avail_in == 0) {
      inflateEnd(&s);
      return fail("gzip: unexpected end of data");
    }
  }
  inflateEnd(&s);
  return out;
}

std::string base64Encode(std::string_view data) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs under two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One byte left: "M" (0x4D) becomes 0x4D0000, whose top two groups are 19 and 16, giving "TQ==".
  if (i + 1 == data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, std::string* err) {
  auto fail = [&](size_t at) -> std::optional<std::string> {
    if (err) *err = "illegal base64 data at input byte " + std::to_string(at);
    return std::nullopt;
  };
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The reported offset is the start of the incomplete group: 10 characters give 8.
  if (text.size() % 4 != 0) return fail(text.size() / 4 * 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last = i + 4 == text.size();
      // Padding counts only in the last group, as "=" or "==" at its end. In "TQ=A" the '=' falls
      // through to val() and fails at byte 2.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail(i + k);
      v[k] = val(c);
      if (v[k] < 0) return fail(i + k);
    }
    // "TQ==" gives 19, 16, 0, 0, so w = 0x4D0000; with pad = 2 only the top byte, "M", is kept.
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(w >> 16);
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(w & 0xff);
  }
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(u8(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace vt
