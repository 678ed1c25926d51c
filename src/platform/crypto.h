#pragma once
// The cryptographic primitives the program and the server share, on OpenSSL: AES-256-GCM, HKDF-SHA-256,
// random bytes, hexadecimal text and comparison in constant time. Portable code; it sits with the
// platform layer because the Linux data protection (keystore_linux.cpp) seals with it, and every layer
// above may use it. Each caller frames the results its own way (Base64, a format byte).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vt::crypto {

inline constexpr size_t kKeyLen = 32;    // AES-256
inline constexpr size_t kNonceLen = 12;  // GCM's 96-bit nonce
inline constexpr size_t kTagLen = 16;    // GCM's full tag

// Fills `out` with `n` bytes from a cryptographically secure generator; false when it failed.
bool randomBytes(void* out, size_t n);
// `n` such bytes; empty when it failed (and n > 0).
std::string randomBytes(size_t n);

// AES-256-GCM of `plain` with `aad` as additional data: nonce, ciphertext and tag, in that order, with a
// fresh random nonce. nullopt when the key is not 32 bytes or the cipher or the generator failed.
std::optional<std::string> sealGCM(std::string_view key, std::string_view plain, std::string_view aad = {});
// The same under the given 12-byte nonce (known-answer tests; never reuse a nonce under one key).
std::optional<std::string> sealGCM(std::string_view key, std::string_view nonce, std::string_view plain,
                                   std::string_view aad);
// Opens nonce, ciphertext and tag as sealGCM writes them; nullopt when the key is not 32 bytes, the text
// is shorter than a nonce and a tag, or the tag does not match (wrong key, additional data or bytes).
std::optional<std::string> openGCM(std::string_view key, std::string_view sealed, std::string_view aad = {});

// HKDF-SHA-256 (RFC 5869) of `len` bytes; an empty salt is HKDF's default, a hash-length of zeros.
// nullopt when the derivation failed (`len` over 255 * 32).
std::optional<std::string> hkdfSha256(std::string_view key, std::string_view salt, std::string_view info, size_t len);

// Lowercase hexadecimal digits of `bytes`.
std::string hexEncode(std::string_view bytes);
// Decodes hexadecimal digits of either case; nullopt for an odd length or another character.
std::optional<std::string> hexDecode(std::string_view text);

// Whether `a` and `b` are equal, taking the same time wherever they differ (their lengths are not secret).
bool equalConstantTime(std::string_view a, std::string_view b);

// Overwrites the bytes with zeros in a way the compiler keeps (keys no longer needed).
void wipe(void* bytes, size_t n);
inline void wipe(std::string& bytes) { wipe(bytes.data(), bytes.size()); }

}  // namespace vt::crypto
