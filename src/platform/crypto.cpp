/*
 * Seals and opens texts with AES-256-GCM, derives key bytes with HKDF and converts hexadecimal,
 * using OpenSSL's EVP interface for the cryptography. A sealed text is one string: nonce,
 * ciphertext as long as the plain text, then tag. Sealing writes and opening reads it at offsets
 * computed from the same constants, so a change of layout has to be made on both sides. No state
 * is kept between calls: each cipher or derivation context belongs to one call, and its smart
 * pointer frees it on every return.
 */
#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace vt::crypto {
namespace {

// The view need not end in a zero byte, so the length has to travel beside this pointer.
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// EVP takes int lengths: longer texts go through in pieces.
constexpr size_t kPiece = size_t(1) << 30;

}  // namespace

bool randomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // Taking the minimum before the cast keeps the value within int: 2^30 + 5 bytes go as one step
    // of 2^30 and one of 5.
    const int step = static_cast<int>(std::min(n, kPiece));
    if (RAND_bytes(p, step) != 1) {
      // OpenSSL queues errors per thread; one left behind could be mistaken for the failure of a
      // later, unrelated call.
      ERR_clear_error();
      return false;
    }
    p += step;
    n -= static_cast<size_t>(step);
  }
  return true;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (!randomBytes(out.data(), n)) return {};
  return out;
}

// The number of arguments picks the overload: with four, the second is the nonce and no longer the
// plain text.
std::optional<std::string> sealGCM(std::string_view key, std::string_view plain, std::string_view aad) {
  unsigned char nonce[kNonceLen];
  if (!randomBytes(nonce, sizeof nonce)) return std::nullopt;
  return sealGCM(key, std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce), plain, aad);
}

std::optional<std::string> sealGCM(std::string_view key, std::string_view nonce, std::string_view plain,
                                   std::string_view aad) {
  // The additional data goes to EVP in a single call, so its length must fit an int; the plain
  // text is fed in pieces.
  if (key.size() != kKeyLen || nonce.size() != kNonceLen || aad.size() > INT_MAX) return std::nullopt;
  // Sized once for all three parts, so `p` stays valid: 9 bytes of text make 12 + 9 + 16 = 37.
  std::string out(kNonceLen + plain.size() + kTagLen, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce.begin(), nonce.end(), out.begin());
  cipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: choose the cipher, set the nonce length, then give key and nonce, which is
  // read from the start of `out`. A null output pointer marks the additional data as authenticated
  // but not encrypted.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), p) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1)) {
    ERR_clear_error();
    return std::nullopt;
  }
  size_t done = 0;
  // GCM gives out as many bytes as it takes in, so `done` counts both sides. An empty text skips
  // the loop and still gets a tag.
  while (done < plain.size()) {
    const int n = static_cast<int>(std::min(plain.size() - done, kPiece));
    if (EVP_EncryptUpdate(ctx.get(), p + kNonceLen + done, &len, u8(plain.substr(done)), n) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    done += static_cast<size_t>(len);
  }
  // The tag exists only after the final call, which itself adds no ciphertext in this mode.
  if (EVP_EncryptFinal_ex(ctx.get(), p + kNonceLen + done, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, p + kNonceLen + plain.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> openGCM(std::string_view key, std::string_view sealed, std::string_view aad) {
  // The length check must precede the subtraction below, which would wrap around for under 28
  // bytes. Exactly 28 is an empty text.
  if (key.size() != kKeyLen || sealed.size() < kNonceLen + kTagLen || aad.size() > INT_MAX) return std::nullopt;
  const size_t n = sealed.size() - kNonceLen - kTagLen;
  const unsigned char* in = u8(sealed);
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  cipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The first step that fails leaves `ok` false and skips the remaining ones, down to the shared
  // cleanup at the end.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), in) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) == 1);
  size_t done = 0;
  while (ok && done < n) {
    const int step = static_cast<int>(std::min(n - done, kPiece));
    ok = EVP_DecryptUpdate(ctx.get(), out + done, &len, in + kNonceLen + done, step) == 1;
    done += static_cast<size_t>(len);
  }
  // The tag is only read: EVP's interface takes it through a non-const pointer.
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<unsigned char*>(in + kNonceLen + n)) ==
           1 &&
       EVP_DecryptFinal_ex(ctx.get(), out + done, &len) == 1;
  if (!ok) {
    ERR_clear_error();
    // Decryption fills `plain` before the tag has been checked, so on a mismatch these
    // unauthenticated bytes are erased, not returned.
    wipe(plain);
    return std::nullopt;
  }
  return plain;
}

std::optional<std::string> hkdfSha256(std::string_view key, std::string_view salt, std::string_view info, size_t len) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  // Room for four parameters and the end marker. The entries hold pointers, so `digest` and the
  // views must outlive the derivation.
  OSSL_PARAM params[5];
  size_t i = 0;
  // Length 0 tells OpenSSL to measure the string itself.
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size());
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  std::string out(len, '\0');
  // A length of zero is refused here, before OpenSSL is asked.
  if (len == 0 || EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and index outside the
    // digits. 0xab gives 10 and 11, hence "ab".
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 15];
  }
  return out;
}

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
    const int hi = val(text[2 * i]), lo = val(text[2 * i + 1]);
    // One bad digit rejects the whole text. Valid pairs combine as in "7F": 7 * 16 + 15 = 127.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // Sizes are compared first because CRYPTO_memcmp reads `a.size()` bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* bytes, size_t n) { OPENSSL_cleanse(bytes, n); }

}  // namespace vt::crypto
