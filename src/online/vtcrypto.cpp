/*
 * Turns an e-mail address and password into two keys, and packs, seals and encodes account data.
 * deriveKeys stretches the password with PBKDF2 and splits the result with HKDF. sealAES and
 * openAES mirror each other over AES-256-GCM and base64, as gz and gunz do over gzip, so a change
 * to one side of a pair must be matched in the other. Calls share no state except OpenSSL's error
 * queue. Failures come back as an empty string, nullopt or an error text, which callers have to
 * check.
 */
#include "online/vtcrypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace vt {

// These labels are part of the data format. A changed salt or info label gives other keys for the
// same password, and a changed seal label makes existing blobs fail to open.
const std::string_view kSaltLabel = "VantorAccountSalt-v1:";
const std::string_view kAuthInfo = "vantor-auth-v1";
const std::string_view kWrapInfo = "vantor-wrap-v1";
const std::string_view kSealLabel = "vantor-seal1";
// The lengths are checked at compile time so that a stray character in a label is noticed before
// it alters keys or blobs.
static_assert(std::string_view("VantorAccountSalt-v1:").size() == 21);
static_assert(std::string_view("vantor-auth-v1").size() == 14);
static_assert(std::string_view("vantor-wrap-v1").size() == 14);
static_assert(std::string_view("vantor-seal1").size() == 12);

namespace {

// Sealed data is the nonce, the encrypted text and the tag in that order, so 28 bytes are added to
// the text before base64.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

// Takes the oldest queued OpenSSL error and empties the queue, so a later failure does not report
// a leftover one.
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
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return std::nullopt;
  // OpenSSL's parameter call wants a writable char pointer, hence the array; the length 0 below
  // makes it measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(32, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    return std::nullopt;
  }
  return out;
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
  // The salt depends on the address alone, so each PC derives the same keys without asking for a
  // stored salt. It uses the normal form, because a capital letter would otherwise give different
  // keys.
  std::string salt = sha256(std::string(kSaltLabel) + normEmail(email));
  std::string master(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u8(salt), static_cast<int>(salt.size()),
                        kKeyRounds, EVP_sha256(), static_cast<int>(master.size()),
                        reinterpret_cast<unsigned char*>(master.data())) != 1) {
    k.error = sslError("could not derive the keys");
    return k;
  }
  // Both keys come from one slow PBKDF2 run, and knowing one does not reveal the other.
  auto auth = hkdf(master, kAuthInfo);
  auto wrap = hkdf(master, kWrapInfo);
  // The master value is wiped before the results are checked, so the failure path clears it too.
  OPENSSL_cleanse(master.data(), master.size());
  if (!auth || !wrap) {
    k.error = sslError("could not derive the keys");
    return k;
  }
  k.auth = hexLower(*auth);
  k.wrap = std::move(*wrap);
  return k;
}

// Returns base64, or an empty string on failure. The two cannot be confused: even an empty text
// gives 28 bytes, or 40 characters.
std::string sealAES(std::string_view key, std::string_view plain) {
  if (key.size() != 32) return {};
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // Each call draws a new nonce, because repeating one under the same key breaks GCM's protection.
  // It is stored in front, where openAES finds it.
  if (!platform::secureRandom(p, kNonce)) return {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: first the cipher, then the nonce length, then key and nonce. The update
  // without an output buffer adds the label as authenticated data, which is checked but not
  // stored.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), p) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(kSealLabel), static_cast<int>(kSealLabel.size())) != 1) {
    return {};
  }
  // EVP lengths are int: feed large texts in pieces.
  size_t done = 0;
  while (done < plain.size()) {
    int n = static_cast<int>(std::min<size_t>(plain.size() - done, 1 << 30));
    if (EVP_EncryptUpdate(ctx.get(), p + kNonce + done, &len, u8(plain.substr(done)), n) != 1) return {};
    // GCM gives out as many bytes as it takes in, so `len` moves both the input and the output
    // position.
    done += static_cast<size_t>(len);
  }
  // This writes no text in GCM, but it completes the tag that the next call reads.
  if (EVP_EncryptFinal_ex(ctx.get(), p + kNonce + done, &len) != 1) return {};
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, p + kNonce + plain.size()) != 1) return {};
  return base64Encode(out);
}

std::optional<std::string> openAES(std::string_view key, std::string_view sealed, std::string* err) {
  auto fail = [&](std::string e) -> std::optional<std::string> {
    if (err) *err = std::move(e);
    return std::nullopt;
  };
  std::string decodeErr;
  auto raw = base64Decode(sealed, &decodeErr);
  if (!raw) return fail(decodeErr);
  if (raw->size() < kNonce) return fail("damaged data");
  if (key.size() != 32) return fail("the key is not 32 bytes");
  // 28 bytes is the least a sealed text can have. Anything from 12 to 27 gets the same message as
  // a wrong key.
  if (raw->size() < kNonce + kTag) return fail("cipher: message authentication failed");
  const size_t n = raw->size() - kNonce - kTag;
  auto* p = reinterpret_cast<unsigned char*>(raw->data());
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), p) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(kSealLabel), static_cast<int>(kSealLabel.size())) != 1) {
    return fail(sslError("cipher"));
  }
  size_t done = 0;
  while (done < n) {
    int step = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    // What is decrypted here is not yet verified, so it must not leave the function before the tag
    // check below.
    if (EVP_DecryptUpdate(ctx.get(), out + done, &len, p + kNonce + done, step) != 1) return fail(sslError("cipher"));
    done += static_cast<size_t>(len);
  }
  // The stored tag must be set before the final call compares it. A wrong key, a changed byte and
  // another label all end here with the same text.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, p + kNonce + n) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + done, &len) != 1) {
    ERR_clear_error();
    return fail("cipher: message authentication failed");
  }
  return plain;
}

std::string gz(std::string_view data) {
  z_stream s{};
  // Adding 16 to the window size of 15 bits makes zlib write a gzip header and trailer.
  if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the worst-case size, so one call with Z_FINISH is enough and no output loop
  // is needed. Empty input still gives a non-empty result, which lets syncPush see an empty one as
  // a failure.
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
    // Checked before appending, so a small input that expands enormously is stopped with no more
    // than `limit` bytes collected. Reaching the limit exactly is allowed.
    if (out.size() + got > limit) {
      inflateEnd(&s);
      return fail("gzip: unpacked data too large");
    }
    out.append(buf.data(), got);
    // No input is left and nothing came out, but the end mark has not been seen: the data was cut
    // off.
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
  // Counts each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // Three bytes form one 24-bit number, which is cut into four 6-bit indexes: "Man" becomes
    // "TWFu".
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One byte left over fills two characters, so "M" becomes "TQ=="; two fill three, so "Ma"
  // becomes "TWE=".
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

// Strict decoding: white space, missing padding and characters outside the alphabet are errors.
// Empty text is valid and gives an empty string.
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
  // The position reported is the start of the incomplete group: 4 for a text of 6 characters.
  if (text.size() % 4 != 0) return fail(text.size() / 4 * 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last = i + 4 == text.size();
      // "=" is accepted only at the end of the last group: as its fourth character, or as its
      // third when the fourth is "=" too. "TQ==" passes; "TQ=x" fails at byte 2.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail(i + k);
      v[k] = val(c);
      if (v[k] < 0) return fail(i + k);
    }
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(w >> 16);
    // Each "=" removes one byte: "TWE=" gives two bytes and "TQ==" one.
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(w & 0xff);
  }
  return out;
}

// Returns the 32 raw bytes; callers that need text pass them through hexLower.
std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(u8(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string hexLower(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The cast keeps bytes from 128 up from becoming negative indexes where char is signed.
    out[2 * i] = d[uint8_t(bytes[i]) >> 4];
    out[2 * i + 1] = d[uint8_t(bytes[i]) & 15];
  }
  return out;
}

// Accepts both letter cases: "5A" gives 5 * 16 + 10 = 90. Empty text decodes to an empty string,
// so callers that need a key check the length themselves.
std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(text[2 * i]), lo = val(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // Gives all `n` bytes or none, so a caller can detect failure by the size.
  if (n > 0 && !platform::secureRandom(out.data(), n)) return {};
  return out;
}

}  // namespace vt
