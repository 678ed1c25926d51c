#include "server/crypto.h"

#include <gtest/gtest.h>

namespace vt::srv {
namespace {

TEST(ServerCrypto, TotpMatchesTheRfcVectors) {
  // RFC 6238 appendix B (SHA-1 secret), the last six digits of each eight-digit code.
  const std::string secret = "12345678901234567890";
  struct {
    int64_t t;
    const char* code;
  } cases[] = {{59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (auto& c : cases) EXPECT_EQ(totpCode(secret, totpStep(c.t)), c.code) << c.t;
}

TEST(ServerCrypto, Base32RoundTripsAndAcceptsWhatAppsShow) {
  EXPECT_EQ(base32("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(*unbase32("MZXW6YTBOI"), "foobar");
  EXPECT_EQ(*unbase32("mzxw 6ytb-oi======"), "foobar");
  EXPECT_FALSE(unbase32("MZXW1").has_value());  // 1 is not in the alphabet
  std::string raw = randomBytes(20);
  EXPECT_EQ(*unbase32(base32(raw)), raw);
}

TEST(ServerCrypto, Base64IsStrict) {
  EXPECT_TRUE(isBase64("QUJD"));
  EXPECT_TRUE(isBase64("QUI="));
  EXPECT_FALSE(isBase64("QUI"));      // not a multiple of four
  EXPECT_FALSE(isBase64("Q=UI"));     // padding inside
  EXPECT_FALSE(isBase64("QU\nI"));
  EXPECT_EQ(*unbase64("QUI="), "AB");
  std::string raw = randomBytes(61);
  EXPECT_EQ(*unbase64(base64(raw)), raw);
}

TEST(ServerCrypto, SealedSecretsOpenOnlyWithTheirKeyAndPurpose) {
  std::string sealed = seal("credential-a", "totp", "secret bytes");
  EXPECT_EQ(unseal("credential-a", "totp", sealed).value_or(""), "secret bytes");
  EXPECT_FALSE(unseal("credential-b", "totp", sealed).has_value());
  EXPECT_FALSE(unseal("credential-a", "pending", sealed).has_value());
  std::string damaged = sealed;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unseal("credential-a", "totp", damaged).has_value());
  EXPECT_FALSE(unseal("credential-a", "totp", "QUJD").has_value());
}

TEST(ServerCrypto, CredentialHashIsSaltedAndChecks) {
  std::string cred(64, 'a');
  std::string h1 = hashCredential(cred), h2 = hashCredential(cred);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(h1.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(h1.find(cred), std::string::npos);
  EXPECT_TRUE(checkCredential(h1, cred));
  EXPECT_TRUE(checkCredential(h2, cred));
  EXPECT_FALSE(checkCredential(h1, std::string(64, 'b')));
  EXPECT_FALSE(checkCredential("not a hash", cred));
}

}  // namespace
}  // namespace vt::srv
