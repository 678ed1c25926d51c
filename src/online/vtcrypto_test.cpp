// The account's key scheme and byte helpers.
#include "online/vtcrypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

namespace vt {
namespace {

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

TEST(KeyScheme, EmailIsNormalisedAndPasswordIsTakenAsTyped) {
  derivedKeys a = deriveKeys("driver@example.com", "correct horse battery");
  derivedKeys b = deriveKeys("  Driver@Example.COM ", "correct horse battery");
  derivedKeys c = deriveKeys("driver@example.com", "correct horse battery ");
  ASSERT_TRUE(a.error.empty()) << a.error;
  EXPECT_EQ(a.auth.size(), 64u);
  EXPECT_EQ(a.auth.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.wrap.size(), 32u);
  EXPECT_EQ(a.auth, b.auth);
  EXPECT_EQ(a.wrap, b.wrap);
  EXPECT_NE(a.auth, c.auth);
  EXPECT_NE(a.wrap, c.wrap);
  EXPECT_NE(a.auth, hexLower(a.wrap));
}

// The scheme computed step by step with plain primitives, as another implementation (the page's
// companion code) would: PBKDF2 over SHA-256(label + e-mail), then HKDF without salt (extract with 32
// zero bytes, one expand block).
TEST(KeyScheme, MatchesAnIndependentComputation) {
  ASSERT_EQ(kSaltLabel.size(), 21u);
  ASSERT_EQ(kAuthInfo.size(), 14u);
  ASSERT_EQ(kWrapInfo.size(), 14u);
  ASSERT_EQ(kSealLabel.size(), 12u);
  const std::string email = "lap@vantor.test", password = "pässwörd-1234";
  std::string salt = sha256(std::string(kSaltLabel) + email);
  unsigned char master[32];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()), 32, 600000, EVP_sha256(), 32,
                              master),
            1);
  std::string prk = hmac(std::string(32, '\0'), std::string_view(reinterpret_cast<char*>(master), 32));
  std::string auth = hmac(prk, std::string(kAuthInfo) + '\x01');
  std::string wrap = hmac(prk, std::string(kWrapInfo) + '\x01');
  derivedKeys k = deriveKeys(email, password);
  EXPECT_EQ(k.auth, hexLower(auth));
  EXPECT_EQ(k.wrap, wrap);
}

TEST(Seal, RoundTripAndEveryWayToFail) {
  const std::string key(32, 'k');
  const std::string plain = std::string("settings \0 and journals", 23);
  std::string sealed = sealAES(key, plain);
  ASSERT_FALSE(sealed.empty());
  EXPECT_NE(sealed, sealAES(key, plain)) << "every seal takes a fresh nonce";
  auto raw = base64Decode(sealed);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12 + plain.size() + 16);

  std::string err;
  EXPECT_EQ(openAES(key, sealed, &err).value_or("<failed>"), plain) << err;
  EXPECT_EQ(openAES(key, sealAES(key, ""), &err).value_or("<failed>"), "");

  std::string flipped = *raw;
  flipped[14] ^= 1;
  EXPECT_FALSE(openAES(key, base64Encode(flipped), &err));
  EXPECT_NE(err.find("authentication"), std::string::npos) << err;
  EXPECT_FALSE(openAES(std::string(32, 'x'), sealed, &err));
  EXPECT_FALSE(openAES(key, base64Encode("short"), &err));
  EXPECT_EQ(err, "damaged data");
  EXPECT_FALSE(openAES(key, "not*base64", &err));
  EXPECT_NE(err.find("base64"), std::string::npos) << err;
  EXPECT_EQ(sealAES("short key", plain), "");
}

TEST(Bytes, Base64Vectors) {
  const std::pair<const char*, const char*> table[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
  };
  for (auto [plain, text] : table) {
    EXPECT_EQ(base64Encode(plain), text);
    EXPECT_EQ(base64Decode(text).value_or("<failed>"), plain) << text;
  }
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "=Zm9"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Bytes, GzipRoundTripAndLimits) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "{\"lap\":" + std::to_string(i) + "}";
  std::string packed = gz(big);
  ASSERT_FALSE(packed.empty());
  EXPECT_LT(packed.size(), big.size() / 5);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
  std::string err;
  EXPECT_EQ(gunz(packed, &err).value_or("<failed>"), big) << err;
  EXPECT_FALSE(gunz(packed, &err, big.size() - 1));
  EXPECT_NE(err.find("too large"), std::string::npos);
  EXPECT_FALSE(gunz(packed.substr(0, packed.size() / 2), &err));
  EXPECT_FALSE(gunz("plain text", &err));
  EXPECT_EQ(gunz(gz(""), &err).value_or("<failed>"), "");
}

TEST(Bytes, Hex) {
  EXPECT_EQ(hexLower(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hexDecode("00ABff").value_or("<failed>"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  EXPECT_EQ(hexLower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vt
