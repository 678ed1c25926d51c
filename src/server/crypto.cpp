#include "server/crypto.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

#include "platform/crypto.h"

namespace vt::srv {

namespace {

// Argon2id cost: two passes over 19 MiB, one lane (OWASP's minimum for Argon2id). The credential that
// arrives is itself the output of a slow derivation on the user's PC, so this guards a stolen database
// rather than weak passwords. Hashes stored with a lower cost still verify and are replaced at sign-in.
constexpr uint32_t kArgonT = 2;
constexpr uint32_t kArgonM = 19 * 1024;
constexpr uint32_t kArgonP = 1;
constexpr size_t kArgonSalt = 16;
constexpr size_t kArgonLen = 32;

const char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// HKDF-SHA-256 without salt.
std::string hkdf(std::string_view ikm, std::string_view info, size_t len) {
  auto out = crypto::hkdfSha256(ikm, {}, info, len);
  if (!out) throw std::runtime_error("key derivation failed");
  return *out;
}

}  // namespace

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (!crypto::randomBytes(out.data(), n)) throw std::runtime_error("no random bytes");
  return out;
}

std::string toHex(std::string_view bytes) { return crypto::hexEncode(bytes); }

std::string randomHex(size_t n) { return toHex(randomBytes(n)); }

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return toHex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool sameText(std::string_view a, std::string_view b) { return crypto::equalConstantTime(a, b); }

std::string hashCredential(std::string_view credential) {
  std::string salt = randomBytes(kArgonSalt);
  std::string encoded(argon2_encodedlen(kArgonT, kArgonM, kArgonP, kArgonSalt, kArgonLen, Argon2_id), '\0');
  int rc = argon2id_hash_encoded(kArgonT, kArgonM, kArgonP, credential.data(), credential.size(), salt.data(),
                                 salt.size(), kArgonLen, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool credentialNeedsRehash(std::string_view encoded) {
  // "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"
  constexpr std::string_view kHead = "$argon2id$v=19$";
  if (encoded.substr(0, kHead.size()) != kHead) return true;
  std::string_view params = encoded.substr(kHead.size());
  params = params.substr(0, params.find('$'));
  uint64_t m = 0, t = 0;
  while (!params.empty()) {
    std::string_view item = params.substr(0, params.find(','));
    params.remove_prefix(std::min(params.size(), item.size() + 1));
    if (item.size() < 3 || item[1] != '=') return true;
    uint64_t v = 0;
    for (char c : item.substr(2)) {
      if (c < '0' || c > '9' || v > (1ull << 40)) return true;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (item[0] == 'm') m = v;
    if (item[0] == 't') t = v;
  }
  return m < kArgonM || t < kArgonT;
}

bool checkCredential(std::string_view encoded, std::string_view credential) {
  std::string enc(encoded);
  return argon2id_verify(enc.c_str(), credential.data(), credential.size()) == ARGON2_OK;
}

void burnCredentialCheck(std::string_view credential) {
  static const std::string dummy = hashCredential("vantor-server unknown account");
  (void)checkCredential(dummy, credential);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool isBase64(std::string_view t) {
  if (t.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '=') {
      if (i + 2 < t.size()) return false;
      ++pad;
      continue;
    }
    if (pad) return false;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> unbase64(std::string_view t) {
  if (!isBase64(t)) return std::nullopt;
  std::string out(3 * (t.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!t.empty() && t.back() == '=') ++pad;
  if (t.size() > 1 && t[t.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string base32(std::string_view bytes) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kB32[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kB32[(buf << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> unbase32(std::string_view text) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const char* p = nullptr;
    for (const char* q = kB32; *q; ++q) {
      if (*q == c) p = q;
    }
    if (!p) return std::nullopt;
    buf = (buf << 5) | static_cast<uint32_t>(p - kB32);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

std::string totpCode(std::string_view secret, int64_t step) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, md, &len);
  int off = md[len - 1] & 0x0f;
  uint32_t bin = (uint32_t(md[off] & 0x7f) << 24) | (uint32_t(md[off + 1]) << 16) | (uint32_t(md[off + 2]) << 8) |
                 uint32_t(md[off + 3]);
  char out[8];
  std::snprintf(out, sizeof out, "%06u", bin % 1000000u);
  return out;
}

std::string seal(std::string_view keyMaterial, std::string_view purpose, std::string_view plain) {
  auto sealed = crypto::sealGCM(hkdf(keyMaterial, purpose, crypto::kKeyLen), plain);
  if (!sealed) throw std::runtime_error("sealing failed");
  return base64(*sealed);
}

std::optional<std::string> unseal(std::string_view keyMaterial, std::string_view purpose, std::string_view sealed) {
  auto raw = unbase64(sealed);
  if (!raw || raw->size() < crypto::kNonceLen + crypto::kTagLen) return std::nullopt;
  return crypto::openGCM(hkdf(keyMaterial, purpose, crypto::kKeyLen), *raw);
}

}  // namespace vt::srv
