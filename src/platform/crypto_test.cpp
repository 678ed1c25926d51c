// The shared primitives against the published known answers.
#include "platform/crypto.h"

#include <gtest/gtest.h>

namespace vt::crypto {
namespace {

// A bad literal is reported but the test goes on with an empty string: the ASSERT macros cannot be
// used in a function that returns a value.
std::string unhex(std::string_view text) {
  auto bytes = hexDecode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or("");
}

// Both ends are included, so 0xb0 to 0xff gives 80 bytes. The counter is wider than a byte because
// an unsigned char could never exceed 0xff and the loop would not end.
std::string run(unsigned char from, unsigned char to) {
  std::string out;
  for (unsigned c = from; c <= to; ++c) out += static_cast<char>(c);
  return out;
}

TEST(Crypto, HkdfMatchesRfc5869) {
  struct row {
    std::string ikm, salt, info;
    const char* okm;
  };
  // The last row has neither salt nor info, which covers the branch that leaves the salt parameter
  // out.
  const row rows[] = {
      {std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {run(0x00, 0x4f), run(0x60, 0xaf), run(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const row& r : rows) {
    const std::string want = unhex(r.okm);
    // The expected text sets the length to derive: 84 digits ask for 42 bytes. A failed derivation
    // becomes "" and shows up as a mismatch.
    EXPECT_EQ(hexEncode(hkdfSha256(r.ikm, r.salt, r.info, want.size()).value_or("")), r.okm);
  }
  // HKDF yields at most 255 hash blocks, here 8160 bytes; this asks for 8161.
  EXPECT_FALSE(hkdfSha256("key", "", "", 255 * 32 + 1));
}

// The AES-256 test cases of McGrew and Viega's GCM paper, as NIST's validation lists them.
TEST(Crypto, GcmMatchesThePublishedVectors) {
  struct row {
    const char *key, *nonce, *plain, *aad, *cipher, *tag;
  };
  // The first row has no plain text, so its sealed form is only nonce and tag.
  const row rows[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0d"
       "e657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const row& r : rows) {
    const std::string key = unhex(r.key), plain = unhex(r.plain), aad = unhex(r.aad);
    // Joined in the order sealGCM writes, so one string serves as the expected output and as the
    // input to open.
    const std::string sealed = unhex(r.nonce) + unhex(r.cipher) + unhex(r.tag);
    EXPECT_EQ(hexEncode(sealGCM(key, unhex(r.nonce), plain, aad).value_or("")), hexEncode(sealed));
    EXPECT_EQ(openGCM(key, sealed, aad), plain);
    std::string flipped = sealed;
    // The last byte belongs to the tag, so the ciphertext stays intact and only the tag comparison
    // can fail.
    flipped.back() ^= 1;
    EXPECT_FALSE(openGCM(key, flipped, aad)) << "a changed tag does not open";
    EXPECT_FALSE(openGCM(key, sealed, aad + "x")) << "other additional data does not open";
  }
}

TEST(Crypto, SealTakesAFreshNonceAndRefusesWhatItCannotDo) {
  const std::string key(kKeyLen, 'k');
  // Identical inputs on purpose: only the random nonce can make the two results differ.
  auto a = sealGCM(key, "same text", "label"), b = sealGCM(key, "same text", "label");
  ASSERT_TRUE(a && b);
  // The 9 is the length of "same text", for 37 bytes in total.
  EXPECT_EQ(a->size(), kNonceLen + 9 + kTagLen);
  EXPECT_NE(a->substr(0, kNonceLen), b->substr(0, kNonceLen));
  EXPECT_EQ(openGCM(key, *a, "label"), "same text");
  EXPECT_FALSE(openGCM(std::string(kKeyLen, 'x'), *a, "label"));
  // At 27 bytes this is one short of the smallest sealed text, so the length check refuses it.
  EXPECT_FALSE(openGCM(key, a->substr(0, kNonceLen + kTagLen - 1), "label"));
  EXPECT_FALSE(sealGCM("short key", "text"));
  EXPECT_FALSE(openGCM("short key", *a, "label"));
  // Four arguments select the overload with a given nonce, and this one has 11 bytes instead of
  // 12.
  EXPECT_FALSE(sealGCM(key, "short nonce", "text", ""));
}

TEST(Crypto, HexEqualityAndRandomBytes) {
  // The explicit length is needed because the literal begins with a zero byte, which would
  // otherwise end the string.
  EXPECT_EQ(hexEncode(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(hexDecode("007FabfF"), std::string("\x00\x7f\xab\xff", 4));
  // "0" and " 00" fail for their odd length, the others for a character that is no digit.
  for (const char* bad : {"0", "0g", "zz", " 00", "0x00"}) EXPECT_FALSE(hexDecode(bad)) << bad;
  // Empty text is valid input: the result holds an empty string and is not nullopt.
  EXPECT_EQ(hexDecode(""), "");
  EXPECT_TRUE(equalConstantTime("same", "same"));
  EXPECT_FALSE(equalConstantTime("same", "Same"));
  EXPECT_FALSE(equalConstantTime("same", "same!"));
  EXPECT_TRUE(equalConstantTime("", ""));
  const std::string r = randomBytes(32);
  EXPECT_EQ(r.size(), 32u);
  EXPECT_NE(r, randomBytes(32));
}

}  // namespace
}  // namespace vt::crypto
