#pragma once
// The server's cryptography: random tokens, hashes, the slow credential hash, TOTP and the sealing of
// second-factor secrets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::srv {

// `n` bytes from the system's secure random source.
std::string randomBytes(size_t n);
// `n` random bytes as 2n lowercase hexadecimal digits.
std::string randomHex(size_t n);
std::string toHex(std::string_view bytes);

// SHA-256 as 64 lowercase hexadecimal digits: how tokens, recovery codes and handles are stored.
std::string sha256Hex(std::string_view data);
// HMAC-SHA-256 as raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);

// Comparison that takes the same time wherever the texts differ.
bool sameText(std::string_view a, std::string_view b);

// The stored form of a login credential: Argon2id, salted, in its standard encoded text.
std::string hashCredential(std::string_view credential);
bool checkCredential(std::string_view encoded, std::string_view credential);
// True when a stored hash was made with a lower cost than hashCredential uses now (or is no Argon2id
// hash at all): after a sign-in that checked it, the hash is made again.
bool credentialNeedsRehash(std::string_view encoded);
// Runs the hash once on a fixed credential so an unknown account costs the same time as a known one.
void burnCredentialCheck(std::string_view credential);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);
std::optional<std::string> unbase64(std::string_view text);
// True when `text` is standard Base64 with padding.
bool isBase64(std::string_view text);

// RFC 4648 Base32 without padding (the form authenticator apps take).
std::string base32(std::string_view bytes);
std::optional<std::string> unbase32(std::string_view text);

// RFC 6238: the 6-digit code of `secret` for the 30-second step `step` (HMAC-SHA-1).
std::string totpCode(std::string_view secret, int64_t step);
// The step that holds Unix time `unixSeconds`.
inline int64_t totpStep(int64_t unixSeconds) { return unixSeconds / 30; }

// AES-256-GCM under a key derived (HKDF-SHA-256) from `keyMaterial` and `purpose`; Base64 of nonce,
// ciphertext and tag. Used for the second-factor secrets, which the server keeps sealed under keys it
// only sees while the user proves who he is.
std::string seal(std::string_view keyMaterial, std::string_view purpose, std::string_view plain);
std::optional<std::string> unseal(std::string_view keyMaterial, std::string_view purpose, std::string_view sealed);

}  // namespace vt::srv
