#pragma once
// The key scheme of the product account and the byte helpers around it: the slow derivation of the
// login credential and the wrapping key from e-mail and password, sealing with AES-256-GCM, gzip, Base64,
// SHA-256 and hexadecimal text.
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.h"

namespace vt {

// The fixed labels of the scheme. Every party that computes it (this program, the page's companion code)
// uses the same bytes.
extern const std::string_view kSaltLabel;   // 21 bytes: salt prefix of the master key
extern const std::string_view kAuthInfo;    // 14 bytes: HKDF info of the login credential
extern const std::string_view kWrapInfo;    // 14 bytes: HKDF info of the wrapping key
extern const std::string_view kSealLabel;   // 12 bytes: additional data of every sealed text
inline constexpr int kKeyRounds = 600000;   // PBKDF2 iterations of the master key

// Spaces trimmed, lower case.
std::string normEmail(std::string_view email);

struct derivedKeys {
  std::string auth;   // 64 lowercase hexadecimal digits: what the server sees instead of the password
  std::string wrap;   // 32 bytes: wraps the data key; never leaves the PC
  std::string error;  // set when the derivation failed
};
// Master key = PBKDF2-HMAC-SHA-256(password as typed, SHA-256(salt label + normalised e-mail), 600000
// rounds); auth and wrap are HKDF-SHA-256 expansions of it without salt.
derivedKeys deriveKeys(std::string_view email, std::string_view password);

// AES-256-GCM with a fresh random 12-byte nonce and the seal label as additional data; the result is the
// Base64 text of nonce, ciphertext and tag. An empty result means the key was not 32 bytes or the cipher
// failed.
std::string sealAES(std::string_view key, std::string_view plain, std::string_view aad = kSealLabel);
// Opens a sealed text: "damaged data" when it is shorter than a nonce, the cipher's error when the tag
// does not match, the decoder's error for bad Base64.
std::optional<std::string> openAES(std::string_view key, std::string_view sealed, std::string* err,
                                   std::string_view aad = kSealLabel);

// gzip at best compression (or the zlib level given); gunz unpacks up to `limit` bytes (more is an error).
std::string gz(std::string_view data, int level = 9);
std::optional<std::string> gunz(std::string_view data, std::string* err, size_t limit = size_t(64) << 20);

// Standard Base64 with padding.
std::string base64Encode(std::string_view data);
std::optional<std::string> base64Decode(std::string_view text, std::string* err = nullptr);

std::string sha256(std::string_view data);  // 32 raw bytes
// Hexadecimal text and random bytes, from the shared primitives (platform/crypto.h).
inline std::string hexLower(std::string_view bytes) { return crypto::hexEncode(bytes); }
// Decodes hexadecimal digits (either case); nullopt for an odd length or another character.
inline std::optional<std::string> hexDecode(std::string_view text) { return crypto::hexDecode(text); }
// `n` bytes from a secure random source (empty when it failed).
inline std::string randomBytes(size_t n) { return crypto::randomBytes(n); }

}  // namespace vt
